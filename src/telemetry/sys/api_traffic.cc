/*
 * Each received tick is paired with a fresh statistics snapshot, turned into a sample and queued,
 * until the ticks run out or a send fails. ApiTraffic carries the last reported totals from call
 * to call, so one instance must see the snapshots in order.
 */
#include "telemetry/sys/api_traffic.h"

#include "core/ts.h"
#include "telemetry/metric_name.h"

namespace nv::telemetry::sys {

ApiTraffic::ApiTraffic(uint64_t host, std::string_view name)
    : host_(host), prefix_("agents." + ScrubMetricNameComponent(name) + ".api.") {}

Sample ApiTraffic::Next(Ts ts, const ApiStats& stats) {
  Sample s{host_, ts, {}};
  s.Add(prefix_ + "total.req_count", static_cast<double>(stats.requests), kTypeTotal);
  s.Add(prefix_ + "total.bytes_sent", static_cast<double>(stats.bytes_sent), kTypeTotal);
  for (const auto& [segment, bytes] : stats.bytes_by_segment) {
    s.Add(prefix_ + ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
          kTypeTotal);
  }
  // Comparing first keeps the unsigned difference from wrapping if a total falls; the mark then
  // stays until the total passes it. Since the mark starts at 0, the first sample reports the
  // whole total as growth.
  if (stats.requests > last_requests_) {
    s.Add("agents.all.api.total.req_count", static_cast<double>(stats.requests - last_requests_),
          kTypeCount);
    last_requests_ = stats.requests;
  }
  if (stats.bytes_sent > last_bytes_) {
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(stats.bytes_sent - last_bytes_),
          kTypeCount);
    last_bytes_ = stats.bytes_sent;
  }
  return s;
}

void GetApiTraffic(SampleQueue& samples, uint64_t host, std::string_view name, Chan<Time>& ticks,
                   const ApiStatsSource& api, const std::function<void()>& ok) {
  ApiTraffic traffic(host, name);
  while (auto t = ticks.Recv()) {
    Ts ts = static_cast<Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
    // A failed send ends the loop before ok runs, so ok stands for a queued sample.
    if (!samples.Send(traffic.Next(ts, api.GetStats()))) return;
    if (ok) ok();
  }
}

}  // namespace nv::telemetry::sys
