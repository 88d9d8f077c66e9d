#include "supervise/signal_waiter.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/task.h"

namespace nv::supervise {
namespace {

// The waiting thread of each signal, read by the forwarding handler.
std::array<std::atomic<pid_t>, NSIG> g_waiter_tid{};

// Runs in a thread that did not block the signal: hand it to its waiter. Only
// async-signal-safe calls here.
void Forward(int signal) {
  int saved = errno;
  pid_t tid = signal > 0 && signal < NSIG ? g_waiter_tid[signal].load() : 0;
  if (tid != 0) ::syscall(SYS_tgkill, ::getpid(), tid, signal);
  errno = saved;
}

}  // namespace

void StartSignalWaiter(const std::string& name, const std::vector<int>& signals,
                       std::shared_ptr<Chan<int>> queue) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The waiter inherits the blocked mask; it publishes its thread id before the forwarding
  // handler is installed, so a forwarded signal always has somewhere to go.
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  Go(name, [&, set, signals, queue] {
    auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    for (int s : signals) g_waiter_tid[s].store(tid);
    {
      std::lock_guard<std::mutex> lock(started_mu);
      started = true;
      started_cv.notify_all();
    }
    for (;;) {
      siginfo_t info;
      int signal = ::sigwaitinfo(&set, &info);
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
  for (int s : signals) ::sigaction(s, &sa, nullptr);
}

}  // namespace nv::supervise
