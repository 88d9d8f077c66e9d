/*
 * Reruns a function after exceptions and measures how fast they come. Run feeds the inverse of the
 * gap between panics into a moving average, notes when the average first exceeds the limit, and
 * throws GiveUp once it has stayed above for the time-out; falling back to the limit starts the
 * count afresh. GoRobust wraps Run in a task with a copy of the agent's options and turns whatever
 * escapes into process exit 2.
 */
#include "supervise/robust.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

#include "core/exit.h"
#include "core/gofmt.h"
#include "core/task.h"
#include "log/log.h"
#include "stats/ewma.h"
#include "supervise/stack.h"

namespace nv::supervise {
namespace {

// write may take only part of the text, so the loop advances by what was accepted; an interrupted
// call is retried and another error drops the rest.
void WriteStderr(const std::string& text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Plain logging: a date/time header and the message on standard error.
void PlainLog(const std::string& message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t len = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, len);
  line += message;
  if (line.back() != '\n') line += '\n';
  WriteStderr(line);
}

RunOptions DefaultAgentOptions() {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = std::chrono::seconds(5);
  o.PrintStack = true;
  o.Logger = [](const std::string& message) { log::Warnf("%s", message); };
  return o;
}

std::mutex g_agent_mu;
RunOptions& AgentOptionsSlot() {
  // Never deleted, so tasks still running at process exit find it alive. Callers hold g_agent_mu.
  static auto* options = new RunOptions(DefaultAgentOptions());
  return *options;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string FormatTime(Time t) {
  auto since_epoch = t.time_since_epoch();
  // floor keeps nanos non-negative before the epoch: -0.25 s becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  localtime_r(&tt, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos > 0) {
    // Nine digits keep the leading zeros: 110 ms becomes 110000000, then 11. A nonzero nanos ends
    // the trimming.
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[32];
  strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

int Run(const std::function<void()>& function, const std::optional<RunOptions>& options) {
  RunOptions opts;
  if (options) {
    opts = *options;
    if (!opts.Logger) opts.Logger = PlainLog;
  }
  if (opts.RateLimit == 0) opts.RateLimit = 1;
  if (opts.Timeout == Duration::zero()) opts.Timeout = std::chrono::seconds(1);
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();

  auto average = stats::NewMovingAverage(Seconds(opts.Timeout));
  int panics = 0;
  Time last = clock.Now();
  bool below = true;
  bool within = true;
  Time exceeded_since{};
  for (;;) {
    std::string value;
    try {
      function();
      return panics;
    } catch (...) {
      value = PanicValue(std::current_exception());
    }
    panics++;
    Time now = clock.Now();
    double elapsed = Seconds(now - last);
    // Two panics at one clock reading have no rate; they count in panics but leave the average
    // alone.
    if (elapsed > 0) {
      average->Add(1 / elapsed);
      if (average->Value() > opts.RateLimit) {
        if (below) exceeded_since = now;
        // With panics 10 ms apart and a 1 s time-out, panic 11 crosses at 0.11 s and panic 111 at
        // 1.11 s is the first not within.
        within = now < exceeded_since + opts.Timeout;
        below = false;
      } else {
        below = true;
      }
    }
    // Taken before the retry delay, which therefore counts in the next gap and lowers the rate.
    last = now;
    if (!below && !within) {
      throw GiveUp(Sprintf("giving up after %d errors at %.2f/sec since %s", panics,
                           average->Value(), FormatTime(exceeded_since)),
                   Stack());
    }
    if (opts.PrintStack) opts.Logger(Sprintf("[robustly] %v\n%s", value, Stack()));
    if (opts.RetryDelay > Duration::zero()) clock.SleepFor(opts.RetryDelay);
  }
}

void SetAgentRunOptions(RunOptions options) {
  std::lock_guard<std::mutex> lock(g_agent_mu);
  AgentOptionsSlot() = std::move(options);
}

RunOptions AgentRunOptions() {
  std::lock_guard<std::mutex> lock(g_agent_mu);
  return AgentOptionsSlot();
}

void DieOfPanic(const std::string& message, const std::string& stack) {
  WriteStderr("panic: " + message + "\n\n" + stack);
  Exit(2);
}

void GoRobust(std::string name, std::function<void()> function) {
  RunOptions options = AgentRunOptions();
  Go(std::move(name), [function = std::move(function), options = std::move(options)] {
    // GiveUp carries the stack from where Run gave up, so it needs its own handler.
    try {
      Run(function, options);
    } catch (const GiveUp& g) {
      DieOfPanic(g.message(), g.stack());
    } catch (...) {
      DieOfPanic(PanicValue(std::current_exception()), Stack());
    }
  });
}

}  // namespace nv::supervise
