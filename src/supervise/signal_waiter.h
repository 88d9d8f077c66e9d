// Signals taken synchronously: the signals are blocked in the calling thread (and so in every
// thread it starts afterwards) and a dedicated thread takes them with sigwaitinfo, offering
// each to a queue. A signal that reaches a thread started before they were blocked is
// forwarded to the waiting thread instead of taking its default action. Thread-safe; each
// signal may be given to one waiter only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"

namespace nv::supervise {

// Starts the waiter thread `name` for `signals`; returns once it is ready to take them. A
// signal arriving while the queue is full is dropped.
void StartSignalWaiter(const std::string& name, const std::vector<int>& signals,
                       std::shared_ptr<Chan<int>> queue);

}  // namespace nv::supervise
