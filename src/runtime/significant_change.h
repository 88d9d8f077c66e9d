// Significant changes: a change of the monitored server that the agent cannot follow (such as
// a restart) ends the agent so that its supervisor starts it afresh. Subscribers (the entry
// point's orderly shutdown) run first; the process exits with status 0 five seconds later.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "core/clock.h"

namespace nv::runtime {

// Stores `callback` under `name`; a later call with the same name replaces it.
void SubscribeToSignificantChanges(const std::string& name, std::function<void()> callback);

// Logs "restarting agent due to significant change: <reason>", runs every subscriber on a
// task of its own (their panics are swallowed), waits 5 seconds and exits with status 0.
// Never returns; a second caller blocks until the process ends.
[[noreturn]] void SignificantChange(const std::string& reason);

// For tests: the clock that SignificantChange sleeps on and the exit it calls.
void SetSignificantChangeHooks(Clock* clock, std::function<void(int)> exit);

}  // namespace nv::runtime
