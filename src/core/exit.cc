/*
 * Runs the registered hooks, flushes stdio and ends the process with _exit; FatalExit also starts
 * a thread that calls Exit after a delay, in case its writer blocks.
 */
#include "core/exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"

namespace nv {
namespace {

std::mutex& HooksMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(HooksMu());
  Hooks().push_back(std::move(hook));
}

void Exit(int status) {
  std::vector<std::function<void()>> hooks;
  {
    // try_lock: an exit from inside a hook (or while another thread exits) must not deadlock.
    std::unique_lock<std::mutex> lock(HooksMu(), std::try_to_lock);
    // Copied so that the hooks run without the lock. If the lock is busy, the list stays empty and
    // no hook runs.
    if (lock.owns_lock()) hooks = Hooks();
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
  // Needed because _exit does not flush stdio buffers.
  std::fflush(nullptr);
  _exit(status);
}

void FatalExit(int status, const std::function<void()>& write_line,
               std::chrono::milliseconds watchdog) {
  Go("watchdog", [status, watchdog] {
    std::this_thread::sleep_for(watchdog);
    Exit(status);
  });
  write_line();
  Exit(status);
}

}  // namespace nv
