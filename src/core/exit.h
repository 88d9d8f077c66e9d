// Process exit: flush what must be flushed, then _exit. No static destructor and no
// stuck thread decides when or how the process ends. Thread-safe.
#pragma once

#include <functional>

namespace nv {

// Ends the process with the status at once (after running the flush hooks).
[[noreturn]] void Exit(int status);

// Registers a hook that Exit runs before ending the process (e.g. the logger's flush).
// Hooks must not block for long; they run in registration order.
void AddExitHook(std::function<void()> hook);

}  // namespace nv
