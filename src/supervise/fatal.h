// Fatal exits with a chosen status, and the entry point's last-resort panic handler.
// Each goes through the one fatal exit (nv::FatalExit), whose watchdog ends the process with
// the same status after 5 seconds in case writing the log line blocks. Thread-safe.
//
// Usage: supervise::Fatalln(3, "api-token is required");
//        int main() { supervise::CatchPanic([] { ... the entry point's body ... }); }
#pragma once

#include <functional>
#include <string_view>

#include "core/gofmt.h"

namespace nv::supervise {

// Logs "[FATAL] pid[N] <message>" (unless the log level is DISABLED) and exits with `status`.
[[noreturn]] void FatalExit(int status, std::string_view message);

// Fatal exit with the operands joined by spaces.
template <class... A>
[[noreturn]] void Fatalln(int status, const A&... values) {
  FatalExit(status, Sprintln(values...));
}

// Fatal exit with a formatted message.
template <class... A>
[[noreturn]] void Fatalf(int status, std::string_view format, const A&... values) {
  FatalExit(status, Sprintf(format, values...));
}

// Runs the entry point's body. A panic (any exception) escaping it is logged at FATAL as
// "PANIC: <value> <stack>" and ends the process with status 125; a normal return returns.
void CatchPanic(const std::function<void()>& body);

}  // namespace nv::supervise
