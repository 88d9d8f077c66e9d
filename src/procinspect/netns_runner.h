// A worker thread that lives inside one network namespace and runs submitted functions
// there, one at a time in submission order. Sockets opened and names resolved by those
// functions belong to that namespace, and so does every thread they start.
// Thread-safe: any number of threads may call Run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace nv::procinspect {

class NetNamespaceRunner {
 public:
  // Starts the worker, which enters the network namespace of the descriptor `ns_fd`
  // (borrowed; the runner keeps its own duplicate). Blocks until the worker has tried.
  explicit NetNamespaceRunner(int ns_fd);
  // Stops the worker after the functions already submitted and joins it.
  ~NetNamespaceRunner();
  NetNamespaceRunner(const NetNamespaceRunner&) = delete;
  NetNamespaceRunner& operator=(const NetNamespaceRunner&) = delete;

  // Why the worker could not enter the namespace; the absent error when it is inside.
  Error EnterError() const { return enter_error_; }

  // Runs fn on the worker and blocks until it returns; an exception thrown by fn is
  // rethrown here. Does not run fn, and returns the error, when the worker is not inside
  // the namespace.
  Error Run(std::function<void()> fn);

 private:
  void Loop();

  Error enter_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace nv::procinspect
