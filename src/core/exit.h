// Process exit: flush what must be flushed, then _exit. No static destructor and no
// stuck thread decides when or how the process ends. Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace nv {

// Ends the process with the status at once (after running the flush hooks).
[[noreturn]] void Exit(int status);

// How long a fatal exit may spend writing its line before the watchdog ends the process.
inline constexpr std::chrono::milliseconds kFatalWatchdog{5000};

// The one fatal exit of the process (log's Fatal functions, the configuration's and the
// supervisor's fatal exits all end here): starts a watchdog that ends the process with
// `status` after `watchdog`, in case writing blocks; runs `write_line` (which writes the fatal
// line, or nothing); then exits with `status`.
[[noreturn]] void FatalExit(int status, const std::function<void()>& write_line,
                            std::chrono::milliseconds watchdog = kFatalWatchdog);

// Registers a hook that Exit runs before ending the process (e.g. the logger's flush).
// Hooks must not block for long; they run in registration order.
void AddExitHook(std::function<void()> hook);

}  // namespace nv
