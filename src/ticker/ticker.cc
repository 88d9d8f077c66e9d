/*
 * Turns waits on a clock into ticks for named subscriptions. Run, on its own task, aligns the
 * first tick, then waits for the next planned moment or the stop signal and calls Deliver, which
 * serves the started subscriptions whose skip count is zero. Stop only raises the signal; Run then
 * closes the queues and reports its end. FinishCh needs both Stop and the last Unsubscribe, and
 * the later of the two closes it. Methods ending in Locked expect the caller to hold mu_.
 */
#include "ticker/ticker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/gofmt.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"

namespace nv::ticker {

std::shared_ptr<Chan<Time>> Subscriber::C() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  // Deliver passes over subscriptions not yet started, so one that nobody reads collects no
  // losses.
  state_->started = true;
  return state_->ch;
}

void Subscriber::SetPeriod(int period, int phase) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  internal::SubscriberState& s = *state_;
  const int64_t old_period = s.period;
  if (period <= 0) {
    s.period = 0;
    s.ticks_to_skip = -1;
  } else {
    s.period = period;
    // The number of ticks to pass over first: period 5 with phase 4 gives 0, the very next tick;
    // phase 2 gives 2, so the third tick is delivered.
    s.ticks_to_skip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  // The discarded tick counts as one of those to skip: period 5, phase 0 goes from 4 to 3 and
  // delivers on the fourth tick. It is not counted as lost.
  if (s.period != old_period && s.started && !s.ch_closed) {
    // A tick taken under the old period would come at the wrong moment for the new one.
    if (s.ch->TryRecv() && s.ticks_to_skip > 0) s.ticks_to_skip--;
  }
}

void Subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  internal::SubscriberState& s = *state_;
  // SubscribeLocked marks a replaced subscription as unsubscribed, so a late call on its handle
  // ends here and leaves the successor alone.
  if (s.unsubscribed) return;
  s.unsubscribed = true;
  auto it = owner_->subscribers_.find(s.name);
  if (it != owner_->subscribers_.end() && it->second == state_) owner_->subscribers_.erase(it);
  if (!s.ch_closed) {
    s.ch_closed = true;
    s.ch->Close();
  }
  owner_->MaybeFinishLocked();
}

Ticker::Ticker(Duration interval, Duration offset, Clock& clock)
    : interval_(interval), offset_(offset), clock_(clock) {}

std::shared_ptr<Ticker> New(Duration interval, Duration offset, Clock& clock) {
  if (interval <= Duration::zero()) throw Panic("ticker: non-positive interval");
  std::shared_ptr<Ticker> t(new Ticker(interval, offset, clock));
  // The clock task keeps the ticker alive until it ends.
  Go("ticker", [t] { t->Run(); });
  return t;
}

std::shared_ptr<Subscriber> Ticker::SubscribeLocked(const std::string& name, bool dry) {
  auto state = std::make_shared<internal::SubscriberState>(name);
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    internal::SubscriberState& old = *it->second;
    if (!old.ch_closed) {
      old.ch_closed = true;
      old.ch->Close();
    }
    old.unsubscribed = true;
    state->dropped = old.dropped;
  }
  if (dry || stop_ch_closed_) {
    state->ch_closed = true;
    state->ch->Close();
  }
  // Subscriptions closed from the start are entered too, so FinishCh waits for their Unsubscribe.
  subscribers_[name] = state;
  return std::shared_ptr<Subscriber>(new Subscriber(shared_from_this(), state));
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return SubscribeLocked(name, false);
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return SubscribeLocked(name, true);
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_ch_closed_) return;
  stop_ch_closed_ = true;
  stop_ch_->Close();  // ends the clock task's wait
  MaybeFinishLocked();
}

void Ticker::MaybeFinishLocked() {
  if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
    finish_ch_closed_ = true;
    finish_ch_->Close();
  }
}

bool Ticker::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_ch_closed_;
}

int64_t Ticker::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [name, sub] : subscribers_) out[name] = sub->dropped;
  // This can exceed the sum of the other entries: an unsubscribed name takes its count away, while
  // dropped_ keeps it.
  out["ticker"] = dropped_;
  return out;
}

std::string Ticker::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> entries;
  for (const auto& [name, sub] : subscribers_) {
    entries.push_back(Sprintf("%s(chClosed:%v)", name, sub->ch_closed));
  }
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) joined += ",";
    joined += entries[i];
  }
  return Sprintf(
      "polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}", joined,
      stop_ch_closed_, finish_ch_closed_, dropped_);
}

void Ticker::Deliver(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, sub] : subscribers_) {
    if (!sub->started || sub->ch_closed) continue;
    if (sub->ticks_to_skip != 0) {
      // A paused subscription stays negative and never reaches zero.
      if (sub->ticks_to_skip > 0) sub->ticks_to_skip--;
      continue;
    }
    sub->ticks_to_skip = sub->period - 1;
    // The queue holds one tick, so an untaken one must leave before t fits. If the reader took it
    // in time, nothing is lost.
    if (sub->ch->TryRecv()) {
      sub->dropped++;
      dropped_++;
    }
    sub->ch->Offer(t);
  }
}

void Ticker::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, sub] : subscribers_) {
    if (!sub->ch_closed) {
      sub->ch_closed = true;
      sub->ch->Close();
    }
  }
}

void Ticker::Run() {
  const auto stopped_within = [&](Time deadline) {
    SelectOptions opts{.clock = &clock_, .deadline = deadline};
    return Select(opts, OnReady(stop_ch_)) == 0;
  };
  bool stopped = false;
  if (offset_ >= Duration::zero()) {
    // Wait until the Unix time modulo the interval equals the offset.
    Time now = clock_.Now();
    auto since_epoch = std::chrono::duration_cast<Duration>(now.time_since_epoch());
    Duration r = since_epoch % interval_;
    if (r < Duration::zero()) r += interval_;
    if (r != offset_) {
      // With interval and offset both 1 s, a start 300 ms past the second waits 700 ms, and a
      // start exactly on the second waits a full one.
      Duration wait = r < offset_ ? offset_ - r : interval_ + offset_ - r;
      stopped = stopped_within(now + std::chrono::duration_cast<Time::duration>(wait));
    }
  }
  if (!stopped) {
    Time next = clock_.Now() + std::chrono::duration_cast<Time::duration>(interval_);
    if (offset_ >= Duration::zero()) Deliver(clock_.Now());
    while (!stopped_within(next)) {
      Time now = clock_.Now();
      Deliver(now);
      // Counting from the planned moment, not from now, keeps late wake-ups from adding up to a
      // drift.
      next += std::chrono::duration_cast<Time::duration>(interval_);
      if (next <= now) {
        // The clock jumped or the task fell behind: skip the missed ticks, as a timer does.
        auto behind = std::chrono::duration_cast<Duration>(now - next);
        // Gives the first planned moment after now: with a 1 s interval, next at 3 s and now at
        // 5.5 s, behind is 2.5 s, so 3 s are added and next becomes 6 s.
        next += std::chrono::duration_cast<Time::duration>(interval_ * (behind / interval_ + 1));
      }
    }
  }
  // The queues close before LoopDone does, so whoever waits for LoopDone finds them closed and the
  // clock no longer in use.
  CloseAll();
  loop_done_->Close();
}

}  // namespace nv::ticker
