// Task group: the tasks a program starts, each under its own name, and their ends. Start runs a
// function as a task, under the panic supervisor unless told otherwise, optionally with a
// check-in and a tick subscription under the task's name that it opens before the function and
// ends after it. Wait blocks until the named tasks have ended (at once for a name never
// started), so a clean-up can run at any moment of start-up. Thread-safe.
//
// Usage:
//   auto tasks = std::make_shared<runtime::TaskGroup>(ticker);
//   tasks->Start("getDebugVars", {.checkin = true, .ticks = runtime::Ticks::kLive},
//                [=](runtime::TaskContext& t) { GetDebugVars(task, *t.ticks, *samples); });
//   ...
//   tasks->Wait("getDebugVars");  // in the exit clean-up, after the ticker stopped
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "report/checkin.h"
#include "report/features.h"
#include "ticker/ticker.h"

namespace nv::runtime {

// The tick subscription a task holds while its function runs.
enum class Ticks {
  kNone,  // none
  kLive,  // Subscribe(name): the function gets the tick queue
  kDry,   // DrySubscribe(name): no ticks, but the ticker's FinishCh waits for the task
};

struct TaskOptions {
  // Under the panic supervisor (supervise::GoRobust): a panic runs the task again, check-in
  // and subscription included. Otherwise a plain task, which a panic ends the process from.
  bool robust = true;
  // A check-in under the task's name without time-out; ended with Exit when the function
  // returns (after the subscription ended), with "Error" first when it throws.
  bool checkin = false;
  Ticks ticks = Ticks::kNone;
  // With a check-in: mirrored onto this feature before the function runs.
  std::shared_ptr<report::Feature> mirror = nullptr;
};

// What a task's function is handed; members the options did not ask for are null.
struct TaskContext {
  report::State* checkin = nullptr;
  std::shared_ptr<Chan<Time>> ticks;
};

class TaskGroup {
 public:
  using Body = std::function<void(TaskContext&)>;
  // The starter shape of components that start their own task (name, function).
  using Starter = std::function<void(std::string name, std::function<void()> fn)>;

  // `ticker` serves the tasks that subscribe; it may be null when none does.
  explicit TaskGroup(std::shared_ptr<ticker::Ticker> ticker = nullptr);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task `name` running `body` and returns at once. The task counts as started from
  // here on for Wait and Join. Asking for ticks without a ticker is a programming error.
  void Start(std::string name, TaskOptions options, Body body);
  // A supervised task with neither check-in nor subscription.
  void Start(std::string name, std::function<void()> fn);
  // A starter that starts each task it is given through Start with `options`.
  Starter StarterFor(TaskOptions options = {});

  // Blocks until every task started under `name` so far has ended; returns at once when none
  // was. A supervised task ends when its function returns normally.
  void Wait(const std::string& name);
  // Blocks until every task started so far has ended.
  void Join();
  // The names of the tasks started so far, in start order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Signal> done;
  };
  std::vector<std::shared_ptr<Signal>> DoneOf(const std::string* name) const;

  const std::shared_ptr<ticker::Ticker> ticker_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace nv::runtime
