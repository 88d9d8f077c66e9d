#include "ticker/ticker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/gofmt.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"

namespace nv::ticker {

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name)
    : owner_(std::move(owner)), name_(std::move(name)), ch_(MakeChan<Time>(1)) {}

std::shared_ptr<Chan<Time>> Subscriber::C() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::SetPeriod(int period, int phase) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  const int64_t old_period = period_;
  if (period <= 0) {
    period_ = 0;
    ticks_to_skip_ = -1;
  } else {
    period_ = period;
    ticks_to_skip_ = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  if (period_ != old_period && started_ && !ch_closed_) {
    // A tick taken under the old period would come at the wrong moment for the new one.
    if (ch_->TryRecv() && ticks_to_skip_ > 0) ticks_to_skip_--;
  }
}

void Subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  if (unsubscribed_) return;
  unsubscribed_ = true;
  auto it = owner_->subscribers_.find(name_);
  if (it != owner_->subscribers_.end() && it->second.get() == this) {
    owner_->subscribers_.erase(it);
  }
  if (!ch_closed_) {
    ch_closed_ = true;
    ch_->Close();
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
  std::shared_ptr<Subscriber> sub(new Subscriber(shared_from_this(), name));
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    if (!old.ch_closed_) {
      old.ch_closed_ = true;
      old.ch_->Close();
    }
    old.unsubscribed_ = true;
    sub->dropped_ = old.dropped_;
  }
  if (dry || stop_ch_closed_) {
    sub->ch_closed_ = true;
    sub->ch_->Close();
  }
  subscribers_[name] = sub;
  return sub;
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
  for (const auto& [name, sub] : subscribers_) out[name] = sub->dropped_;
  out["ticker"] = dropped_;
  return out;
}

std::string Ticker::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> entries;
  for (const auto& [name, sub] : subscribers_) {
    entries.push_back(Sprintf("%s(chClosed:%v)", name, sub->ch_closed_));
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
    if (!sub->started_ || sub->ch_closed_) continue;
    if (sub->ticks_to_skip_ != 0) {
      // A paused subscription stays negative and never reaches zero.
      if (sub->ticks_to_skip_ > 0) sub->ticks_to_skip_--;
      continue;
    }
    sub->ticks_to_skip_ = sub->period_ - 1;
    if (sub->ch_->TryRecv()) {
      sub->dropped_++;
      dropped_++;
    }
    sub->ch_->Offer(t);
  }
}

void Ticker::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, sub] : subscribers_) {
    if (!sub->ch_closed_) {
      sub->ch_closed_ = true;
      sub->ch_->Close();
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
      next += std::chrono::duration_cast<Time::duration>(interval_);
      if (next <= now) {
        // The clock jumped or the task fell behind: skip the missed ticks, as a timer does.
        auto behind = std::chrono::duration_cast<Duration>(now - next);
        next += std::chrono::duration_cast<Time::duration>(interval_ * (behind / interval_ + 1));
      }
    }
  }
  CloseAll();
  loop_done_->Close();
}

}  // namespace nv::ticker
