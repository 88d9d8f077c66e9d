// Standard signal handling: SIGHUP, SIGINT and SIGTERM go through a capacity-1 queue to one
// handler, called with each signal in turn on a dispatcher task. Signals are blocked in the
// calling thread (and so in every thread it starts afterwards) and taken by a dedicated
// thread with sigwaitinfo; a signal that reaches a thread started earlier is forwarded to
// it. Thread-safe; the queue has its own lock.
//
// Call HandleStandardSignals early in main, before other threads start, where possible.
#pragma once

#include <functional>
#include <string>

namespace nv::supervise {

// Installs the handler. May be called once; a second call panics with
// "HandleStandardSignals called twice". A signal arriving while another waits is dropped.
void HandleStandardSignals(std::function<void(int signal)> handler);

// Covers the start-up before HandleStandardSignals: blocks SIGHUP, SIGINT and SIGTERM in the
// calling thread (call it first thing in main, before any thread starts) and waits for them
// on a thread of its own. A signal that arrives before HandleStandardSignals is installed is
// given to `early` (which is expected to end the process); one that arrives later goes to the
// standard handler, and the early thread ends soon after the standard handler is in place.
void CatchEarlySignals(std::function<void(int signal)> early);

// Puts SIGINT into the queue without waiting. False before HandleStandardSignals or when a
// signal is already waiting.
bool SelfInterrupt();

// The text of a signal as logs show it: "hangup", "interrupt", "terminated", else
// "signal N".
std::string SignalName(int signal);

}  // namespace nv::supervise
