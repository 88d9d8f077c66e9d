/*
 * Keeps one process-wide count of seconds, which a background task increments and readers load
 * without a lock.
 */
#include "supervise/uptime.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/task.h"

namespace nv::supervise {
namespace {

std::atomic<uint32_t> g_uptime{1};

}  // namespace

uint32_t Uptime() { return g_uptime.load(std::memory_order_relaxed); }

void StartUptimeCounter(Clock& clock) {
  static std::once_flag once;
  std::call_once(once, [&clock] {
    Go("uptime", [&clock] {
      Time next = clock.Now();
      for (;;) {
        // Steps from the previous target, not from the time of waking, so late wake-ups do not add
        // up.
        next += std::chrono::seconds(1);
        clock.SleepUntil(next);
        g_uptime.fetch_add(1, std::memory_order_relaxed);
      }
    });
  });
}

}  // namespace nv::supervise
