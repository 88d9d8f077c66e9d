/*
 * Formats the fatal line inside the callback given to nv::FatalExit, so its watchdog covers a
 * blocked write, and turns an escaped exception into status 125.
 */
#include "supervise/fatal.h"

#include <unistd.h>

#include "core/exit.h"
#include "core/panic.h"
#include "log/log.h"
#include "supervise/stack.h"

namespace nv::supervise {

void FatalExit(int status, std::string_view message) {
  ::nv::FatalExit(status, [&] {
    // A disabled log drops the line but not the exit.
    if (log::GetLevel() >= log::kFatal) {
      log::WriteRaw(Sprintf("[%s] pid[%d] %s", log::LevelName(log::kFatal), ::getpid(), message));
    }
  });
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
