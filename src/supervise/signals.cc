/*
 * Feeds SIGHUP, SIGINT and SIGTERM into one queue, which a single task drains by calling the
 * handler. The queue pointer doubles as the installed flag: while it is null, early signals go to
 * the early callback and SelfInterrupt returns false.
 */
#include "supervise/signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

#include "core/chan.h"
#include "core/gofmt.h"
#include "core/panic.h"
#include "core/task.h"
#include "supervise/signal_waiter.h"

namespace nv::supervise {
namespace {

// The signal queue (capacity 1), present once HandleStandardSignals ran.
std::mutex g_queue_mu;
std::shared_ptr<Chan<int>> g_queue;

std::shared_ptr<Chan<int>> Queue() {
  std::lock_guard<std::mutex> lock(g_queue_mu);
  return g_queue;
}

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", signal);
  }
}

void HandleStandardSignals(std::function<void(int signal)> handler) {
  auto queue = MakeChan<int>(1);
  {
    // Check and assignment share one lock, so of two concurrent callers one panics. The early
    // thread can queue signals from here on, even before the waiter runs.
    std::lock_guard<std::mutex> lock(g_queue_mu);
    if (g_queue) throw Panic("HandleStandardSignals called twice");
    g_queue = queue;
  }
  StartSignalWaiter("signals", {SIGHUP, SIGINT, SIGTERM}, queue);

  Go("signalHandler", [queue, handler = std::move(handler)] {
    while (auto signal = queue->Recv()) handler(*signal);
  });
}

void CatchEarlySignals(std::function<void(int signal)> early) {
  sigset_t set = StandardSet();
  // Blocked before Go so that the new thread inherits the mask, which sigtimedwait relies on.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Go("earlySignals", [set, early = std::move(early)] {
    for (;;) {
      // Waits 100 ms at a time, so the thread notices the queue even when no signal comes.
      const timespec poll{0, 100 * 1000 * 1000};
      siginfo_t info;
      int signal = ::sigtimedwait(&set, &info, &poll);
      // Looked up after the wait, so a signal taken during installation goes to the queue.
      auto queue = Queue();
      if (signal > 0) {
        if (queue) {
          queue->Offer(signal);
        } else {
          early(signal);
        }
      }
      // The standard waiter has taken over.
      if (queue) return;
    }
  });
}

bool SelfInterrupt() {
  auto queue = Queue();
  return queue && queue->Offer(SIGINT);
}

}  // namespace nv::supervise
