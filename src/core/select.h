// Select: waits on several queues of any item types at once, with an optional deadline
// (measured on an injectable Clock, so a FakeClock's Advance ends the wait) and an optional
// stop token, and handles whichever is ready first. Thread-safe; any number of tasks may
// select on the same queues.
//
// A case is ready when its queue holds an item or is closed. OnRecv cases take the item as
// part of the Select, so no other receiver can steal it in between; only the chosen case's
// optional is written. OnReady cases only report readiness and leave the receiving to the
// caller. A closed queue stays ready: stop selecting on it once it has reported the close.
//
//   std::optional<nv::Time> tick;
//   std::optional<Item> item;
//   switch (nv::Select(nv::OnRecv(ticks, tick), nv::OnRecv(items, item))) {
//     case 0: if (!tick) return;  /* ticker stopped */  DoPeriodicWork(*tick); break;
//     case 1: if (!item) return;  /* input closed */    Handle(std::move(*item)); break;
//   }
//
//   nv::SelectOptions opts{.clock = &clock, .deadline = clock.Now() + 5s, .stop = token};
//   int r = nv::Select(opts, nv::OnRecv(results, result), nv::OnReady(done));
//   if (r == nv::kSelectTimeout) ...; if (r == nv::kSelectStopped) ...;
//
// When several cases are ready at once, one is chosen at random, so a busy queue cannot
// starve the others. A requested stop wins over ready queues; a ready queue wins over a
// passed deadline.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <type_traits>

#include "core/chan.h"
#include "core/clock.h"

namespace nv {

// Select's answers besides a case index.
inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectStopped = -2;

// Every member has a default, so designated initializers may name any subset.
struct SelectOptions {
  Clock* clock = nullptr;          // for the deadline; the system clock when null
  std::optional<Time> deadline{};  // none: wait for ever
  std::stop_token stop{};          // a stop request ends the wait with kSelectStopped

  // Options that wait at most `d` from now on `c`.
  static SelectOptions For(Duration d, Clock& c = RealClock()) {
    return SelectOptions{.clock = &c, .deadline = c.Now() + d};
  }
};

// A case that receives: when chosen, `out` holds the item, or is empty if the queue is
// closed and drained.
template <class T>
class RecvCase {
 public:
  RecvCase(Chan<T>& ch, std::optional<T>& out) : ch_(ch), out_(out) {}
  internal::ChanBase& chan() const { return ch_; }
  // Takes an item or observes the close; false when the queue is merely empty.
  bool TryTake() const {
    auto r = ch_.TryRecv();
    if (r.empty()) return false;
    out_ = std::move(r.value);
    return true;
  }

 private:
  Chan<T>& ch_;
  std::optional<T>& out_;
};

// A case that only reports readiness (an item waiting, or the queue closed).
class ReadyCase {
 public:
  explicit ReadyCase(internal::ChanBase& ch) : ch_(ch) {}
  internal::ChanBase& chan() const { return ch_; }
  bool TryTake() const { return ch_.Ready(); }

 private:
  internal::ChanBase& ch_;
};

template <class T>
RecvCase<T> OnRecv(Chan<T>& ch, std::optional<T>& out) {
  return RecvCase<T>(ch, out);
}
template <class T>
RecvCase<T> OnRecv(const std::shared_ptr<Chan<T>>& ch, std::optional<T>& out) {
  return RecvCase<T>(*ch, out);
}
template <class T>
ReadyCase OnReady(Chan<T>& ch) {
  return ReadyCase(ch);
}
template <class T>
ReadyCase OnReady(const std::shared_ptr<Chan<T>>& ch) {
  return ReadyCase(*ch);
}

namespace internal {

inline size_t RandomStart(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return n <= 1 ? 0 : rng() % n;
}

// Removes the latch from every queue when the Select ends, however it ends.
template <size_t N>
class WaiterRegistration {
 public:
  WaiterRegistration(const std::array<ChanBase*, N>& chans, WakeLatch* latch)
      : chans_(chans), latch_(latch) {
    for (ChanBase* c : chans_) c->AddWaiter(latch_);
  }
  ~WaiterRegistration() {
    for (ChanBase* c : chans_) c->RemoveWaiter(latch_);
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  const std::array<ChanBase*, N>& chans_;
  WakeLatch* latch_;
};

}  // namespace internal

// Waits until one case is ready, the deadline passes or a stop is requested. Returns the
// index of the chosen case (its item already taken for OnRecv), kSelectTimeout or
// kSelectStopped. Blocks; with a deadline already passed it only polls.
template <class... Cases>
int Select(const SelectOptions& opts, const Cases&... cases) {
  constexpr size_t n = sizeof...(Cases);
  static_assert(n > 0, "Select needs at least one case");
  std::array<internal::ChanBase*, n> chans{&cases.chan()...};
  // One try function per case, through a small table of lambdas.
  std::array<bool (*)(const void*), n> tries{
      [](const void* c) { return static_cast<const Cases*>(c)->TryTake(); }...};
  std::array<const void*, n> ptrs{static_cast<const void*>(&cases)...};
  auto poll = [&]() -> int {
    size_t start = internal::RandomStart(n);
    for (size_t k = 0; k < n; k++) {
      size_t i = (start + k) % n;
      if (tries[i](ptrs[i])) return static_cast<int>(i);
    }
    return kSelectTimeout;
  };

  if (opts.stop.stop_requested()) return kSelectStopped;
  int r = poll();
  if (r >= 0) return r;
  Clock& clock = opts.clock ? *opts.clock : RealClock();
  if (opts.deadline && clock.Now() >= *opts.deadline) return kSelectTimeout;

  WakeLatch latch;
  internal::WaiterRegistration<n> reg(chans, &latch);
  std::stop_callback on_stop(opts.stop, [&latch] { latch.Notify(); });
  for (;;) {
    // Reset before looking, so that a send after the look is not missed.
    latch.Reset();
    if (opts.stop.stop_requested()) return kSelectStopped;
    r = poll();
    if (r >= 0) return r;
    if (opts.deadline) {
      if (clock.Now() >= *opts.deadline) return kSelectTimeout;
      clock.WaitUntil(latch, *opts.deadline);
    } else {
      latch.Wait();
    }
  }
}

// Select without deadline or stop token: waits until one case is ready.
template <class First, class... Rest>
requires(!std::is_same_v<First, SelectOptions>) int Select(const First& first,
                                                           const Rest&... rest) {
  return Select(SelectOptions{}, first, rest...);
}

}  // namespace nv
