#include "runtime/dyn_sample_text.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"

namespace nv::runtime {
namespace {

std::atomic<bool> g_watching{false};
std::atomic<pid_t> g_waiter_tid{0};

sigset_t DynSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kResetDynSampleTextSignal);
  sigaddset(&set, kEnableDynSampleTextSignal);
  return set;
}

// Runs in a thread that did not block the signals (started before they were blocked): the
// default action of a real-time signal ends the process, so hand it to the waiting thread.
// Only async-signal-safe calls here.
void Forward(int signal) {
  int saved = errno;
  pid_t tid = g_waiter_tid.load();
  if (tid != 0) ::syscall(SYS_tgkill, ::getpid(), tid, signal);
  errno = saved;
}

}  // namespace

std::shared_ptr<Chan<int>> WatchDynSampleTextSignals() {
  if (g_watching.exchange(true)) throw Panic("WatchDynSampleTextSignals called twice");
  auto queue = MakeChan<int>(1);
  sigset_t set = DynSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The waiter publishes its thread id before the forwarding handler is installed, so a
  // forwarded signal always has somewhere to go.
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  Go("dynSampleTextSignals", [&, set, queue] {
    g_waiter_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    {
      std::lock_guard<std::mutex> lock(started_mu);
      started = true;
      started_cv.notify_all();
    }
    for (;;) {
      siginfo_t info;
      int signal = ::sigwaitinfo(&set, &info);
      if (signal > 0) queue->Offer(signal);
    }
  });
  {
    std::unique_lock<std::mutex> lock(started_mu);
    started_cv.wait(lock, [&] { return started; });
  }
  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(kResetDynSampleTextSignal, &sa, nullptr);
  ::sigaction(kEnableDynSampleTextSignal, &sa, nullptr);
  return queue;
}

void RunDynSampleText(Chan<int>& signals, bool dyn_sample_text, AtomicBool& the_switch,
                      const std::function<std::shared_ptr<report::Feature>()>& query_samples) {
  while (auto signal = signals.Recv()) {
    if (!dyn_sample_text) continue;
    if (*signal == kResetDynSampleTextSignal) {
      log::Println("Resetting dyn sample text");
      the_switch.Set(false);
      if (auto f = query_samples()) {
        f->OverrideOkState(report::kInitializing, report::kDefaultSeverity, "");
        f->SetState(report::kInitializing);
        f->SetAttribute("dyn", "allowed");
      }
    } else if (*signal == kEnableDynSampleTextSignal) {
      log::Println("Enabling dyn sample text");
      if (auto f = query_samples()) {
        f->OverrideOkState(report::kUninitialized, report::kDefaultSeverity, "");
        f->SetState(report::kInitializing);
        f->SetAttribute("dyn", "enabled");
      }
      // The feature is ready to report Ok before samples start carrying their text.
      the_switch.Set(true);
    }
  }
}

}  // namespace nv::runtime
