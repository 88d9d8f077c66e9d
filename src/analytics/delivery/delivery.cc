/*
 * Each tick drains the whole sample queue through the policy, then posts what survived as one
 * list. The policy either drops a sample or rewrites its text in place, recording why a text is
 * empty. Surviving samples pass the gateway step before the post, so the backend gets references
 * in place of the content moved there. The policy reads its settings through pointers, so they
 * must outlive the task.
 */
#include "analytics/delivery/delivery.h"

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>

#include "digest/settings.h"
#include "log/log.h"

namespace nv::analytics::delivery {

namespace {

constexpr std::string_view kNoTextComment = "/**/";

// An empty string counts as no plan, but an empty object or array counts as one.
bool HasPlan(const nlohmann::json& plan) {
  if (plan.is_null()) return false;
  if (plan.is_string()) return !plan.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

Policy::Policy(const Options& o)
    : o_(o),
      sampling_(o.sampling ? o.sampling : &sampling::Sampling()),
      dyn_(o.dyn_sample_text ? o.dyn_sample_text : &sampling::DynSampleText()),
      whitelist_(o.whitelist ? o.whitelist : &sampling::TheSampleTextWhitelist()) {}

TryResult Policy::TryGetSample(QuerySampleQueue& samples) {
  TryResult out;
  TryRecvResult<QuerySamplePtr> r = samples.TryRecv();
  if (r.closed) {
    out.open = false;
    return out;
  }
  if (!r.value) return out;
  // Set before the policy runs, so a dropped sample does not end the drain while others wait
  // behind it.
  out.keep_draining = true;
  QuerySamplePtr s = std::move(*r.value);
  if (!s || !Apply(*s)) return out;
  out.sample = std::move(s);
  return out;
}

bool Policy::Apply(api::QuerySample& s) {
  const bool dyn = dyn_->Get();
  // The dynamic switch overrides both disable options, but not the pattern filter below, which
  // needs the original text and so runs before any branch clears it.
  if (o_.disable_sampling && !dyn) return false;
  if (sampling_->pattern_filter && !sampling_->pattern_filter->CanSample(s.text)) return false;

  if (o_.disable_sampling_text && !dyn && !whitelist_->Get(s.query)) {
    s.text.clear();
    s.text_empty_reason = "text-disabled";
    s.truncated = false;
  } else if (s.text.empty() || s.text == kNoTextComment) {
    s.text.clear();
    // A reason set earlier, such as "too-long", is kept here, whereas the disabled branch above
    // overwrites it.
    if (s.text_empty_reason.empty()) s.text_empty_reason = "text-empty";
    s.truncated = false;
  } else if (sampling_->comment_pattern_set) {
    CommentsOnly(s);
  }
  return true;
}

void Policy::CommentsOnly(api::QuerySample& s) {
  s.truncated = false;
  // The whole text is read (no length limit), so a comment late in a long statement counts.
  digest::DigestView v =
      digester_.TweakedDigest(s.text, digest::kFlagCollectComments | digest::kFlagNoLengthLimit, 0);
  if (v.comments.empty()) {
    s.text.clear();
    s.text_empty_reason = "comments-empty";
    return;
  }
  const re2::RE2* re = sampling_->comment_pattern.get();
  if (!re) {
    s.text.assign(v.comments);
    return;
  }
  re2::StringPiece match;
  re2::StringPiece input(v.comments.data(), v.comments.size());
  if (!re->Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    s.text.clear();
    s.text_empty_reason = "comments-mismatch";
    return;
  }
  std::string_view m(match.data(), match.size());
  std::string framed;
  if (!m.starts_with("/*")) framed += "/* ";
  framed += m;
  if (!m.ends_with("*/")) framed += " */";
  s.text = std::move(framed);
}

void PreProcessSecGwSamples(std::vector<api::QuerySample>& list, api::sg::QueriesService* sg) {
  if (!sg) return;
  std::vector<api::sg::QuerySample> out;
  // Position in the list of each entry of out, since samples with nothing to move are skipped:
  // with samples 0 and 2 moved, where is {0, 2} and hashes[1] goes to list[2].
  std::vector<size_t> where;
  for (size_t i = 0; i < list.size(); i++) {
    api::QuerySample& s = list[i];
    api::sg::QuerySample g;
    bool moved = false;
    if (!s.text.empty()) {
      g.text = std::move(s.text);
      // A moved-from string has an unspecified value, and a failed save must leave the text empty.
      s.text.clear();
      moved = true;
    }
    if (HasPlan(s.plan)) {
      g.plan.text = s.plan.dump();
      s.plan = nullptr;
      moved = true;
    }
    if (s.explain_error && !s.explain_error->message.empty()) {
      g.plan_err_msg = std::move(s.explain_error->message);
      s.explain_error.reset();
      moved = true;
    }
    if (!moved) continue;
    out.push_back(std::move(g));
    where.push_back(i);
  }
  if (out.empty()) return;
  api::sg::SaveSamplesResult r = sg->SaveSamples(out);
  if (!r.error.ok() || r.hashes.size() != out.size()) {
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", out.size(), r.hashes.size(),
               !r.error.ok() ? r.error.message() : std::string("<nil>"));
    return;
  }
  for (size_t k = 0; k < where.size(); k++) list[where[k]].text = "NVSG:" + r.hashes[k];
}

void SendQuerySamplesToAPI(QuerySampleQueue& samples, Chan<Time>& ticks, report::State& state,
                           const Options& o) {
  Policy policy(o);
  int ticks_since_summary = 0;
  uint64_t sent = 0;
  uint64_t bundles = 0;
  auto summary = [&] {
    if (sent > 0) log::Printf("sent %d query samples (%d bundles) to API", sent, bundles);
    sent = 0;
    bundles = 0;
    ticks_since_summary = 0;
  };
  std::vector<api::QuerySample> kept;
  bool open = true;
  while (open) {
    std::optional<Time> tick = ticks.Recv();
    if (!tick) break;
    ticks_since_summary++;
    for (;;) {
      TryResult r = policy.TryGetSample(samples);
      if (r.sample) kept.push_back(std::move(*r.sample));
      if (!r.open) {
        log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        // Only the outer loop ends: samples already kept are still posted below.
        open = false;
      }
      if (!r.keep_draining) break;
    }
    if (!kept.empty()) {
      PreProcessSecGwSamples(kept, policy.sampling().sg_queries.get());
      Error err = o.client ? o.client->Queries.SendSamples(kept).error : Error("no API client");
      if (!err.ok()) {
        state.Error("");
        log::Warnf("error sending %d samples to API: %s", kept.size(), err.message());
      } else {
        state.Ok();
        sent += kept.size();
        bundles++;
      }
      // Cleared after a failed post too, so a sample is posted once at most and the list cannot
      // grow during an outage.
      kept.clear();
    }
    if (ticks_since_summary >= kSummaryTicks) summary();
  }
  summary();
}

}  // namespace nv::analytics::delivery
