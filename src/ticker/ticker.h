// The multi-rate ticker: one clock task ticks at a fixed interval, aligned to whole
// multiples of it, and hands each tick to named subscriptions, each of which takes every
// n-th tick and may be paused. Delivery never waits: a subscription holds at most one pending
// tick, a newer tick replaces an untaken one and the loss is counted. Stop closes every
// subscription's queue; FinishCh closes once the ticker is stopped and every subscription
// has gone. Thread-safe: all state is guarded by the ticker's lock.
//
//   auto ticker = nv::ticker::New(1s, 1s);            // ticks on every whole second
//   auto sub = ticker->Subscribe("getDebugVars");
//   sub->SetPeriod(60, 0);                            // once a minute instead
//   while (auto t = sub->C()->Recv()) DoWork(*t);     // ends when the ticker stops
//   sub->Unsubscribe();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/clock.h"

namespace nv::ticker {

class Ticker;

namespace internal {

// The state of one subscription, owned by the ticker's map and by its handles; all fields
// but the constant ones are guarded by the ticker's lock.
struct SubscriberState {
  explicit SubscriberState(std::string n) : name(std::move(n)), ch(MakeChan<Time>(1)) {}
  const std::string name;
  const std::shared_ptr<Chan<Time>> ch;
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  int64_t dropped = 0;
  int64_t period = 1;
  int64_t ticks_to_skip = 0;  // negative while paused
};

}  // namespace internal

// The handle of one named subscription. Its queue has capacity 1 and can be used in Select.
// Dropping the handle does not end the subscription; Unsubscribe does.
class Subscriber {
 public:
  // The subscription's queue of tick times; the first call marks the subscription started,
  // and only started subscriptions get ticks. The queue closes when the subscription is
  // replaced, unsubscribed, dry, or the ticker stops.
  std::shared_ptr<Chan<Time>> C();
  const std::string& Name() const { return state_->name; }
  // period <= 0 pauses the subscription. Otherwise it takes every period-th base tick, the
  // next one (period - phase) ticks from now, or the very next one when phase is not in
  // [0, period). A change of period discards a tick still waiting in the queue.
  void SetPeriod(int period, int phase);
  // Ends the subscription (only the first call counts): removes it from the ticker, closes
  // its queue and, if the ticker is stopped and this was the last one, closes FinishCh.
  void Unsubscribe();

 private:
  friend class Ticker;
  Subscriber(std::shared_ptr<Ticker> owner, std::shared_ptr<internal::SubscriberState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}

  const std::shared_ptr<Ticker> owner_;
  const std::shared_ptr<internal::SubscriberState> state_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // A live subscription of period 1. An existing subscription of the same name is replaced:
  // its queue is closed and its lost-tick count carries over. After Stop the new
  // subscription's queue is closed at once.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // The same, but the queue is closed at once: the holder never gets a tick, yet FinishCh
  // waits for its Unsubscribe.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  // Stops ticking (only the first call counts). The clock task then closes every queue.
  void Stop();
  bool Stopped() const;
  // Closed once the ticker is stopped and no subscription is left.
  std::shared_ptr<Signal> FinishCh() const { return finish_ch_; }
  // Ticks lost by all subscriptions together.
  int64_t Dropped() const;
  // Lost ticks per subscription name, plus "ticker" with the total.
  std::map<std::string, int64_t> DroppedDetails() const;
  // polytick.ticker{subscribers:{a(chClosed:false),...}, stopChClosed:.., finishChClosed:..,
  // dropped:..}
  std::string String() const;
  // Closed when the clock task has ended (after Stop). Whoever injected a clock waits for it
  // before destroying that clock.
  std::shared_ptr<Signal> LoopDone() const { return loop_done_; }

 private:
  friend class Subscriber;
  friend std::shared_ptr<Ticker> New(Duration interval, Duration offset, Clock& clock);
  Ticker(Duration interval, Duration offset, Clock& clock);

  std::shared_ptr<Subscriber> SubscribeLocked(const std::string& name, bool dry);
  void Run();
  void Deliver(Time t);
  void CloseAll();
  void MaybeFinishLocked();

  const Duration interval_;
  const Duration offset_;
  Clock& clock_;
  const std::shared_ptr<Signal> stop_ch_ = MakeSignal();
  const std::shared_ptr<Signal> finish_ch_ = MakeSignal();
  const std::shared_ptr<Signal> loop_done_ = MakeSignal();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<internal::SubscriberState>> subscribers_;
  bool stop_ch_closed_ = false;
  bool finish_ch_closed_ = false;
  int64_t dropped_ = 0;
};

// Creates a ticker and starts its clock task. interval > 0. With offset >= 0 the task first
// waits until the clock's Unix time modulo interval equals offset (with 1 s and 1 s: the
// next whole second), delivers a tick at once, and then ticks every interval; with a
// negative offset it ticks every interval from now. Panics on a non-positive interval.
std::shared_ptr<Ticker> New(Duration interval, Duration offset, Clock& clock = RealClock());

}  // namespace nv::ticker
