// The API-traffic self-metrics: once per tick, the backend API clients' request and byte
// counts become a sample of running totals, per-path byte totals and the growth since the
// last sample. The reporter belongs to one task; the statistics source must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "telemetry/sample.h"
#include "telemetry/send_loops.h"

namespace nv::telemetry::sys {

// What the API clients report: totals since start over every client.
struct ApiStats {
  uint64_t requests = 0;
  uint64_t bytes_sent = 0;
  std::map<std::string, uint64_t> bytes_by_segment;  // first path segment -> bytes
};

// The API client's statistics, as the reporter reads them (the wiring adapts the client).
class ApiStatsSource {
 public:
  virtual ~ApiStatsSource() = default;
  virtual ApiStats GetStats() const = 0;
};

// Builds the samples; remembers what the previous sample carried.
class ApiTraffic {
 public:
  ApiTraffic(uint64_t host, std::string_view name);
  // The sample for one tick: "agents.<name>.api.total.req_count" and ".bytes_sent" (type d),
  // "agents.<name>.api.<segment>.bytes_sent" (d) per segment, and
  // "agents.all.api.total.req_count" / ".bytes_sent" (c) with the growth, only when it grew.
  Sample Next(Ts ts, const ApiStats& stats);

 private:
  uint64_t host_;
  std::string prefix_;  // "agents.<name>.api."
  uint64_t last_requests_ = 0;
  uint64_t last_bytes_ = 0;
};

// Runs until `ticks` closes: on each tick builds the sample stamped with the tick's second,
// puts it on `samples` (waiting if needed) and calls `ok` (the check-in's Ok).
void GetApiTraffic(SampleQueue& samples, uint64_t host, std::string_view name, Chan<Time>& ticks,
                   const ApiStatsSource& api, const std::function<void()>& ok);

}  // namespace nv::telemetry::sys
