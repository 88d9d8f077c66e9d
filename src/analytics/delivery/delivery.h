// Delivery of query samples: once per tick the task takes everything queued, applies the
// sampling policy (sampling off, sample text off or whitelisted, empty text, comment-only
// text, the query pattern filter), moves the sensitive content to the security gateway when
// one is in use, and posts the rest to the backend in one request.
//
// Usage (the entry point):
//   auto sub = ticker.Subscribe("sendQuerySamplesToAPI");
//   auto state = report::StartWithTimeout("sendQuerySamplesToAPI", Duration(0));
//   delivery::Options o{.disable_sampling = ..., .disable_sampling_text = ..., .client = api};
//   supervise::GoRobust("sendQuerySamplesToAPI", [=] {
//     report::RunChecked(*state, [&] { delivery::SendQuerySamplesToAPI(*q, *sub->C(), *state, o);
//     });
//   });
//
// One delivery task per samples queue. The settings are read without locks except the
// dynamic sample-text switch (atomic, read for every sample) and the whitelist (read lock).
#pragma once

#include <memory>
#include <vector>

#include "analytics/query_samples.h"
#include "analytics/sampling/sampling.h"
#include "api/client.h"
#include "api/records.h"
#include "api/sg/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "digest/digester.h"
#include "report/checkin.h"

namespace nv::analytics::delivery {

// Ticks between two summary lines.
inline constexpr int kSummaryTicks = 60;

struct Options {
  bool disable_sampling = false;       // disable-sampling
  bool disable_sampling_text = false;  // disable-sampling-text
  api::Client* client = nullptr;       // where samples are posted; none: they are dropped
  // The settings below default (null) to the process-wide ones start-up fills in.
  const sampling::SamplingSettings* sampling = nullptr;
  const sampling::AtomicBool* dyn_sample_text = nullptr;
  const sampling::SampleTextWhitelist* whitelist = nullptr;
};

// What TryGetSample found.
struct TryResult {
  QuerySamplePtr sample;       // a sample to send, or none
  bool open = true;            // false once the queue is closed and drained
  bool keep_draining = false;  // whether to call again within this tick
};

// The sampling policy applied to each sample. Owns a digester for the comment-only modes, so
// one Policy belongs to one task.
class Policy {
 public:
  explicit Policy(const Options& o);
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Takes one sample without waiting and applies the policy: dropped samples come back as
  // none with keep_draining set; an empty or closed queue ends the drain.
  TryResult TryGetSample(QuerySampleQueue& samples);

  // Applies the policy to one sample; false when it must be dropped.
  bool Apply(api::QuerySample& s);

  const sampling::SamplingSettings& sampling() const { return *sampling_; }

 private:
  void CommentsOnly(api::QuerySample& s);

  Options o_;
  const sampling::SamplingSettings* sampling_;
  const sampling::AtomicBool* dyn_;
  const sampling::SampleTextWhitelist* whitelist_;
  digest::Digester digester_;
};

// Moves non-empty texts, plans and explain-error messages to the security gateway and leaves
// "NVSG:<id>" as each such sample's text. When the gateway fails or answers with a different
// number of identifiers, logs "SG SaveSamples failed [sent/returned]: err" and the samples
// keep nothing of what was moved. Does nothing without a gateway (null).
void PreProcessSecGwSamples(std::vector<api::QuerySample>& list, api::sg::QueriesService* sg);

// Runs until the samples queue is closed and drained (its last samples go out at the next
// tick) or the tick queue closes. Reports each post on `state` (OK, or Error with an empty
// text); ending the check-in is the caller's (report::RunChecked).
void SendQuerySamplesToAPI(QuerySampleQueue& samples, Chan<Time>& ticks, report::State& state,
                           const Options& o);

}  // namespace nv::analytics::delivery
