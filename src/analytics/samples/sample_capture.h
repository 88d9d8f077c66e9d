// Sample capture: the task step that sees every query event after the family statistics'
// reader. For each event it hands the digest to the digest queue (so every newly seen family
// reaches the backend once), appends newly queued families to the optional CSV query log,
// and runs the filter chain to decide whether the execution becomes a query sample, which it
// then offers to the sample queue without waiting.
//
// One owner thread calls Handle. An event that does not become a sample costs no allocation;
// a chosen sample allocates its QuerySample (events are reused by the caller, so everything
// kept is copied).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/digest_sink.h"
#include "analytics/options/options.h"
#include "analytics/query_event.h"
#include "analytics/query_samples.h"
#include "analytics/samples/filters.h"
#include "analytics/samples/query_log.h"
#include "analytics/samples/result.h"
#include "core/clock.h"

namespace nv::analytics::samples {

struct Options {
  uint64_t host_id = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  bool dry_run = false;
  // A truncated digest marks a sample's text as truncated even when the text fits.
  bool truncated_digest_marks_text = false;
  std::string query_log;  // CSV file path; empty: no query log
};

Options OptionsFrom(const analytics::QueryAnalyticsOptions& o);

class SampleCapture {
 public:
  // `digests` and `out` may be null (no digest queue, no samples). An empty `random` draws
  // from a generator seeded by the operating system.
  SampleCapture(Options o, DigestSink* digests, QuerySampleQueue* out, UniformRandom random = {});
  ~SampleCapture();
  SampleCapture(const SampleCapture&) = delete;
  SampleCapture& operator=(const SampleCapture&) = delete;

  // One event at time `now`: digest queue, query log, filter chain, sample offer.
  void Handle(const QueryEvent& e, Time now);

  const FilterChain& chain() const { return chain_; }

 private:
  void Capture(const QueryEvent& e, Result r);

  Options o_;
  DigestSink* digests_;
  QuerySampleQueue* out_;
  FilterChain chain_;
  std::unique_ptr<QueryLog> query_log_;
};

}  // namespace nv::analytics::samples
