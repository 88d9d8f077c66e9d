/*
 * A loop on a fixed one-second rhythm asks MissedTicks for a look and queues the sample it
 * returns. Each look polls the sources through the TickSource interface, which TickerSource
 * implements by forwarding to a shared ticker. The state kept between looks decides which sources
 * get detailed gauges and when the loop ends.
 */
#include "telemetry/sys/missed_ticks.h"

#include "core/ts.h"
#include "telemetry/metric_name.h"

namespace nv::telemetry::sys {
namespace {

class TickerSource : public TickSource {
 public:
  explicit TickerSource(std::shared_ptr<ticker::Ticker> t) : t_(std::move(t)) {}
  bool Stopped() const override { return t_->Stopped(); }
  int64_t Dropped() const override { return t_->Dropped(); }
  std::map<std::string, int64_t> DroppedDetails() const override { return t_->DroppedDetails(); }

 private:
  std::shared_ptr<ticker::Ticker> t_;
};

}  // namespace

std::shared_ptr<TickSource> WatchTicker(std::shared_ptr<ticker::Ticker> ticker) {
  return std::make_shared<TickerSource>(std::move(ticker));
}

MissedTicks::MissedTicks(uint64_t host, std::string_view name,
                         std::vector<std::shared_ptr<TickSource>> sources)
    : host_(host),
      prefix_("agents." + ScrubMetricNameComponent(name) + "."),
      running_(sources.size()) {
  for (auto& s : sources) watched_.push_back(Watched{std::move(s)});
}

std::optional<Sample> MissedTicks::Look(Ts ts) {
  Sample sample{host_, ts, {}};
  int64_t total = 0;
  for (Watched& w : watched_) {
    int64_t dropped = w.source->Dropped();
    // Added before the stopped check, so a stopped source keeps its share and the total does not
    // drop when it ends.
    total += dropped;
    if (w.stopped) continue;
    if (w.source->Stopped()) {
      w.stopped = true;
      // running_ counts the sources not yet seen stopped; at zero the sample built so far is
      // discarded.
      if (--running_ == 0) return std::nullopt;
      continue;
    }
    // One changed count sends all non-zero subscriptions of this source again, not just the one
    // that moved.
    if (dropped == w.last_dropped) continue;
    w.last_dropped = dropped;
    for (const auto& [sub, count] : w.source->DroppedDetails()) {
      if (count == 0 || sub == "ticker") continue;
      std::string clean = ScrubMetricNameComponent(sub);
      if (clean.empty()) continue;
      sample.Add(prefix_ + clean + ".dropped_ticks", static_cast<double>(count), kTypeGauge);
    }
  }
  sample.Add(prefix_ + "dropped_ticks", static_cast<double>(total), kTypeCount);
  return sample;
}

void GetMissedMultiticks(SampleQueue& samples, uint64_t host, std::string_view name,
                         std::vector<std::shared_ptr<TickSource>> sources, Clock& clock) {
  // Without sources running_ would start at 0 and never be counted down to it, so Look would never
  // end the loop.
  if (sources.empty()) return;
  MissedTicks missed(host, name, std::move(sources));
  Time next = clock.Now();
  for (;;) {
    // Stepping from the previous deadline, not from the current time, keeps the time spent in Look
    // and Send from shifting the rhythm.
    next += std::chrono::seconds(1);
    clock.SleepUntil(next);
    auto sample = missed.Look(ts::Now(clock));
    if (!sample) return;
    if (!samples.Send(std::move(*sample))) return;
  }
}

}  // namespace nv::telemetry::sys
