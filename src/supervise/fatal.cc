#include "supervise/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/exit.h"
#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"
#include "supervise/stack.h"

namespace nv::supervise {

void StartWatchdog(int status, int seconds) {
  Go("watchdog", [status, seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Exit(status);
  });
}

void FatalExit(int status, std::string_view message) {
  StartWatchdog(status);
  if (log::GetLevel() >= log::kFatal) {
    log::WriteRaw(Sprintf("[%s] pid[%d] %s", log::LevelName(log::kFatal), ::getpid(), message));
  }
  Exit(status);
}

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    std::string value = PanicValue(std::current_exception());
    FatalExit(125, Sprintln("PANIC:", value, Stack()));
  }
}

}  // namespace nv::supervise
