// Tasks: a task is a function running on its own detached thread. Tasks are never joined
// except through a queue. Thread-safe.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace nv {

// Starts fn on a new thread named `name` (first 15 bytes, visible in /proc). An exception
// escaping fn ends the process (std::terminate), as an unstopped panic does.
inline void Go(std::string name, std::function<void()> fn) {
  std::thread t([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
  t.detach();
}

}  // namespace nv
