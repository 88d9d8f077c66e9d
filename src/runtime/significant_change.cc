/*
 * Ends the process in an orderly way when a significant change is announced. Subscribers are kept
 * in a map by name; SignificantChange takes the map's mutex for good, starts one task per
 * subscriber, sleeps and exits. Later calls to subscribe therefore block as well.
 */
#include "runtime/significant_change.h"

#include <map>
#include <mutex>
#include <thread>

#include "core/exit.h"
#include "core/task.h"
#include "log/log.h"

namespace nv::runtime {
namespace {

std::mutex& SubscribersMu() {
  // Allocated once and not deleted, so tasks that still run during process exit do not meet a
  // destroyed mutex; the map below is kept the same way.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::function<void()>>& Subscribers() {
  static auto* m = new std::map<std::string, std::function<void()>>;
  return *m;
}
Clock* g_clock = nullptr;
std::function<void(int)>* g_exit = nullptr;

}  // namespace

void SubscribeToSignificantChanges(const std::string& name, std::function<void()> callback) {
  std::lock_guard lock(SubscribersMu());
  Subscribers()[name] = std::move(callback);
}

void SetSignificantChangeHooks(Clock* clock, std::function<void(int)> exit) {
  // Call this before SignificantChange can run: the two hook pointers are not covered by the
  // mutex.
  g_clock = clock;
  delete g_exit;
  g_exit = exit ? new std::function<void(int)>(std::move(exit)) : nullptr;
}

void SignificantChange(const std::string& reason) {
  // The lock is never released: a second caller waits here until the process ends.
  SubscribersMu().lock();
  log::Println("restarting agent due to significant change:", reason);
  for (const auto& subscriber : Subscribers()) {
    Go("significant:" + subscriber.first, [callback = subscriber.second] {
      try {
        callback();
      } catch (...) {
      }
    });
  }
  // The sleep is a fixed wait and does not depend on the subscribers: one that needs longer is cut
  // off by the exit.
  Clock& clock = g_clock ? *g_clock : RealClock();
  clock.SleepFor(std::chrono::seconds(5));
  if (g_exit) (*g_exit)(0);
  Exit(0);
}

}  // namespace nv::runtime
