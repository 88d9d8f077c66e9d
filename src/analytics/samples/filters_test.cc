/*
 * Exercises each sample filter on its own, then the assembled chain, with fake events and
 * hand-picked times. Most random draws are fixed by an injected source, so a test can say exactly
 * when a family is due and how many draws it took. Filters remember earlier calls, so the order of
 * checks inside a test is part of what it verifies, and tests that need a clean state build a new
 * filter. Expected results are compared as whole bit sets, so a stray bit fails the test too.
 */
#include "analytics/samples/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analytics/samples/result.h"
#include "analytics/samples/testing_event.h"
#include "digest/query_id.h"
#include "log/testing_log.h"

namespace nv::analytics::samples {
namespace {

using std::chrono::seconds;
using testing::FakeEvent;

// Divides by 60 without remainder, giving minute 28333334. Offsets up to 59 s therefore stay in
// one limit-filter minute and 60 s starts the next.
const Time kT0 = Time(seconds(1'700'000'040));  // a whole minute

constexpr uint8_t S = Result::kSample, I = Result::kImportant, D = Result::kDrop,
                  U = Result::kUnimportant, A = Result::kAudit, RL = Result::kRateLimited;

// A random source that returns the given draw and counts how often it was asked.
struct CountingRandom {
  double value = 0;
  int draws = 0;
  // The returned function points back at this object, so the object must outlive the filter and
  // stay in place. Changing value later affects the filter's next draw.
  UniformRandom Source() {
    return [this] {
      draws++;
      return value;
    };
  }
};

TEST(ResultTest, StringAndPredicates) {
  struct Case {
    uint8_t bits;
    std::string text;
  } cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"},
      {0x21, "[DROP|UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},
      {0x08, "[]"},  // AUDIT alone is not printed
      {0x12, "[SAMPLE|RATELIMITED]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x20, "[UNIMPORTANT]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 0x3f row has every bit set, yet UNIMPORTANT is not printed, because IMPORTANT overrides
    // it.
    EXPECT_EQ(Result(c.bits).String(), c.text);
  }
  EXPECT_FALSE(Result(0x24).Unimportant());
  EXPECT_TRUE(Result(0x20).Unimportant());
  // AUDIT counts only together with IMPORTANT: 0x08 alone is no audit result, while 0x0c is.
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_TRUE(Result(0x0c).Audit());
  EXPECT_EQ(Result(S | I).Without(S).With(RL), Result(I | RL));
}

TEST(EligibleFilterTest, DropsWhatCannotBeSampled) {
  struct Case {
    std::string name;
    std::string action;
    bool cursor;
    bool empty_text;
    std::vector<Tag> tags;
    uint8_t want;
  } cases[] = {
      {"query", "query", false, false, {}, 0},
      {"execute", "execute", false, false, {}, 0},
      {"fetch", "fetch", false, false, {}, D},
      {"prepare", "prepare", false, false, {}, D},
      {"cursor op", "execute", true, false, {}, D},
      {"empty text", "query", false, true, {}, U},
      {"own explain", "query", false, false, {{"nvopts", "sampleexplain"}}, D},
      {"other option", "query", false, false, {{"nvopts", "other"}, {"app", "x"}}, 0},
  };
  // One instance serves all rows because this filter keeps no state between checks.
  EligibleFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent e;
    e.action = c.action;
    e.cursor_op = c.cursor;
    e.text_is_empty = c.empty_text;
    e.tags = c.tags;
    EXPECT_EQ(f.Check(kT0, e, Result()), Result(c.want));
  }
}

TEST(LongRunningFilterTest, SlowIsImportantAndNoDurationUnimportant) {
  struct Case {
    Duration d;
    uint8_t want;
  } cases[] = {
      {std::chrono::milliseconds(1500), S | I}, {seconds(1), 0},  // not above the threshold
      {std::chrono::milliseconds(20), 0},       {Duration::zero(), U},
      {std::chrono::nanoseconds(1000), U},      {std::chrono::nanoseconds(999), 0},
      {std::chrono::nanoseconds(1001), 0},
  };
  // The threshold is exclusive, so exactly one second leaves the result unchanged. The rows at 999
  // and 1001 ns show that 1000 ns is matched exactly, not as a range.
  LongRunningFilter f(1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    FakeEvent e;
    e.duration = c.d;
    EXPECT_EQ(f.Check(kT0, e, Result()), Result(c.want));
  }
}

TEST(ProbabilityFilterTest, NewFamiliesAreSampledAtMostFivePerSecond) {
  // A draw of 0 is the strictest case: only a ratio of at least 1 passes. Families never seen
  // before still do, since their elapsed time far exceeds the interval.
  CountingRandom rnd{.value = 0.0};
  ProbabilityFilter f(360, 7500, rnd.Source());
  FakeEvent e;
  std::vector<uint8_t> got;
  for (uint64_t id = 1; id <= 7; id++) {
    e.id = id;
    got.push_back(f.Check(kT0, e, Result()).bits());
  }
  // Families 6 and 7 are due as well, but the five samples allowed for this second are gone.
  EXPECT_EQ(got, (std::vector<uint8_t>{S, S, S, S, S, 0, 0}));
  // The next second has a new allowance: a family never seen before is sampled.
  e.id = 100;
  EXPECT_EQ(f.Check(kT0 + seconds(1), e, Result()), Result(S));
}

TEST(ProbabilityFilterTest, SameSecondIsLeftAloneWithoutADraw) {
  CountingRandom rnd{.value = 0.0};
  ProbabilityFilter f(360, 7500, rnd.Source());
  FakeEvent e;
  EXPECT_EQ(f.Check(kT0, e, Result()), Result(S));
  EXPECT_EQ(rnd.draws, 1);
  // 900 ms later is still the same whole second, so the filter returns before drawing and keeps
  // the IMPORTANT bit it was given.
  EXPECT_EQ(f.Check(kT0 + std::chrono::milliseconds(900), e, Result(I)), Result(I));
  EXPECT_EQ(rnd.draws, 1);
}

TEST(ProbabilityFilterTest, ChanceGrowsWithTheTimeSinceTheFamilyWasLastSeen) {
  // Seen 36 s ago with an interval of 360 s: due when 36/360 >= 1 - u.
  struct Case {
    // The ratio is 0.1. Draws of 0.95 and 0.9 need 0.05 and 0.1, which it meets; 0.89 needs 0.11,
    // which it misses.
    double u;
    uint8_t want;
  } cases[] = {{0.95, S}, {0.9, S}, {0.89, 0}, {0.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    CountingRandom rnd{.value = 0.0};
    ProbabilityFilter f(360, 7500, rnd.Source());
    FakeEvent e;
    // Puts the family into the sketch at kT0; the filter is new in each row, so no row sees
    // another's times.
    f.Check(kT0, e, Result());
    rnd.value = c.u;
    EXPECT_EQ(f.Check(kT0 + seconds(36), e, Result()), Result(c.want));
  }
}

TEST(ProbabilityFilterTest, UnimportantRecentFamilyPassesUntouched) {
  CountingRandom rnd{.value = 0.0};
  ProbabilityFilter f(360, 7500, rnd.Source());
  FakeEvent e;
  f.Check(kT0, e, Result());
  rnd.value = 0.999999;  // any draw would make it due
  // 1000 ns execution (UNIMPORTANT) 10 s after the last sample: no draw, sketch unchanged.
  EXPECT_EQ(f.Check(kT0 + seconds(10), e, Result(U)), Result(U));
  // Still the one draw made at kT0.
  EXPECT_EQ(rnd.draws, 1);
  // The sketch still says kT0: an ordinary execution in that same later second is drawn for.
  EXPECT_EQ(f.Check(kT0 + seconds(10), e, Result()), Result(S));
  EXPECT_EQ(rnd.draws, 2);
  // IMPORTANT overrides UNIMPORTANT: drawn for even when recent.
  EXPECT_EQ(f.Check(kT0 + seconds(11), e, Result(U | I)), Result(U | I | S));
  EXPECT_EQ(rnd.draws, 3);
  // Once the interval has passed, an unimportant execution is drawn for too.
  rnd.value = 0.0;
  // The sketch holds kT0 + 11 s, so exactly 360 s have passed: not below the interval, and a ratio
  // of 1 passes even with a draw of 0.
  EXPECT_EQ(f.Check(kT0 + seconds(11 + 360), e, Result(U)), Result(U | S));
}

TEST(ProbabilityFilterTest, ClockSteppedBackIsNotAnAgeOfManyYears) {
  CountingRandom rnd{.value = 0.0};
  ProbabilityFilter f(360, 7500, rnd.Source());
  FakeEvent e;
  f.Check(kT0, e, Result());
  rnd.value = 0.999999;
  // Unsigned subtraction would make 10 s backwards an age of 4294967286 s and the family surely
  // due. Counted as 0 s, it fails even this near-certain draw.
  EXPECT_EQ(f.Check(kT0 - seconds(10), e, Result()), Result());
  EXPECT_EQ(f.Check(kT0 - seconds(10), e, Result(U)), Result(U));
}

TEST(ProbabilityFilterTest, ContinuousFamilyIsSampledAboutOncePerInterval) {
  // The fixed seed makes the run repeatable, so the bounds below cannot fail by chance.
  std::mt19937_64 engine(42);
  ProbabilityFilter f(360, 7500, [&] { return static_cast<double>(engine() >> 11) * 0x1.0p-53; });
  for (int every : {1, 10}) {
    SCOPED_TRACE(every);
    FakeEvent e;
    // Both spacings share one filter and start at kT0, so each needs its own family to begin
    // unseen.
    e.id = 1000 + static_cast<uint64_t>(every);
    const int hours = 100;
    int samples = 0;
    for (int s = 0; s < hours * 3600; s += every) {
      // Several executions per second; only the first of a second counts.
      for (int k = 0; k < 3; k++) {
        // The second and third calls find the current second already stored and return without a
        // sample.
        if (f.Check(kT0 + seconds(s), e, Result()).Sample()) samples++;
      }
    }
    // One every 360 s on average: 1000 in 100 hours.
    EXPECT_GT(samples, 900);
    EXPECT_LT(samples, 1100);
  }
}

TEST(ProbabilityFilterTest, DefaultRandomDrawsFromZeroToOne) {
  UniformRandom r = DefaultUniformRandom();
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; i++) {
    double u = r();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  // The seed differs from run to run here, but the chance that 10000 uniform draws all miss the
  // lowest or highest hundredth is negligible.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

TEST(ErrorFilterTest, ErrorsWarningsAndMalformedQueries) {
  const uint64_t malformed = digest::QueryId("malformed query");
  // The filter and the events must agree on this id, or malformed queries would go unrecognised.
  EXPECT_EQ(MalformedQueryId(), malformed);
  struct Case {
    std::string name;
    std::string error;
    uint32_t warnings;
    uint64_t id;
    bool empty_text;
    uint8_t want;
  } cases[] = {
      {"plain", "", 0, 7, false, 0},
      {"error", "1064", 0, 7, false, S | I},
      {"warning", "", 2, 7, false, S | I},
      {"malformed", "", 0, malformed, false, S | I},
      {"malformed without text", "", 0, malformed, true, D},
      {"malformed with error and no text", "1064", 0, malformed, true, S | I},
  };
  // The last two rows differ only in the error code: without it the textless malformed query is
  // dropped, with it the query is sampled.
  ErrorFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent e;
    e.error = c.error;
    e.warnings = c.warnings;
    e.id = c.id;
    e.text_is_empty = c.empty_text;
    EXPECT_EQ(f.Check(kT0, e, Result()), Result(c.want));
  }
}

// Captures log output for each test and reuses one event, changing only its family id. Results
// default to SAMPLE and IMPORTANT, the combination the limit filter acts on.
struct LimitFilterTest : ::testing::Test {
  log::CapturedLog log;
  FakeEvent e;
  Result Check(LimitFilter& f, uint64_t id, Time now, uint8_t bits = S | I) {
    e.id = id;
    return f.Check(now, e, Result(bits));
  }
};

TEST_F(LimitFilterTest, OneImportantSamplePerFamilyPerMinute) {
  LimitFilter f(120);
  EXPECT_EQ(Check(f, 1, kT0), Result(S | I));
  EXPECT_EQ(Check(f, 1, kT0 + seconds(1)), Result(I | RL));
  EXPECT_EQ(Check(f, 2, kT0 + seconds(2)), Result(S | I));
  EXPECT_EQ(Check(f, 1, kT0 + seconds(59)), Result(I | RL));
  // Sixty seconds on is a new minute number, so the stored minute no longer matches and the family
  // may be sampled again.
  EXPECT_EQ(Check(f, 1, kT0 + seconds(60)), Result(S | I));
  // Results that are not both SAMPLE and IMPORTANT are not its business.
  EXPECT_EQ(Check(f, 1, kT0 + seconds(61), I), Result(I));
  EXPECT_EQ(Check(f, 1, kT0 + seconds(61), S), Result(S));
  // Withholding a family's repeat is silent; a debug line appears only when the minute's budget is
  // spent.
  EXPECT_EQ(log.Count("rate limiting"), 0);
}

TEST_F(LimitFilterTest, OverallBudgetPerMinute) {
  LimitFilter f(3);
  std::vector<uint8_t> got;
  for (uint64_t id = 1; id <= 5; id++) got.push_back(Check(f, id, kT0 + seconds(id)).bits());
  // All five fall in one minute. The first three take the budget of 3, and the last two are new
  // families that meet a budget of 0.
  EXPECT_EQ(got, (std::vector<uint8_t>{S | I, S | I, S | I, I | RL, I | RL}));
  // The family id is logged as 16 hex digits, followed by the event's action.
  EXPECT_EQ(testing::CountLines(log, "DEBUG", "rate limiting sample for 0000000000000004/query"),
            1);
  EXPECT_EQ(testing::CountLines(log, "DEBUG", "rate limiting sample for 0000000000000005/query"),
            1);
  // The next minute refills the budget.
  EXPECT_EQ(Check(f, 4, kT0 + seconds(60)), Result(S | I));
}

TEST_F(LimitFilterTest, WithheldRepeatsDoNotUseUpTheBudget) {
  // One noisy failing family must not starve the others.
  LimitFilter f(3);
  // The first check takes one of the three; the other nine are withheld as repeats, leaving two
  // for families 2 and 3.
  for (int i = 0; i < 10; i++) Check(f, 1, kT0 + seconds(i));
  EXPECT_EQ(Check(f, 2, kT0 + seconds(20)), Result(S | I));
  EXPECT_EQ(Check(f, 3, kT0 + seconds(21)), Result(S | I));
  EXPECT_EQ(Check(f, 4, kT0 + seconds(22)), Result(I | RL));
  EXPECT_EQ(Check(f, 5, kT0 + seconds(23)), Result(I | RL));  // stays at 0, no wrap-around
}

TEST_F(LimitFilterTest, AuditHasItsOwnBudgetAndNoFamilyLimit) {
  LimitFilter f(2);
  EXPECT_EQ(Check(f, 1, kT0), Result(S | I));
  EXPECT_EQ(Check(f, 2, kT0), Result(S | I));
  EXPECT_EQ(Check(f, 3, kT0), Result(I | RL));
  // Family 1 already had its sample this minute and the ordinary budget is spent, yet audit
  // results pass because they use neither.
  EXPECT_EQ(Check(f, 1, kT0, S | I | A), Result(S | I | A));
  EXPECT_EQ(Check(f, 1, kT0, S | I | A), Result(S | I | A));
  // The third audit result meets an audit budget of 0. AUDIT stays set, so the result still shows
  // which budget withheld it.
  EXPECT_EQ(Check(f, 1, kT0, S | I | A), Result(I | A | RL));
}

TEST(LimitFilterNewTest, NoLimitIsAPassThrough) {
  // Zero and negative limits mean no limit, not no samples.
  EXPECT_TRUE(NewLimitFilter(0)->PassThrough());
  EXPECT_TRUE(NewLimitFilter(-5)->PassThrough());
  EXPECT_FALSE(NewLimitFilter(1)->PassThrough());
}

TEST(FilterChainTest, BuildLeavesOutFiltersWhoseConditionFails) {
  const std::vector<std::string_view> all = {
      "EligibleFilter", "LongRunningFilter",   "ProbabilityFilter",       "ErrorFilter",
      "LimitFilter",    "DropUnsampledFilter", "DropNorvaneQueriesFilter"};
  // Derives an expected list from the full one, so each row also checks that the remaining filters
  // keep their order.
  auto without = [&](std::string_view name) {
    auto v = all;
    std::erase(v, name);
    return v;
  };
  struct Case {
    std::string name;
    ChainOptions o;
    std::vector<std::string_view> want;
  } cases[] = {
      {"defaults", {}, all},
      {"no min family time", {.sample_min_family_time = 0}, without("LongRunningFilter")},
      {"interval below 1", {.sample_interval = 0.5}, without("ProbabilityFilter")},
      {"interval exactly 1", {.sample_interval = 1}, all},
      {"no sample slots", {.max_sample_slots = 0}, without("ProbabilityFilter")},
      {"no rate limit", {.sample_rate_limit = 0}, without("LimitFilter")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The draw function is never called here, since only the names are read and nothing is checked
    // against an event.
    EXPECT_EQ(BuildChain(c.o, [] { return 0.0; }).Names(), c.want);
  }
}

TEST(FilterChainTest, EndToEndDecisions) {
  const uint64_t malformed = digest::QueryId("malformed query");
  // The expected bits also show where the chain stopped. The statement recognised by its text was
  // sampled first and dropped by the last filter, hence SAMPLE with DROP. The textless malformed
  // query gains UNIMPORTANT, then SAMPLE as a new family, then DROP from the error filter.
  struct Case {
    std::string name;
    std::function<void(FakeEvent&)> set;
    uint8_t want;
  } cases[] = {
      {"first execution", [](FakeEvent&) {}, S},
      {"fetch", [](FakeEvent& e) { e.action = "fetch"; }, D},
      {"explain tag",
       [](FakeEvent& e) {
         e.tags = {{"nvopts", "sampleexplain"}};
       },
       D},
      {"own statement text", [](FakeEvent& e) { e.text = "select /* sampleexplain */ 1"; }, S | D},
      {"slow", [](FakeEvent& e) { e.duration = seconds(3); }, S | I},
      {"malformed without text",
       [&](FakeEvent& e) {
         e.id = malformed;
         e.text_is_empty = true;
       },
       U | S | D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain per row makes each event a first sighting; with a shared one, later rows would
    // be the same second and not be drawn for.
    FilterChain chain = BuildChain({}, [] { return 0.0; });
    FakeEvent e;
    c.set(e);
    EXPECT_EQ(chain.Check(kT0, e), Result(c.want)) << chain.Check(kT0, e).String();
  }
}

TEST(FilterChainTest, SlowOrFailingAfterASampleIsSampledOncePerMinute) {
  FilterChain chain = BuildChain({}, [] { return 0.0; });
  FakeEvent e;
  // Sampled by probability alone, so it is not IMPORTANT and does not use the family's important
  // sample for this minute.
  EXPECT_EQ(chain.Check(kT0, e), Result(S));  // first execution
  // Same second, ordinary: not sampled.
  EXPECT_EQ(chain.Check(kT0, e), Result(D));
  e.error = "1205";
  // One second gives a ratio of 1/360, too little for a draw of 0, so this sample comes from the
  // error alone.
  EXPECT_EQ(chain.Check(kT0 + seconds(1), e), Result(S | I));
  // The limit filter takes SAMPLE away, and the filter for unsampled results then adds DROP.
  EXPECT_EQ(chain.Check(kT0 + seconds(2), e), Result(I | RL | D));
  e.error.clear();
  e.duration = seconds(2);
  // Now slow instead of failing, but the minute's one important sample per family covers both
  // reasons.
  EXPECT_EQ(chain.Check(kT0 + seconds(3), e), Result(I | RL | D));
  // Only 57 s since the last draw, so probability does not help; the new minute lets the slow
  // execution through.
  EXPECT_EQ(chain.Check(kT0 + seconds(60), e), Result(S | I));
}

TEST(FilterChainTest, OneThousandNanosecondsAfterARecentSampleIsNotSampled) {
  CountingRandom rnd{.value = 0.0};
  FilterChain chain = BuildChain({}, rnd.Source());
  FakeEvent e;
  EXPECT_EQ(chain.Check(kT0, e), Result(S));
  rnd.value = 0.999999;
  e.duration = std::chrono::nanoseconds(1000);
  // The long-running filter marks the execution UNIMPORTANT, and 5 s is below the 360 s interval,
  // so the near-certain draw is never made and the event ends unsampled.
  EXPECT_EQ(chain.Check(kT0 + seconds(5), e), Result(U | D));
  EXPECT_EQ(rnd.draws, 1);
}

}  // namespace
}  // namespace nv::analytics::samples
