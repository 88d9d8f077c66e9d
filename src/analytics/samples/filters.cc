/*
 * Decides for each executed statement whether it becomes a sample, by passing a set of result bits
 * through an ordered chain of filters. Early filters mark slow or negligible executions, the
 * probability filter spreads samples over families, and later ones add failures, cap the important
 * samples and drop what is left unsampled. Order matters, because a filter acts on bits set by
 * those before it. The last-seen sketches and budgets carry over from one event to the next.
 */
#include "analytics/samples/filters.h"

#include <chrono>
#include <exception>
#include <limits>
#include <random>
#include <utility>

#include "digest/query_id.h"
#include "log/log.h"

namespace nv::analytics::samples {
namespace {

uint32_t UnixSecond(Time now) {
  return static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

UniformRandom DefaultUniformRandom() {
  uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No random source on this machine: the clock spreads the draws well enough.
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // std::function needs a copyable callable, so the engine sits behind a shared pointer; copies of
  // the returned function draw from one common sequence.
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] {
    // The top 53 bits as a fraction in [0, 1).
    return static_cast<double>((*engine)() >> 11) * 0x1.0p-53;
  };
}

uint64_t MalformedQueryId() {
  static const uint64_t id = digest::QueryId("malformed query");
  return id;
}

Result EligibleFilter::Check(Time, const QueryEvent& e, Result r) {
  std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(Result::kDrop);
  // Does not return yet: a statement without text can still be dropped by its tag below.
  if (e.TextIsEmpty()) r = r.With(Result::kUnimportant);
  for (const Tag& tag : e.Tags()) {
    // As views, so that the lengths are compared before the bytes.
    if (std::string_view(tag.Name) == "nvopts" && std::string_view(tag.Value) == "sampleexplain") {
      return r.With(Result::kDrop);
    }
  }
  return r;
}

Result LongRunningFilter::Check(Time, const QueryEvent& e, Result r) {
  Duration d = e.GetDuration();
  if (std::chrono::duration<double>(d).count() > threshold_) {
    return r.With(Result::kSample | Result::kImportant);
  }
  if (d == Duration::zero() || d == std::chrono::nanoseconds(1000)) {
    return r.With(Result::kUnimportant);
  }
  return r;
}

ProbabilityFilter::ProbabilityFilter(double sample_interval, uint64_t slots, UniformRandom random)
    : sample_interval_(sample_interval),
      sketch_(stats::sketch::lastseen32::NewSketch(slots)),
      random_(random ? std::move(random) : DefaultUniformRandom()) {}

Result ProbabilityFilter::Check(Time now, const QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  const uint32_t second = UnixSecond(now);
  // The stored second is that of the family's last completed pass through this filter, whether or
  // not it ended in a sample.
  const uint32_t last = sketch_.Lookup(id);
  if (last == second) return r;
  // A last sample time ahead of now (the clock stepped back) counts as just sampled, not
  // as a wrapped-around age of many years.
  const double elapsed = last < second ? static_cast<double>(second - last) : 0.0;
  // Leaves before the draw and the update, so negligible executions do not reset the family's
  // elapsed time.
  if (r.Unimportant() && elapsed < sample_interval_) return r;
  const double u = random_();
  // With u in [0, 1) the right side is above 0 and at most 1. At 36 s of a 360 s interval the
  // ratio is 0.1, so u must be about 0.9 or more, a chance of one in ten. From 360 s on, any draw
  // passes; at 0 s none does.
  if (elapsed / sample_interval_ >= 1 - u) {
    if (rate_limit_time_ != second) {
      rate_limit_time_ = second;
      rate_limit_remaining_ = kPerSecond;
    }
    if (rate_limit_remaining_ > 0) {
      rate_limit_remaining_--;
      r = r.With(Result::kSample);
    }
  }
  // Stored even when the draw lost or the second's allowance was spent. A family seen every second
  // therefore has a chance of 1/360 each time, about one sample per interval.
  sketch_.Update(id, second);
  return r;
}

Result ErrorFilter::Check(Time, const QueryEvent& e, Result r) {
  // Comes before the malformed check, so a malformed query that carries an error is kept even
  // without text.
  if (!e.Error().empty() || e.Warnings() > 0) return r.With(Result::kSample | Result::kImportant);
  if (e.QueryID() == malformed_) {
    if (e.TextIsEmpty()) return r.With(Result::kDrop);
    return r.With(Result::kSample | Result::kImportant);
  }
  return r;
}

LimitFilter::LimitFilter(uint32_t max)
    : sampled_(stats::sketch::lastseen32::NewSketch(max)), max_(max) {}

Result LimitFilter::Check(Time now, const QueryEvent& e, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audit = r.Audit();
  uint32_t& budget = audit ? audited_remaining_ : remaining_;
  const uint32_t minute = UnixSecond(now) / 60;
  const uint64_t id = e.QueryID();
  const Result withheld = r.Without(Result::kSample).With(Result::kRateLimited);
  // A fresh minute refills both budgets, whichever kind of result arrives first. The new budget is
  // not tested for zero, which relies on max_ being at least 1, as NewLimitFilter ensures.
  if (last_ != minute) {
    last_ = minute;
    remaining_ = max_;
    audited_remaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for %016x/%s", id, e.Action());
    return withheld;
  }
  if (!audit) {
    // This family already had an important sample this minute.
    if (sampled_.Lookup(id) == last_) return withheld;
    sampled_.Update(id, last_);
  }
  // Reached only by samples that pass, after the family check, so repeats of one noisy family
  // leave the budget to others.
  budget--;
  return r;
}

std::unique_ptr<Filter> NewLimitFilter(int64_t max) {
  if (max <= 0) return std::make_unique<DummyFilter>();
  // Clamps instead of letting the cast wrap: 4294967296 would otherwise become 0.
  const auto cap = static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
  return std::make_unique<LimitFilter>(static_cast<uint32_t>(max < cap ? max : cap));
}

Result DropUnsampledFilter::Check(Time, const QueryEvent&, Result r) {
  return r.Sample() ? r : r.With(Result::kDrop);
}

Result DropNorvaneQueriesFilter::Check(Time, const QueryEvent& e, Result r) {
  return e.Text().find("sampleexplain") != std::string_view::npos ? r.With(Result::kDrop) : r;
}

void FilterChain::Add(std::unique_ptr<Filter> f) {
  if (f && !f->PassThrough()) filters_.push_back(std::move(f));
}

Result FilterChain::Check(Time now, const QueryEvent& e) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, e, r);
    // The bits gathered so far stay in the result, so a dropped event can still carry SAMPLE.
    if (r.Drop()) break;
  }
  return r;
}

std::vector<std::string_view> FilterChain::Names() const {
  std::vector<std::string_view> names;
  names.reserve(filters_.size());
  for (const auto& f : filters_) names.push_back(f->Name());
  return names;
}

FilterChain BuildChain(const ChainOptions& o, UniformRandom random) {
  FilterChain chain;
  chain.Add(std::make_unique<EligibleFilter>());
  if (o.sample_min_family_time > 0) {
    chain.Add(std::make_unique<LongRunningFilter>(o.sample_min_family_time));
  }
  if (o.sample_interval >= 1 && o.max_sample_slots > 0) {
    chain.Add(std::make_unique<ProbabilityFilter>(
        o.sample_interval, static_cast<uint64_t>(o.max_sample_slots), std::move(random)));
  }
  // Errors must be marked before the limit filter, which looks only at important samples. The
  // unsampled are dropped next, so the text search in the last filter runs for remaining samples
  // alone.
  chain.Add(std::make_unique<ErrorFilter>());
  chain.Add(NewLimitFilter(o.sample_rate_limit));
  chain.Add(std::make_unique<DropUnsampledFilter>());
  chain.Add(std::make_unique<DropNorvaneQueriesFilter>());
  return chain;
}

}  // namespace nv::analytics::samples
