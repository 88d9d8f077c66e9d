/*
 * Drives FamilyStatistics through its public calls and compares what comes out: the points of each
 * sample, the query tags offered to the sink, the log lines and the inspection counters. The
 * fixture owns a recording sink, the object under test and a hand-moved clock; a test calls Make
 * first, then Add for its events, then Tick to end an interval and get its points by name. Make
 * has to come first because Add and Tick use the object it creates. The tagging switch is
 * process-wide state shared between tests, so the fixture sets it back around each one.
 */
#include "analytics/stats/family_stats.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/options/options.h"
#include "core/testing/memory.h"
#include "log/testing_log.h"
#include "stats/quantile.h"

namespace nv::analytics::stats {
namespace {

using namespace std::chrono_literals;
using telemetry::kTypeCount;
using telemetry::kTypeGauge;
using telemetry::kTypeTotal;
using testing::HasSubstr;

// 1,800,000,000 / 90 is exactly 20,000,000, so ticks at multiples of 90 s after it fall on bucket
// starts. The tag-rate tests rely on that.
const Time kStart = Time(std::chrono::seconds(1'800'000'000));  // a whole 90 s bucket

// The defaults describe one ordinary execution: a 2 ms select on "shop" with id 0x1234, no error,
// no user, no origin and no comment tags. A test sets just the fields it is about. The views
// returned point into the event, so it has to outlive their use.
struct FakeEvent : QueryEvent {
  std::string action = "query";
  uint64_t affected = 0;
  bool bad_index = false;
  std::string db = "shop";
  bool truncated = false;
  Duration duration = 2ms;
  std::string error;
  uint64_t examined = 0;
  bool blacklisted = false;
  bool cursor = false;
  Duration lock = 0ns;
  bool no_index = false;
  std::string origin;
  uint64_t id = 0x1234;
  uint64_t sent = 0;
  bool slow = false;
  std::vector<Tag> tags;
  std::string user;
  std::string verb = "select";
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return db; }
  std::string_view Digest() const override { return "select ?"; }
  bool DigestIsTruncated() const override { return truncated; }
  Duration GetDuration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return no_index; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  std::span<const Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return false; }
  Time Timestamp() const override { return kStart; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// Copies key and value into strings of its own, because the views need not outlive the call. Order
// and repeats are kept, so tests can check both.
struct RecordingSink : QueryTagSink {
  void Offer(uint64_t query, std::string_view key, std::string_view value) override {
    tags.push_back({query, std::string(key), std::string(value)});
  }
  std::vector<QueryTag> tags;
};

using Points = std::map<std::string, std::pair<double, uint8_t>>;

// An ordered map of name to value and type lets a test compare a whole sample with one ==, which
// also catches points that should not be there.
Points PointsOf(const telemetry::Sample& s) {
  Points p;
  for (const auto& [name, sp] : s.points) p[name] = {sp.value, sp.type};
  return p;
}

// The points every sample carries: bands (all zero unless given) and the running totals.
Points Fixed(uint64_t events, uint64_t truncated = 0, std::map<size_t, double> bands = {}) {
  Points p;
  // `bands` is taken by value because operator[] inserts a zero for a band not given. With {{3,
  // 1}} band 3 expects 1 and the other twelve expect 0.
  for (size_t i = 0; i < kBands.size(); i++) p[BandName(i)] = {bands[i], kTypeCount};
  // Typed as totals, unlike the counts: both go on from interval to interval, so a tick without
  // new events still expects the old value.
  p["agents.nv_vitess_metrics.queries.tput"] = {static_cast<double>(events), kTypeTotal};
  p["host.totals.queries.digest_truncated.tput"] = {static_cast<double>(truncated), kTypeTotal};
  return p;
}

class FamilyStatsTest : public testing::Test {
 protected:
  // The constructor can switch tagging off but not on again, so without this a test that disables
  // tagging would leave later tests without tags.
  void SetUp() override { SetTaggingDisabled(false); }
  void TearDown() override { SetTaggingDisabled(false); }

  // Starts from empty statistics by replacing the previous object, so references and detector
  // pointers taken from that one become invalid. The sink's record and now_ are kept; a test that
  // loops over cases clears the record itself. Host id 77 is forced because Tick checks for it,
  // and the null client means no high-tag-rate events.
  FamilyStatistics& Make(Options o = {}, HighTagRateCallback cb = nullptr) {
    o.host_id = 77;
    stats_ =
        std::make_unique<FamilyStatistics>(std::move(o), &sink_, std::move(cb), nullptr, kStart);
    return *stats_;
  }
  // Adds the event at a time far enough from the previous one to be quantile-sampled.
  void Add(const FakeEvent& e) {
    // 1 ms is about three times the 333,333 ns spacing. The clock moves before the call because
    // the start time counts as the last quantile insert: a first event at kStart itself would be 0
    // ns after it and would not be sampled.
    now_ += 1ms;
    stats_->Add(e, now_);
  }
  // The points of the interval at kStart + seconds (empty when nothing was sent).
  Points Tick(int64_t seconds) {
    // `seconds` is not tied to now_, so a test can end an interval minutes later although its
    // events lie a few milliseconds after kStart.
    telemetry::Sample s;
    if (!stats_->Interval(kStart + std::chrono::seconds(seconds), &s)) return {};
    EXPECT_EQ(s.host, 77u);
    EXPECT_EQ(s.timestamp, static_cast<Ts>(1'800'000'000 + seconds));
    return PointsOf(s);
  }

  log::CapturedLog log_;
  RecordingSink sink_;
  std::unique_ptr<FamilyStatistics> stats_;
  Time now_ = kStart;
};

TEST_F(FamilyStatsTest, BandNames) {
  const char* want[] = {
      "band_0000000us_0000100us", "band_0000100us_0000500us", "band_0000500us_0001000us",
      "band_0001000us_0005000us", "band_0005000us_0010000us", "band_0010000us_0020000us",
      "band_0020000us_0040000us", "band_0040000us_0080000us", "band_0080000us_0160000us",
      "band_0160000us_0320000us", "band_0320000us_0640000us", "band_0640000us_1000000us",
      "band_1000000us_inf"};
  // Must hold before the loop, which indexes want with the same i.
  ASSERT_EQ(kBands.size(), 13u);
  for (size_t i = 0; i < kBands.size(); i++) {
    EXPECT_EQ(BandName(i), std::string("host.totals.queries.latency.") + want[i] + ".count");
  }
  struct Case {
    Duration d;
    int band;
  };
  // The pairs sit on both sides of a bound: an upper bound belongs to its own band, so 100 us is
  // in band 0 and 100,001 ns in band 1, and 1 s is in band 11 and one nanosecond more in band 12.
  // At 1 us or less, negative durations included, there is no band.
  const Case cases[] = {{0ns, -1},     {1us, -1},          {1001ns, 0}, {100us, 0},
                        {100001ns, 1}, {1ms, 2},           {20ms, 5},   {999ms, 11},
                        {1s, 11},      {1000000001ns, 12}, {2s, 12},    {-5s, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(BandOf(c.d), c.band);
  }
}

// One event with everything, as the aggregator sees it.
TEST_F(FamilyStatsTest, MetricNamesAndTypes) {
  // The row and warning counters get different values, so mixing two of them up shows in the
  // comparison.
  Make();
  FakeEvent e;
  e.id = 0xab;
  e.action = "execute";
  e.duration = 2500us;
  // 1,500 ns is expected as 1 below: the lock time is sent in whole microseconds.
  e.lock = 1500ns;
  e.affected = 3;
  e.examined = 40;
  e.sent = 5;
  e.warnings = 2;
  e.slow = e.bad_index = e.no_index = true;
  e.error = "1062";
  e.db = "Shop";
  e.user = "app";
  e.origin = "10.1.2.3:5000";
  e.verb = "update";
  e.tags = {{"app", "web"}};
  Add(e);
  // 2.5 ms lies between 1 ms and 5 ms, which is band 3.
  Points want = Fixed(1, 0, {{3, 1}});
  // Adds the points expected under one prefix. The family, the totals and each dimension carry the
  // same set, and host_type adds the two error variants that just the family and the totals have.
  // With a single sampled event the p99 is that event's own duration, 2,500 us.
  auto family = [&](const std::string& p, bool host_type) {
    want[p + ".tput"] = {1, kTypeCount};
    want[p + ".lock_time_us"] = {1, kTypeCount};
    want[p + ".time_us"] = {2500, kTypeCount};
    want[p + ".p99_latency_us"] = {2500, kTypeCount};
    want[p + ".warnings.tput"] = {2, kTypeCount};
    want[p + ".affected_rows.tput"] = {3, kTypeCount};
    want[p + ".rows_examined.tput"] = {40, kTypeCount};
    want[p + ".rows_sent.tput"] = {5, kTypeCount};
    want[p + ".no_index.tput"] = {1, kTypeCount};
    want[p + ".no_good_index.tput"] = {1, kTypeCount};
    want[p + ".slow.tput"] = {1, kTypeCount};
    want[p + ".errors.tput"] = {1, kTypeCount};
    want[p + ".errors.1062.tput"] = {1, kTypeCount};
    if (host_type) {
      want[p + ".errors.vitess.tput"] = {1, kTypeCount};
      want[p + ".errors.vitess.1062.tput"] = {1, kTypeCount};
    }
  };
  // The family name is built from the first letter of the action, "e" for "execute", and the id as
  // 16 hex digits.
  family("host.queries.e.00000000000000ab", true);
  family("host.totals.queries", true);
  family("host.dbs.shop", false);
  family("host.users.app", false);
  family("host.verbs.update", false);
  // The port is dropped and the dots become underscores, so they can't split the metric name.
  family("host.callers.10_1_2_3", false);
  family("host.queries.tagged.app.web", false);
  family("host.totals.queries.tagged", false);
  want["agents.nv_vitess_metrics.tags.avg_tput"] = {0, kTypeGauge};
  want["agents.nv_vitess_metrics.tags.per_tag_totals"] = {1, kTypeGauge};
  EXPECT_EQ(Tick(1), want);
  // The order is part of the check: database, user and origin first, then the comment tags. The
  // verb has statistics but gives no query tag.
  EXPECT_EQ(sink_.tags, (std::vector<QueryTag>{{0xab, "db", "shop"},
                                               {0xab, "user", "app"},
                                               {0xab, "origin", "10_1_2_3"},
                                               {0xab, "app", "web"}}));
}

// Each case changes one default event, adds it `repeat` times to new statistics and looks at a
// single interval. Points in neither list are not checked, so a case names just what it is about,
// while the query tags must match in full.
TEST_F(FamilyStatsTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(FakeEvent&)> change;
    int repeat;
    Points present;                   // points that must be there with these values
    std::vector<std::string> absent;  // points that must not be there
    std::vector<QueryTag> tags;
  };
  // The family of the default event: "q" from "query" and id 0x1234. A case that changes the
  // action has to spell out its own family name.
  const std::string f = "host.queries.q.0000000000001234";
  const Case cases[] = {
      {"zero duration adds rows, warnings and errors only",
       [](FakeEvent& e) {
         // Without a duration the event is no execution, so count, time and latency are missing.
         // Its family and database entries are still sent because they hold rows, and the db tag
         // is offered as usual.
         e.duration = 0ns;
         e.affected = 5;
         e.warnings = 2;
         e.error = "1105";
       },
       1,
       {{f + ".affected_rows.tput", {5, kTypeCount}},
        {f + ".warnings.tput", {2, kTypeCount}},
        {f + ".errors.tput", {1, kTypeCount}},
        {f + ".errors.1105.tput", {1, kTypeCount}},
        {"host.dbs.shop.affected_rows.tput", {5, kTypeCount}}},
       // The totals are sent only with executions.
       {f + ".tput", f + ".time_us", f + ".p99_latency_us", "host.totals.queries.tput",
        "host.totals.queries.affected_rows.tput"},
       {{0x1234, "db", "shop"}}},
      {"a database that cleans to nothing is unknown_database without a tag",
       [](FakeEvent& e) { e.db = " ...\t"; },
       1,
       {{"host.dbs.unknown_database.tput", {1, kTypeCount}}},
       {},
       {}},
      {"empty database",
       [](FakeEvent& e) { e.db = ""; },
       1,
       {{"host.dbs.unknown_database.tput", {1, kTypeCount}}},
       {},
       {}},
      {"database numbers digested in the name, not in the tag",
       [](FakeEvent& e) { e.db = " Shop_2024 "; },
       1,
       {{"host.dbs.shop_?.tput", {1, kTypeCount}}},
       {"host.dbs.shop_2024.tput"},
       {{0x1234, "db", "shop_2024"}}},
      {"an error code three times, with the host-type variants on family and totals",
       [](FakeEvent& e) { e.error = "1062"; },
       3,
       {{f + ".errors.tput", {3, kTypeCount}},
        {f + ".errors.1062.tput", {3, kTypeCount}},
        {f + ".errors.vitess.tput", {3, kTypeCount}},
        {f + ".errors.vitess.1062.tput", {3, kTypeCount}},
        {"host.totals.queries.errors.vitess.1062.tput", {3, kTypeCount}},
        {"host.dbs.shop.errors.1062.tput", {3, kTypeCount}}},
       {"host.dbs.shop.errors.vitess.tput", "host.dbs.shop.errors.vitess.1062.tput",
        "host.verbs.select.errors.vitess.tput"},
       {{0x1234, "db", "shop"}, {0x1234, "db", "shop"}, {0x1234, "db", "shop"}}},
      {"an error that cleans to nothing is no error",
       [](FakeEvent& e) { e.error = "--"; },
       1,
       {{f + ".tput", {1, kTypeCount}}},
       {f + ".errors.tput"},
       {{0x1234, "db", "shop"}}},
      {"nvopts=sampleexplain: no tag statistics, no query tags, no warnings, flags or errors",
       [](FakeEvent& e) {
         // The marking tag comes second on purpose: app=web before it must be left out as well, so
         // the mark has to be known before tags are counted or offered. The execution and its sent
         // rows still count.
         e.tags = {{"app", "web"}, {"nvopts", "sampleexplain"}};
         e.warnings = 4;
         e.slow = e.no_index = e.bad_index = true;
         e.error = "1062";
         e.sent = 7;
       },
       1,
       {{f + ".tput", {1, kTypeCount}}, {f + ".rows_sent.tput", {7, kTypeCount}}},
       {f + ".warnings.tput", f + ".slow.tput", f + ".no_index.tput", f + ".no_good_index.tput",
        f + ".errors.tput", "host.queries.tagged.app.web.tput",
        "agents.nv_vitess_metrics.tags.per_tag_totals"},
       {}},
      {"cursor operations are not executions",
       [](FakeEvent& e) {
         // The duration stays at 2 ms, so it is the cursor flag alone that keeps the event out of
         // the execution count. Its rows are still added.
         e.cursor = true;
         e.sent = 2;
       },
       1,
       {{f + ".rows_sent.tput", {2, kTypeCount}}},
       {f + ".tput"},
       {{0x1234, "db", "shop"}}},
      {"action c always counts",
       [](FakeEvent& e) {
         // Both a cursor operation and a zero duration, either of which would stop another action
         // from counting. The point time_us must then be present with value 0, not missing.
         e.action = "close";
         e.cursor = true;
         e.duration = 0ns;
       },
       1,
       {{"host.queries.c.0000000000001234.tput", {1, kTypeCount}},
        {"host.queries.c.0000000000001234.time_us", {0, kTypeCount}}},
       {},
       {{0x1234, "db", "shop"}}},
      {"user, origin and verb cleaning",
       [](FakeEvent& e) {
         // Trimming gives "unknown_user", which has statistics but no query tag. The origin loses
         // its quotes, brackets and port, and the two colons of fe80::1 become a single
         // underscore.
         e.user = " unknown_user ";
         e.origin = "'[fe80::1]:3306'";
         e.verb = "SELECT";
       },
       1,
       {{"host.users.unknown_user.tput", {1, kTypeCount}},
        {"host.callers.fe80_1.tput", {1, kTypeCount}},
        {"host.verbs.select.tput", {1, kTypeCount}}},
       {},
       {{0x1234, "db", "shop"}, {0x1234, "origin", "fe80_1"}}},
      {"user and origin that clean to nothing",
       [](FakeEvent& e) {
         // None of the three texts leaves a name. The entry "host.verbs..tput" checks that no
         // point with an empty middle part is made from the verb.
         e.user = " \t";
         e.origin = "':1'";
         e.verb = "..";
       },
       1,
       {{f + ".tput", {1, kTypeCount}}},
       {"host.verbs..tput"},
       {{0x1234, "db", "shop"}}},
      {"tags that clean to nothing are skipped; a repeated tag counts once",
       [](FakeEvent& e) {
         // The first tag has no value left after cleaning. The other two both clean to app=web, so
         // the event joins that entry once, gives 1 and not 2, and offers the tag once.
         e.tags = {{"app", "--"}, {"App", "Web"}, {"app", "web"}};
       },
       1,
       {{"host.queries.tagged.app.web.tput", {1, kTypeCount}},
        {"host.totals.queries.tagged.tput", {1, kTypeCount}}},
       {},
       {{0x1234, "db", "shop"}, {0x1234, "app", "web"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Make keeps the sink, so the tags of the previous case have to go first.
    sink_.tags.clear();
    Make();
    FakeEvent e;
    c.change(e);
    for (int i = 0; i < c.repeat; i++) Add(e);
    const Points got = Tick(1);
    for (const auto& [name, v] : c.present) {
      SCOPED_TRACE(name);
      // Stops before at(), which would throw for a missing name. A failure here ends the whole
      // test, so later cases don't run.
      ASSERT_TRUE(got.count(name));
      EXPECT_EQ(got.at(name), v);
    }
    for (const auto& name : c.absent) EXPECT_FALSE(got.count(name)) << name;
    EXPECT_EQ(sink_.tags, c.tags);
  }
}

TEST_F(FamilyStatsTest, IgnoredEventsChangeNothing) {
  // The action must begin with a known lower-case letter: "query" counts, while "Query", "xecute"
  // and the empty text do not. The last change keeps a valid action and sets the blacklist flag.
  const std::function<void(FakeEvent&)> changes[] = {
      [](FakeEvent& e) { e.action = "xecute"; },
      [](FakeEvent& e) { e.action = ""; },
      [](FakeEvent& e) { e.action = "Query"; },
      [](FakeEvent& e) { e.blacklisted = true; },
  };
  for (const auto& change : changes) {
    Make();
    FakeEvent e;
    e.tags = {{"app", "web"}};
    change(e);
    Add(e);
    // Such an event doesn't even enter the running total. As no family exists afterwards and this
    // is no dry run, the interval sends nothing.
    EXPECT_EQ(stats_->events(), 0u);
    EXPECT_EQ(stats_->families(), 0u);
    EXPECT_TRUE(Tick(1).empty());
    EXPECT_TRUE(sink_.tags.empty());
  }
}

TEST_F(FamilyStatsTest, HistogramBands) {
  Make();
  FakeEvent e;
  // Four executions but three histogram entries: 1 us is below the first band, 100 us falls twice
  // in band 0 and 2 s in the open-ended band 12.
  for (Duration d : {Duration(1us), Duration(100us), Duration(100us), Duration(2s)}) {
    e.duration = d;
    Add(e);
  }
  const Points got = Tick(1);
  for (size_t i = 0; i < kBands.size(); i++) {
    const double want = i == 0 ? 2 : i == 12 ? 1 : 0;
    EXPECT_EQ(got.at(BandName(i)).first, want) << BandName(i);
  }
  EXPECT_EQ(got.at("host.totals.queries.tput").first, 4);  // 1 us still counts
  // The bands start again at zero.
  EXPECT_EQ(Tick(2).at(BandName(0)).first, 0);
}

TEST_F(FamilyStatsTest, FamilySeenOnceLivesUntilTheMinuteCleanup) {
  Make();
  FakeEvent e;
  e.truncated = true;
  Add(e);
  const std::string f = "host.queries.q.0000000000001234";
  Points first = Tick(1);
  EXPECT_EQ(first.at(f + ".tput"), std::make_pair(1.0, kTypeCount));
  EXPECT_EQ(first.at("host.totals.queries.digest_truncated.tput"), std::make_pair(1.0, kTypeTotal));
  // The next tick still sends (the family is known) but nothing of it.
  EXPECT_EQ(Tick(2), Fixed(1, 1));
  // The tick before it reset the counters and no event followed, so the family and its dimension
  // entries have no executions and are dropped.
  stats_->MinuteCleanup(kStart + 60s);
  EXPECT_EQ(log_.Count("minute ticker"), 1);
  EXPECT_EQ(stats_->families(), 0u);
  EXPECT_TRUE(Tick(61).empty());
  // Seen again after the clean-up: every dimension is rebuilt.
  Add(e);
  Points again = Tick(62);
  EXPECT_EQ(again.at(f + ".tput").first, 1);
  EXPECT_EQ(again.at("host.dbs.shop.tput").first, 1);
  EXPECT_EQ(again.at("host.verbs.select.tput").first, 1);
  // The running total survives the clean-up: one event before it and one after.
  EXPECT_EQ(again.at("agents.nv_vitess_metrics.queries.tput").first, 2);
}

TEST_F(FamilyStatsTest, CleanupKeepsActiveEntries) {
  Make();
  FakeEvent a, b;
  b.id = 99;
  b.db = "other";
  Add(a);
  Add(b);
  // Resets both counters, so the clean-up below judges by what runs after this point.
  Tick(1);
  Add(a);  // only a runs in the next minute
  stats_->MinuteCleanup(kStart + 60s);
  EXPECT_EQ(stats_->families(), 1u);
  const Points got = Tick(61);
  // The clean-up leaves the counters of a kept entry alone: the execution added before it is still
  // there to be sent.
  EXPECT_EQ(got.at("host.queries.q.0000000000001234.tput").first, 1);
  EXPECT_EQ(got.at("host.dbs.shop.tput").first, 1);
  EXPECT_FALSE(got.count("host.dbs.other.tput"));
}

TEST_F(FamilyStatsTest, DryRunSendsWithoutFamilies) {
  Options o;
  o.dry_run = true;
  Make(o);
  // The comparison is exact: the bands and the two running totals, all zero, and nothing else.
  EXPECT_EQ(Tick(1), Fixed(0));
}

TEST_F(FamilyStatsTest, DisabledDimensions) {
  Options o;
  o.disable_db_metrics = o.disable_user_metrics = o.disable_caller_metrics = true;
  o.digest_metrics = false;
  Make(o);
  // Database, user and origin all have usable texts here, so it is the options that remove their
  // metrics. The event has no comment tags, so the empty sink shows that a disabled dimension
  // gives no query tag either.
  FakeEvent e;
  e.user = "app";
  e.origin = "host1";
  Add(e);
  const Points got = Tick(1);
  for (const auto& [name, v] : got) {
    EXPECT_THAT(name, testing::Not(HasSubstr("host.dbs.")));
    EXPECT_THAT(name, testing::Not(HasSubstr("host.users.")));
    EXPECT_THAT(name, testing::Not(HasSubstr("host.callers.")));
  }
  EXPECT_TRUE(sink_.tags.empty());
}

TEST_F(FamilyStatsTest, TaggingDisabledProducesNoTagsOrTagStatistics) {
  Options o;
  o.disable_tagging = true;
  Make(o);
  // The option acts through the constructor on the process-wide switch, and no detector is
  // created. User metrics don't depend on tagging and go on.
  EXPECT_TRUE(TaggingDisabled());
  EXPECT_EQ(stats_->detector(), nullptr);
  FakeEvent e;
  e.user = "app";
  e.tags = {{"app", "web"}};
  Add(e);
  const Points got = Tick(1);
  EXPECT_EQ(got.at("host.users.app.tput").first, 1);
  EXPECT_FALSE(got.count("host.queries.tagged.app.web.tput"));
  EXPECT_FALSE(got.count("agents.nv_vitess_metrics.tags.per_tag_totals"));
  EXPECT_TRUE(sink_.tags.empty());
}

TEST_F(FamilyStatsTest, QuantileSamplingSpacingAndP99) {
  Make();
  FakeEvent e;
  // 100 events a millisecond apart with durations 1..100 ms; each is sampled.
  for (int i = 1; i <= 100; i++) {
    e.duration = std::chrono::milliseconds(i);
    Add(e);
  }
  // Events closer than 333,333 ns to the last sampled one are counted but not sampled.
  e.duration = 10s;
  // Calls the object directly, since the fixture's Add would move the clock by 1 ms and so get the
  // event sampled. Both 10 s events must raise the execution count to 102 and leave the p99 at 99
  // ms.
  stats_->Add(e, now_ + 333'332ns);
  stats_->Add(e, now_ + 1ns);
  Points got = Tick(1);
  EXPECT_EQ(got.at("host.queries.q.0000000000001234.p99_latency_us").first, 99000);
  EXPECT_EQ(got.at("host.totals.queries.p99_latency_us").first, 99000);
  EXPECT_EQ(got.at("host.totals.queries.tput").first, 102);
  // Zero-duration events are never sampled.
  e.duration = 0ns;
  // The fixture's Add keeps the spacing, so a missing sample can't be put down to the time since
  // the last one.
  Add(e);
  EXPECT_FALSE(Tick(2).count("host.totals.queries.p99_latency_us"));
}

// Beyond one 500-sample buffer the answer is what one stream fed the same values gives.
TEST_F(FamilyStatsTest, P99MatchesAStreamOfItsOwn) {
  Make();
  std::mt19937_64 rng(7);
  FakeEvent a, b;
  b.id = 2;
  // Reference streams, one per family and one for the totals, fed the same nanosecond values in
  // the same order as the events. Over 1,700 events about two thirds go to a and a third to b, so
  // each stream is expected to pass 500 values.
  auto sa = ::nv::stats::quantile::NewTargeted({0.99});
  auto sb = ::nv::stats::quantile::NewTargeted({0.99});
  auto total = ::nv::stats::quantile::NewTargeted({0.99});
  for (int i = 0; i < 1700; i++) {
    FakeEvent& e = (rng() % 3 == 0) ? b : a;
    e.duration = std::chrono::microseconds(1 + rng() % 100000);
    Add(e);
    const double v = static_cast<double>(e.duration.count());
    (&e == &a ? sa : sb).Insert(v);
    total.Insert(v);
  }
  const Points got = Tick(1);
  // The streams hold nanoseconds and the points are in microseconds, hence the division by 1,000.
  EXPECT_EQ(got.at("host.queries.q.0000000000001234.p99_latency_us").first, sa.Query(0.99) / 1000);
  EXPECT_EQ(got.at("host.queries.q.0000000000000002.p99_latency_us").first, sb.Query(0.99) / 1000);
  EXPECT_EQ(got.at("host.totals.queries.p99_latency_us").first, total.Query(0.99) / 1000);
}

TEST_F(FamilyStatsTest, AddOfKnownValuesDoesNotAllocate) {
  // Where allocations are not counted the difference would be zero whatever Add does, so the test
  // would show nothing.
  if (!::nv::test_memory::kMeasuresMemory) GTEST_SKIP() << "allocations are not counted here";
  Make();
  // Between them the events take different paths through Add: plain defaults, texts that need
  // cleaning, comment tags, and a cursor operation marked by nvopts.
  std::vector<FakeEvent> events(4);
  events[1].id = 7;
  events[1].db = "Shop_01 ";
  events[1].user = "App";
  events[1].origin = "10.0.0.1:4000";
  // Longer than the usual in-place buffer of std::string, so a temporary copy made for the lookup
  // would show up as an allocation.
  events[1].error = "ER_DUP_ENTRY_LONG_ERROR_CODE_TEXT";
  events[2].tags = {{"app", "web"}, {"Route", "/a/b"}};
  events[2].verb = "SELECT";
  events[3].action = "fetch";
  events[3].cursor = true;
  events[3].tags = {{"nvopts", "sampleexplain"}};
  // The second round repeats the events after an interval has ended, so the counted part starts
  // from statistics that have been both filled and reset.
  for (int round = 0; round < 2; round++) {
    for (const auto& e : events) Add(e);  // learn every value
    Tick(1 + round);
  }
  sink_.tags.clear();
  // A round over the four events offers at most seven tags, so 100 rounds stay well under the
  // reserved 10,000.
  sink_.tags.reserve(10000);  // the recording sink itself must not allocate either
  const uint64_t before = ::nv::test_memory::Allocations();
  for (int i = 0; i < 100; i++) {
    for (const auto& e : events) Add(e);
  }
  EXPECT_EQ(::nv::test_memory::Allocations() - before, 0u);
  // Makes sure tags were really produced in the counted part, so the zero above covers that path
  // too.
  EXPECT_GT(sink_.tags.size(), 0u);
}

class TagStatisticsTest : public FamilyStatsTest {
 protected:
  // An event with `n` distinct values of tag "id" (starting at `first`).
  void AddTagged(int n, int first = 0) {
    // The values are consecutive numbers, so the caller decides which pairs are new: AddTagged(2,
    // 4) gives id=4 and id=5. All of them sit on one event, which is still a single execution.
    FakeEvent e;
    for (int i = 0; i < n; i++) e.tags.push_back({"id", std::to_string(first + i)});
    Add(e);
  }
};

TEST_F(TagStatisticsTest, EmissionRules) {
  struct Case {
    const char* name;
    int events;    // tagged events in the interval
    int64_t tick;  // seconds after the start
    bool emitted;
    bool primed;
  };
  // The limit is the default of 10. Before the detector is primed, 9 tagged events are sent and 10
  // are withheld. At 180 s, two 90 s buckets after the start, it is primed and 10 events are sent;
  // at 179 s it is not yet, so 12 are withheld.
  const Case cases[] = {
      {"unprimed and below max-avg-digest-rate", 9, 1, true, false},
      {"unprimed and at max-avg-digest-rate", 10, 1, false, false},
      {"primed", 10, 180, true, true},
      {"one second before primed", 12, 179, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    // Values alternate between 0 and 1, so there are two pairs whatever the number of events. That
    // is why two entries are expected further down.
    for (int i = 0; i < c.events; i++) AddTagged(1, i % 2);
    const Points got = Tick(c.tick);
    EXPECT_EQ(got.at("agents.nv_vitess_metrics.tags.per_tag_totals"),
              std::make_pair(double(c.events), kTypeGauge));
    EXPECT_EQ(got.at("agents.nv_vitess_metrics.tags.avg_tput"), std::make_pair(0.0, kTypeGauge));
    // The primed point is left out, not sent as 0, while the detector is not primed.
    EXPECT_EQ(got.count("agents.nv_vitess_metrics.tags.primed"), c.primed ? 1u : 0u);
    EXPECT_FALSE(got.count("agents.nv_vitess_metrics.tags.high_rate"));
    EXPECT_EQ(got.count("host.totals.queries.tagged.tput"), c.emitted ? 1u : 0u);
    EXPECT_EQ(got.count("host.queries.tagged.id.0.tput"), c.emitted ? 1u : 0u);
    // Not emitted: the table is emptied; emitted: the entries stay until the clean-up.
    EXPECT_EQ(stats_->tag_entries(), c.emitted ? 2u : 0u);
    // Either way the next interval starts from zero.
    const Points next = Tick(c.tick + 1);
    EXPECT_FALSE(next.count("host.totals.queries.tagged.tput"));
    EXPECT_FALSE(next.count("agents.nv_vitess_metrics.tags.per_tag_totals"));
  }
}

TEST_F(TagStatisticsTest, ZeroDurationTaggedEventsDoNotLeakIntoTheNextInterval) {
  Make();
  FakeEvent e;
  e.duration = 0ns;
  e.sent = 5;
  e.tags = {{"app", "web"}};
  Add(e);
  // There was no tagged execution, so the 5 sent rows are not emitted. They must be dropped at
  // this tick as well.
  EXPECT_FALSE(Tick(1).count("host.queries.tagged.app.web.rows_sent.tput"));
  e.duration = 1ms;
  e.sent = 1;
  Add(e);
  const Points got = Tick(2);
  // 1, not 6: the rows of the previous interval are gone from the pair and from the tagged totals.
  EXPECT_EQ(got.at("host.queries.tagged.app.web.rows_sent.tput").first, 1);
  EXPECT_EQ(got.at("host.totals.queries.tagged.rows_sent.tput").first, 1);
}

// Distinct new tag values in every 90 s bucket drive the detector over its threshold; the
// fifth bucket's tick handles the high rate.
TEST_F(TagStatisticsTest, HighRateBlocksThroughTheCallback) {
  struct Case {
    const char* name;
    int last_batch;  // new pairs after the tick at 360 s (which keeps its 2: primed)
    bool disables;   // the callback switches tagging off
    bool acted;
  };
  // The table holds the 2 pairs kept from the fourth bucket plus the last batch. 2 + 7 = 9 is
  // below the limit of 10 and counts as a misfire, while 2 + 12 = 14 reaches it and leads to a
  // callback.
  const Case cases[] = {
      {"misfire: fewer pairs than 10 x max-avg-digest-rate", 7, false, false},
      {"blocking name, callback blocks it", 12, false, true},
      {"blocking name, callback disables tagging", 12, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.max_avg_digest_rate = 1;  // threshold 1 new value per second; L = 10
    std::vector<std::string> blocked;
    Make(o, [&](const std::string& tag) {
      // Records the blocked names and, for the last case, switches tagging off from inside
      // Interval(), so the caller has to cope with the switch changing during the call.
      blocked.push_back(tag);
      if (c.disables) SetTaggingDisabled(true);
    });
    int next = 0;
    for (int b = 0; b < 4; b++) {
      // The tick comes before the new values, so each pair of values lands in the bucket that
      // begins at b * 90 seconds.
      Tick(b * 90);
      AddTagged(2, next);  // 2 new values in one second: average 2
      next += 2;
    }
    Tick(4 * 90);
    AddTagged(c.last_batch, next);
    // For use before the next tick only: when the high rate is acted on, the detector is replaced
    // and this pointer no longer refers to a live object.
    const tagrate::Detector* before = stats_->detector();
    ASSERT_TRUE(before->rate().HighRate());
    const Points got = Tick(4 * 90 + 1);
    EXPECT_EQ(got.at("agents.nv_vitess_metrics.tags.high_rate"), std::make_pair(1.0, kTypeGauge));
    // The average comes from the earlier buckets with 2 new values each. It is the same in all
    // cases, so the size of the last batch doesn't enter it yet.
    EXPECT_EQ(got.at("agents.nv_vitess_metrics.tags.avg_tput"), std::make_pair(2.0, kTypeGauge));
    EXPECT_EQ(got.at("agents.nv_vitess_metrics.tags.primed"), std::make_pair(1.0, kTypeGauge));
    EXPECT_EQ(blocked.size(), c.acted ? 1u : 0u);
    EXPECT_EQ(TaggingDisabled(), c.disables);
    // Acting replaces the detector and drops the interval's tag statistics.
    EXPECT_EQ(stats_->detector()->rate().HighRate(), !c.acted);
    EXPECT_EQ(got.count("host.totals.queries.tagged.tput"), c.acted ? 0u : 1u);
    if (!c.acted) {
      EXPECT_EQ(log_.Count("tagrate detector misfire: 9 < 10 tags"), 1);
    }
    // TearDown runs once, after the loop, so the switch is put back here for the next case.
    SetTaggingDisabled(false);
  }
}

// The values set differ from the defaults of Options, so a field that is not carried over shows
// up. The database switch is left alone next to the user switch, which would reveal the two being
// mixed up.
TEST(FamilyStatsOptions, FromQueryAnalyticsOptions) {
  analytics::QueryAnalyticsOptions q;
  q.host_id = 5;
  q.disable_tagging = true;
  q.disable_user_metrics = true;
  q.digest_metrics = false;
  q.max_sample_slots = 100;
  q.max_avg_digest_rate = 2.5;
  q.dry_run = true;
  const Options o = OptionsFrom(q);
  EXPECT_EQ(o.host_id, 5u);
  EXPECT_TRUE(o.disable_tagging);
  EXPECT_FALSE(o.disable_db_metrics);
  EXPECT_TRUE(o.disable_user_metrics);
  EXPECT_FALSE(o.digest_metrics);
  EXPECT_EQ(o.max_sample_slots, 100);
  EXPECT_EQ(o.max_avg_digest_rate, 2.5);
  EXPECT_TRUE(o.dry_run);
  // Nothing set on q concerns these two texts, so they are expected to have the defaults of
  // Options.
  EXPECT_EQ(o.host_type, "vitess");
  EXPECT_EQ(o.agent_name, "nv_vitess_metrics");
}

}  // namespace
}  // namespace nv::analytics::stats
