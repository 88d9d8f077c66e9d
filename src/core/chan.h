// Chan<T>: a bounded first-in first-out queue between tasks, and the one-shot signal that a
// closed queue is. Send waits while full, Offer never waits, Recv waits for an item or for
// the close; after Close the receivers drain what is left and then learn that it is closed.
// Capacity 0 is a rendezvous: Send returns only once a receiver took the item. Thread-safe.
//
// Usage:
//   auto items = nv::MakeChan<Item>(400);          // shared between the tasks that use it
//   items->Send(std::move(item));                  // false once closed: the item is dropped
//   if (!items->Offer(std::move(x))) { ... }       // full (or closed): caller drops or retries
//   while (auto item = items->Recv()) Use(*item);  // ends when closed and drained
//   items->Close();                                // once; later calls do nothing
//
//   auto done = nv::MakeSignal();                  // any number of tasks may wait on it:
//   done->Recv();                                  // returns (empty) once someone calls Close
//
// To wait on several queues, a deadline or a stop token at once, see core/select.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace nv {

// The item type of a queue used only as a signal (it carries no items, only its close).
struct Unit {};

// What TryRecv found: an item, nothing yet, or a closed and drained queue.
template <class T>
struct TryRecvResult {
  std::optional<T> value;  // the item taken, if any
  bool closed = false;     // true when the queue is closed and drained
  explicit operator bool() const { return value.has_value(); }
  bool empty() const { return !value && !closed; }
};

namespace internal {

// The part of a queue that Select sees, whatever the item type.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  // Registers a waiting Select: the latch is notified on every send and on close.
  virtual void AddWaiter(WakeLatch* latch) = 0;
  virtual void RemoveWaiter(WakeLatch* latch) = 0;
  // True when a receive would not wait (an item is there or the queue is closed).
  virtual bool Ready() const = 0;
};

}  // namespace internal

template <class T>
class Chan : public internal::ChanBase {
 public:
  // A queue that holds up to `capacity` items; 0 makes every Send a rendezvous.
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Puts the item, waiting while the queue is full (or, at capacity 0, until a receiver took
  // it). Returns false when the queue is or becomes closed first; the item then stays with
  // the caller (an rvalue is moved from only when it was queued), except for a rendezvous
  // that Close interrupts, where the withdrawn item is dropped.
  bool Send(const T& item) { return SendImpl(item); }
  bool Send(T&& item) { return SendImpl(std::move(item)); }

  // Puts the item only if that needs no waiting: there is room, or (capacity 0) a receiver is
  // waiting. Returns false when full or closed; the item then stays with the caller.
  bool Offer(const T& item) { return OfferImpl(item); }
  bool Offer(T&& item) { return OfferImpl(std::move(item)); }

  // Takes the oldest item, waiting for one. Returns an empty optional once the queue is
  // closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_receivers_++;
    recv_cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    waiting_receivers_--;
    return TakeLocked();
  }

  // Like Recv, but gives up after `timeout` of real time (value empty and closed false).
  TryRecvResult<T> RecvFor(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_receivers_++;
    recv_cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    waiting_receivers_--;
    TryRecvResult<T> r;
    r.value = TakeLocked();
    r.closed = !r.value && closed_;
    return r;
  }

  // Takes the oldest item if there is one; never waits. Tells an empty queue from a closed
  // and drained one.
  TryRecvResult<T> TryRecv() {
    std::lock_guard<std::mutex> lock(mu_);
    TryRecvResult<T> r;
    r.value = TakeLocked();
    r.closed = !r.value && closed_;
    return r;
  }

  // Closes the queue: later sends fail, waiting senders return false, receivers drain what
  // is left and then see the close. Returns true for the call that closed it; closing an
  // already closed queue does nothing and returns false.
  bool Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // At capacity 0 the queued items belong to senders still waiting; they get false.
    if (cap_ == 0) items_.clear();
    recv_cv_.notify_all();
    send_cv_.notify_all();
    for (WakeLatch* latch : waiters_) latch->Notify();
    return true;
  }

  // True once Close was called (items may still be waiting to be received).
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Items waiting now.
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return cap_; }

  void AddWaiter(WakeLatch* latch) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(latch);
    waiting_receivers_++;
  }
  void RemoveWaiter(WakeLatch* latch) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < waiters_.size(); i++) {
      if (waiters_[i] == latch) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        waiting_receivers_--;
        break;
      }
    }
  }
  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !items_.empty() || closed_;
  }

 private:
  // U is const T& or T&&; the item is copied or moved only once it is accepted.
  template <class U>
  bool SendImpl(U&& item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (cap_ == 0) {
      if (closed_) return false;
      uint64_t ticket = sent_++;
      items_.push_back(std::forward<U>(item));
      NotifyReceiversLocked();
      send_cv_.wait(lock, [&] { return taken_ > ticket || closed_; });
      // Close withdraws the items no receiver took.
      return taken_ > ticket;
    }
    send_cv_.wait(lock, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return false;
    items_.push_back(std::forward<U>(item));
    NotifyReceiversLocked();
    return true;
  }

  template <class U>
  bool OfferImpl(U&& item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
      sent_++;
    } else if (items_.size() >= cap_) {
      return false;
    }
    items_.push_back(std::forward<U>(item));
    NotifyReceiversLocked();
    return true;
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    taken_++;
    // At capacity 0 every waiting sender checks its own ticket; otherwise one slot opened.
    if (cap_ == 0) {
      send_cv_.notify_all();
    } else {
      send_cv_.notify_one();
    }
    return v;
  }

  void NotifyReceiversLocked() {
    recv_cv_.notify_one();
    for (WakeLatch* latch : waiters_) latch->Notify();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t sent_ = 0;   // rendezvous tickets handed out
  uint64_t taken_ = 0;  // items received so far
  size_t waiting_receivers_ = 0;
  std::vector<WakeLatch*> waiters_;  // Selects waiting on this queue
};

// A new queue of the given capacity, shared by the tasks that use it.
template <class T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

using Signal = Chan<Unit>;

// A new signal: a queue that only ever gets closed. Waiters call Recv (or Select on it) and
// return once it is closed.
inline std::shared_ptr<Signal> MakeSignal() { return std::make_shared<Signal>(0); }

}  // namespace nv
