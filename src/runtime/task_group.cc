/*
 * Runs named functions as tasks and lets callers wait for their ends. Start records a done signal,
 * then wraps the body in layers: the subscription innermost, the check-in around it, and the
 * closing of the signal outermost. Waiting copies the signals under the mutex and blocks outside
 * it.
 */
#include "runtime/task_group.h"

#include <utility>

#include "core/panic.h"
#include "core/task.h"
#include "supervise/robust.h"

namespace nv::runtime {
namespace {

// Runs `body` holding the subscription the options ask for; the subscription ends however the
// body ends.
void RunSubscribed(ticker::Ticker* ticker, const std::string& name, Ticks ticks,
                   TaskContext& context, const TaskGroup::Body& body) {
  if (ticks == Ticks::kNone) {
    body(context);
    return;
  }
  auto sub = ticks == Ticks::kLive ? ticker->Subscribe(name) : ticker->DrySubscribe(name);
  if (ticks == Ticks::kLive) context.ticks = sub->C();
  // A subscription left open would keep the ticker from finishing, and a supervised rerun opens a
  // fresh one.
  try {
    body(context);
  } catch (...) {
    sub->Unsubscribe();
    throw;
  }
  sub->Unsubscribe();
}

}  // namespace

TaskGroup::TaskGroup(std::shared_ptr<ticker::Ticker> ticker) : ticker_(std::move(ticker)) {}

void TaskGroup::Start(std::string name, TaskOptions options, Body body) {
  if (options.ticks != Ticks::kNone && !ticker_) {
    throw Panic("task " + name + " subscribes to ticks in a group without a ticker");
  }
  auto done = MakeSignal();
  {
    // Recorded before the task is launched, so a Wait that follows Start cannot miss it.
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{name, done});
  }
  // Captures the ticker and not the group, so a running task does not touch the group's members.
  auto run = [ticker = ticker_, name, options, body = std::move(body)] {
    TaskContext context;
    if (!options.checkin) {
      RunSubscribed(ticker.get(), name, options.ticks, context, body);
      return;
    }
    auto checkin = report::StartWithTimeout(name, Duration::zero());
    if (options.mirror) options.mirror->MirrorCheckin(*checkin);
    context.checkin = checkin.get();
    report::RunChecked(*checkin,
                       [&] { RunSubscribed(ticker.get(), name, options.ticks, context, body); });
  };
  // Under the supervisor a panic runs `run` again: the task has ended only once it returned.
  auto task = [run = std::move(run), done] {
    run();
    done->Close();
  };
  if (options.robust) {
    supervise::GoRobust(std::move(name), std::move(task));
  } else {
    Go(std::move(name), std::move(task));
  }
}

void TaskGroup::Start(std::string name, std::function<void()> fn) {
  Start(std::move(name), TaskOptions{}, [fn = std::move(fn)](TaskContext&) { fn(); });
}

TaskGroup::Starter TaskGroup::StarterFor(TaskOptions options) {
  // The starter keeps a plain pointer to the group, so the group must outlive it.
  return [this, options](std::string name, std::function<void()> fn) {
    Start(std::move(name), options, [fn = std::move(fn)](TaskContext&) { fn(); });
  };
}

std::vector<std::shared_ptr<Signal>> TaskGroup::DoneOf(const std::string* name) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Signal>> out;
  for (const Entry& e : entries_) {
    if (!name || e.name == *name) out.push_back(e.done);
  }
  return out;
}

// Blocks on copies with the mutex released, so Start and Names still work meanwhile; tasks started
// after the copy are not waited for.
void TaskGroup::Wait(const std::string& name) {
  for (const auto& done : DoneOf(&name)) done->Recv();
}

void TaskGroup::Join() {
  for (const auto& done : DoneOf(nullptr)) done->Recv();
}

std::vector<std::string> TaskGroup::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

}  // namespace nv::runtime
