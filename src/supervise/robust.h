// The panic supervisor: runs a task's function again after a panic (any exception) unless
// panics come faster than RateLimit per second for longer than Timeout, in which case the
// task gives up with a panic that ends the process with status 2.
// Run belongs to the calling task; the agent-wide options are set once at start-up.
//
// Usage: supervise::GoRobust("getDebugVars", [=] { GetDebugVars(...); });
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/panic.h"

namespace nv::supervise {

struct RunOptions {
  double RateLimit = 0;     // panics per second; 0 means 1
  Duration Timeout{0};      // how long the rate may stay above the limit; 0 means 1 s
  Duration RetryDelay{0};   // pause before running the function again
  bool PrintStack = false;  // pass "[robustly] <panic>\n<stack>" to Logger
  std::function<void(const std::string&)> Logger;  // absent: plain lines on standard error
  Clock* clock = nullptr;                          // absent: the real clock
};

// The panic that ends a task whose panics came too fast for too long. It carries the stack
// of the task at the moment it gave up.
class GiveUp : public Panic {
 public:
  GiveUp(std::string message, std::string stack)
      : Panic(std::move(message)), stack_(std::move(stack)) {}
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Runs `function` until it returns normally and returns the number of panics it survived.
// Without options: RateLimit 1, Timeout 1 s, no retry delay, no stack printing. Throws
// GiveUp ("giving up after %d errors at %.2f/sec since %s") when the panic rate stayed above
// RateLimit for Timeout; the rate reads 0 until more than 10 panics were averaged (unless
// Timeout is exactly 30 s, which uses the simple average).
int Run(const std::function<void()>& function, const std::optional<RunOptions>& options = {});

// The agent's supervision options, set once at start-up before tasks start. Until then:
// RateLimit 1, Timeout 5 s, no retry delay, stacks printed, Logger writing at WARN.
void SetAgentRunOptions(RunOptions options);
RunOptions AgentRunOptions();

// Starts a task named `name` that runs `function` under Run with the agent's options. A
// give-up panic writes "panic: <text>" and the task's stack to standard error and ends the
// process with status 2.
void GoRobust(std::string name, std::function<void()> function);

// Writes "panic: <message>\n\n<stack>" to standard error and exits with status 2, the way
// an unstopped panic ends the process.
[[noreturn]] void DieOfPanic(const std::string& message, const std::string& stack);

// A time as "2006-01-02 15:04:05.999999999 -0700 MST" in local time (trailing zeros of the
// fraction dropped).
std::string FormatTime(Time t);

}  // namespace nv::supervise
