/*
 * Runs functions on a dedicated thread, because setns with a network namespace moves only the
 * calling thread. The constructor waits for the worker's entry result through a promise. Run then
 * queues a job under the mutex and blocks on its future, while Loop takes jobs from the front.
 */
#include "procinspect/netns_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

namespace nv::procinspect {

NetNamespaceRunner::NetNamespaceRunner(int ns_fd) {
  int fd = ::fcntl(ns_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    enter_error_ = Error(std::string("dup namespace descriptor: ") + std::strerror(errno));
    return;
  }
  std::promise<Error> entered;
  std::future<Error> result = entered.get_future();
  worker_ = std::thread([this, fd, entered = std::move(entered)]() mutable {
    int rc = ::setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    entered.set_value(rc == 0 ? Error() : Error(std::string("setns: ") + std::strerror(err)));
    if (rc == 0) Loop();
  });
  enter_error_ = result.get();
}

NetNamespaceRunner::~NetNamespaceRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // There is no worker to join if duplicating the descriptor failed.
  if (worker_.joinable()) worker_.join();
}

void NetNamespaceRunner::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    // Testing the queue rather than stop_ lets jobs already queued finish first.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released so that other threads can queue work while the job runs.
    lock.unlock();
    job();
    lock.lock();
  }
}

Error NetNamespaceRunner::Run(std::function<void()> fn) {
  if (!enter_error_.ok()) return enter_error_;
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> done = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.emplace_back([&task] { task(); });
  }
  cv_.notify_one();
  done.get();  // rethrows what fn threw
  return Error();
}

}  // namespace nv::procinspect
