#include "supervise/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/chan.h"
#include "core/gofmt.h"
#include "core/panic.h"
#include "core/task.h"

namespace nv::supervise {
namespace {

// The signal queue (capacity 1), present once HandleStandardSignals ran.
std::mutex g_queue_mu;
std::shared_ptr<Chan<int>> g_queue;

std::shared_ptr<Chan<int>> Queue() {
  std::lock_guard<std::mutex> lock(g_queue_mu);
  return g_queue;
}

std::atomic<pid_t> g_waiter_tid{0};

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Runs in a thread that did not block the signals (one started before they were blocked):
// hand the signal to the waiting thread instead of letting the default action end the
// process. Only async-signal-safe calls here.
void Forward(int signal) {
  int saved = errno;
  pid_t tid = g_waiter_tid.load();
  if (tid != 0) ::syscall(SYS_tgkill, ::getpid(), tid, signal);
  errno = saved;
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
    std::lock_guard<std::mutex> lock(g_queue_mu);
    if (g_queue) throw Panic("HandleStandardSignals called twice");
    g_queue = queue;
  }
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The waiter inherits the blocked mask; it publishes its thread id before the forwarding
  // handler is installed, so a forwarded signal always has somewhere to go.
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  Go("signals", [&, set, queue] {
    g_waiter_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    {
      std::lock_guard<std::mutex> lock(started_mu);
      started = true;
      started_cv.notify_all();
    }
    for (;;) {
      siginfo_t info;
      int signal = ::sigwaitinfo(&set, &info);
      // A signal arriving while another one waits is dropped.
      if (signal > 0) queue->Offer(signal);
    }
  });
  {
    std::unique_lock<std::mutex> lock(started_mu);
    started_cv.wait(lock, [&] { return started; });
  }
  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::sigaction(signal, &sa, nullptr);

  Go("signalHandler", [queue, handler = std::move(handler)] {
    while (auto signal = queue->Recv()) handler(*signal);
  });
}

void CatchEarlySignals(std::function<void(int signal)> early) {
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Go("earlySignals", [set, early = std::move(early)] {
    for (;;) {
      const timespec poll{0, 100 * 1000 * 1000};
      siginfo_t info;
      int signal = ::sigtimedwait(&set, &info, &poll);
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
