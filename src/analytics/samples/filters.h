// The sample filter chain: an ordered list of filters that decide, execution by execution,
// whether a query becomes a sample. The chain spreads samples over families and over time,
// favours slow and failing executions, and bounds how many samples are taken per second and
// per minute.
//
// Filters keep their own state (last-seen sketches, budgets) and are not thread-safe: a chain
// belongs to one task. Check never allocates, except that the limit filter's debug line is
// formatted when the log level is DEBUG.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "analytics/query_event.h"
#include "analytics/samples/result.h"
#include "core/clock.h"
#include "stats/sketch/lastseen32.h"

namespace nv::analytics::samples {

// A uniform draw in [0, 1). Injected so that tests decide the probability filter's luck.
using UniformRandom = std::function<double()>;

// A generator of uniform draws seeded from the operating system's random source.
UniformRandom DefaultUniformRandom();

// The family of the digest "malformed query" (computed once).
uint64_t MalformedQueryId();

class Filter {
 public:
  virtual ~Filter() = default;
  // The result after this filter, given the result so far.
  virtual Result Check(Time now, const QueryEvent& e, Result r) = 0;
  virtual std::string_view Name() const = 0;
  // A filter that returns every result unchanged; the chain leaves it out.
  virtual bool PassThrough() const { return false; }
};

// DROP unless the action is "query" or "execute" and the statement is no cursor operation,
// or when a tag nvopts=sampleexplain marks the agent's own statement; UNIMPORTANT when the
// text is empty.
class EligibleFilter final : public Filter {
 public:
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "EligibleFilter"; }
};

// SAMPLE|IMPORTANT for executions slower than the threshold; UNIMPORTANT for those without a
// real duration (0, or exactly 1000 ns).
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "LongRunningFilter"; }

 private:
  double threshold_;
};

// Samples a family with probability (seconds since its last sample) / interval, capped at 1,
// and at most five families per second this way.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr uint32_t kPerSecond = 5;

  // `slots`: the number of families the last-seen sketch is sized for.
  ProbabilityFilter(double sample_interval, uint64_t slots, UniformRandom random);
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "ProbabilityFilter"; }

 private:
  double sample_interval_;
  ::nv::stats::sketch::lastseen32::Sketch sketch_;
  UniformRandom random_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
};

// SAMPLE|IMPORTANT for executions with an error or a warning, and for the malformed-query
// family unless its text is empty (then DROP).
class ErrorFilter final : public Filter {
 public:
  ErrorFilter() : malformed_(MalformedQueryId()) {}
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "ErrorFilter"; }

 private:
  uint64_t malformed_;
};

// Bounds important samples: at most `max` per minute overall (a separate budget of `max`
// for AUDIT results) and, AUDIT aside, one per family per minute. Withheld samples lose
// SAMPLE and gain RATELIMITED; they do not use up the budget.
class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "LimitFilter"; }

 private:
  ::nv::stats::sketch::lastseen32::Sketch sampled_;  // minute of each family's last important sample
  uint32_t last_ = 0;                          // the current minute
  uint32_t remaining_ = 0;
  uint32_t audited_remaining_ = 0;
  uint32_t max_;
};

// Adds DROP when SAMPLE is not set.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "DropUnsampledFilter"; }
};

// Adds DROP when the text contains "sampleexplain" (the agent's own explain statements).
class DropNorvaneQueriesFilter final : public Filter {
 public:
  Result Check(Time now, const QueryEvent& e, Result r) override;
  std::string_view Name() const override { return "DropNorvaneQueriesFilter"; }
};

// Returns the result unchanged.
class DummyFilter final : public Filter {
 public:
  Result Check(Time, const QueryEvent&, Result r) override { return r; }
  std::string_view Name() const override { return "DummyFilter"; }
  bool PassThrough() const override { return true; }
};

// The limit filter for `max` important samples per minute, or a DummyFilter when max <= 0.
std::unique_ptr<Filter> NewLimitFilter(int64_t max);

class FilterChain {
 public:
  FilterChain() = default;
  FilterChain(FilterChain&&) = default;
  FilterChain& operator=(FilterChain&&) = default;

  // Appends a filter; pass-through filters are left out.
  void Add(std::unique_ptr<Filter> f);
  // Runs the filters in order from an empty result, stopping at the first DROP.
  Result Check(Time now, const QueryEvent& e);
  // The filters' names, in order (for tests and debugging).
  std::vector<std::string_view> Names() const;

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// What the chain is built from.
struct ChainOptions {
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;
};

// The standard chain: EligibleFilter; LongRunningFilter when sample_min_family_time > 0;
// ProbabilityFilter when sample_interval >= 1 and max_sample_slots > 0; ErrorFilter; the
// limit filter when sample_rate_limit > 0; DropUnsampledFilter; DropNorvaneQueriesFilter.
// An empty `random` uses DefaultUniformRandom().
FilterChain BuildChain(const ChainOptions& o, UniformRandom random = {});

}  // namespace nv::analytics::samples
