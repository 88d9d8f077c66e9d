/*
 * Takes each event through two independent stages. The first offers its digest to the digest sink
 * and logs the family if the sink queued it; the second asks the filter chain for a verdict and,
 * when that is a sample, copies the event into a QuerySample and offers it to the queue. Either
 * stage is skipped when its target is null, and dry run switches off only the first.
 */
#include "analytics/samples/sample_capture.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/sampling/sampling.h"
#include "log/log.h"

namespace nv::analytics::samples {
// The field truncated_digest_marks_text is not set from the analytics options and keeps its
// default of false.
Options OptionsFrom(const analytics::QueryAnalyticsOptions& o) {
  Options out;
  out.host_id = o.host_id;
  out.sample_interval = o.sample_interval;
  out.sample_min_family_time = o.sample_min_family_time;
  out.max_sample_slots = o.max_sample_slots;
  out.sample_rate_limit = o.sample_rate_limit;
  out.max_sample_length = o.max_sample_length;
  out.max_important_sample_length = o.max_important_sample_length;
  out.dry_run = o.dry_run;
  out.query_log = o.query_log;
  return out;
}

SampleCapture::SampleCapture(Options o, DigestSink* digests, QuerySampleQueue* out,
                             UniformRandom random)
    : o_(std::move(o)), digests_(digests), out_(out) {
  // Capture casts these limits to size_t and cuts text by them, so they are brought into range
  // once, before the first event.
  sampling::ClampSampleLengths(o_.max_sample_length, o_.max_important_sample_length);
  if (out_ != nullptr) {
    chain_ = BuildChain(
        ChainOptions{
            .sample_interval = o_.sample_interval,
            .sample_min_family_time = o_.sample_min_family_time,
            .max_sample_slots = o_.max_sample_slots,
            .sample_rate_limit = o_.sample_rate_limit,
        },
        std::move(random));
  }
  // The same conditions guard the digest step in Handle, so a run that would write no record does
  // not create the file either.
  if (!o_.query_log.empty() && digests_ != nullptr && !o_.dry_run) {
    query_log_ = std::make_unique<QueryLog>(o_.query_log);
  }
}

SampleCapture::~SampleCapture() = default;

void SampleCapture::Handle(const QueryEvent& e, Time now) {
  if (e.IsBlacklisted()) return;
  const std::string_view digest = e.Digest();
  if (!digest.empty() && digests_ != nullptr && !o_.dry_run) {
    const QueueStatus status = digests_->QueueQueryDigest(e.QueryID(), digest);
    switch (status) {
      case QueueStatus::kQueued:
        // Only kQueued is logged. An ignored or refused digest leaves no record.
        if (query_log_) query_log_->Write(e.Timestamp(), e.QueryID(), digest, e.Text());
        break;
      case QueueStatus::kIgnored:
      case QueueStatus::kFull:
        break;
      default:
        log::Debugln("Unknown status queueing digest:", static_cast<int>(status));
    }
  }
  if (out_ == nullptr) return;
  // This check comes after the digest step, so such events still report their family but do not
  // reach the filter chain.
  if (e.ApplicationName() == "KEL") return;
  const Result r = chain_.Check(now, e);
  // A drop overrides a sample bit set by another filter, and identifier 0 yields no sample.
  if (r.Sample() && !r.Drop() && e.QueryID() != 0) Capture(e, r);
}

void SampleCapture::Capture(const QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  const bool important = r.Important();
  const std::string_view text = e.Text();
  const auto limit =
      static_cast<size_t>(important ? o_.max_important_sample_length : o_.max_sample_length);

  auto s = std::make_unique<api::QuerySample>();
  s->query = id;
  s->database = e.Database();
  s->user = e.User();
  s->origin = e.Origin();
  s->application_name = e.ApplicationName();
  s->connection_id = e.ConnectionId();
  s->text_empty_reason = e.TextEmptyReason();
  s->host = o_.host_id;
  // Rounds down to whole seconds: 1'700'000'039.75 is sent as 1'700'000'039.
  s->ts = static_cast<Ts>(
      std::chrono::floor<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  s->latency = std::chrono::duration<double>(e.GetDuration()).count();
  s->sample_error = e.Error();
  s->sample_warnings = e.Warnings();
  if (const std::string_view plan = e.Plan(); !plan.empty()) {
    // A plan that is not JSON goes as its text.
    s->plan = nlohmann::json::parse(plan, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a parse failure returns a discarded value, which is replaced by a JSON
    // string holding the plan's text.
    if (s->plan.is_discarded()) s->plan = std::string(plan);
  }

  // Length is tested first, so text over the limit is reported as too long even if the digest was
  // truncated as well.
  if (text.size() > limit) {
    s->text.assign(text.substr(0, limit));
    s->truncated = true;
    if (important) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id,
                  e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, e.Action());
    }
  } else {
    s->text.assign(text);
    if (o_.truncated_digest_marks_text && e.DigestIsTruncated()) {
      s->truncated = true;
      if (important) {
        log::Debugf("Sample text for important query %016x/%s was truncated.", id, e.Action());
      } else {
        log::Debugf("Sample text for query %016x/%s was truncated.", id, e.Action());
      }
    } else {
      log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", id,
                  e.Action(), e.Database(), text.size(), e.Warnings() > 0, !e.Error().empty(),
                  e.Tags().size());
    }
  }

  // The sample has been moved from by the time the message is built, so it uses `id` and the
  // event. A refused sample is lost, not retried.
  if (!out_->Offer(std::move(s))) log::Debugf("unable to send sample for %016x/%s", id, e.Action());
}

}  // namespace nv::analytics::samples
