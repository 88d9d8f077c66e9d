// The metric sample model: a Sample is one host, one second and a set of named values; an
// Observation is one of those values as it travels on the wire. Plain value types;
// thread-compatible (a sample belongs to one task at a time and passes with its queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts.h"

namespace nv::telemetry {

// Type letters of a metric value.
inline constexpr uint8_t kTypeCount = 'c';  // a count for one interval
inline constexpr uint8_t kTypeTotal = 'd';  // a running total of a cumulative counter
inline constexpr uint8_t kTypeGauge = 'g';  // a gauge
inline constexpr uint8_t kTypeTime = 't';   // a time, in nanoseconds

// One named value of a sample. `name` equals its key in Sample::points.
struct Specimen {
  std::string name;
  double value = 0;
  uint8_t type = kTypeGauge;
};

// One host, one time stamp, and the values by metric name (kept sorted by name, so the wire
// order of a sample's values is stable).
struct Sample {
  uint64_t host = 0;
  Ts timestamp = 0;
  std::map<std::string, Specimen, std::less<>> points;

  // Number of points.
  size_t GetNumMetrics() const { return points.size(); }
  // Whether a point of that name exists.
  bool Has(std::string_view name) const { return points.find(name) != points.end(); }
  // Sets the point `name` (replacing one of the same name).
  void Add(std::string_view name, double value, uint8_t type);
};

// One value on the wire. `name` views the sample's key, so an observation lives no longer
// than the sample it was made from.
struct Observation {
  uint64_t host = 0;
  std::string_view name;
  double value = 0;
  uint8_t type = kTypeGauge;
  Ts timestamp = 0;
};

// Appends one observation per point of `sample` (in name order) to `out`, each with the
// sample's host and time stamp.
void AppendObservations(const Sample& sample, std::vector<Observation>& out);

}  // namespace nv::telemetry
