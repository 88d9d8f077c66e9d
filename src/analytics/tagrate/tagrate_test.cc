#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/tagrate/high_tag_rate.h"
#include "analytics/tagrate/ratedetector.h"
#include "analytics/tagrate/tagging.h"
#include "analytics/tagrate/tagrate.h"
#include "api/client.h"
#include "api_standin/standin.h"
#include "log/testing_log.h"
#include "stats/sketch/lastseen32p.h"
#include "stats/sketch/setbyte.h"

namespace nv::analytics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

// A whole bucket boundary: 20,000,000 buckets of 90 s after the epoch.
const Time kT0 = Time(std::chrono::seconds(1'800'000'000));

Time At(int64_t seconds) { return kT0 + std::chrono::seconds(seconds); }
// The same instants as At, in whole seconds. The literal has to stay equal to kT0, or tags and
// detector creation times no longer line up.
Ts TsAt(int64_t seconds) { return static_cast<Ts>(1'800'000'000 + seconds); }

// An average appears once an increment lands in a later bucket. It divides the sum by the seconds
// that had increments, here 20 / 10 = 2, and decay is the new average minus the one before it, as
// in 3 - 2 = 1.
TEST(RateDetector, BucketsAverageRateDecayAndIterations) {
  auto d = ratedetector::New(1, kT0);
  // Bucket 0: 20 over 10 distinct seconds (the same second twice counts once).
  for (int s = 0; s < 10; s++) {
    d.Inc(At(s), 1);
    d.Inc(At(s), 1);
  }
  EXPECT_EQ(d.previous_avg_rate(), 0);
  d.Inc(At(90), 3);  // bucket 1 begins: bucket 0 averaged 2 per second
  EXPECT_EQ(d.previous_avg_rate(), 2);
  EXPECT_EQ(d.decay(), 2);
  EXPECT_EQ(d.iterations_over_threshold(), 0);  // the old average (0) was below 1
  d.Inc(At(180), 1);                            // bucket 1 averaged 3
  EXPECT_EQ(d.previous_avg_rate(), 3);
  EXPECT_EQ(d.decay(), 1);
  EXPECT_EQ(d.iterations_over_threshold(), 1);
  EXPECT_FALSE(d.HighRate());
  // Closes the bucket begun at 180 with average 1. The iteration count goes by the average before
  // that, 3, which is over the threshold, so it rises to 2.
  d.Inc(At(270), 1);
  EXPECT_EQ(d.iterations_over_threshold(), 2);
  d.Inc(At(360), 1);
  EXPECT_EQ(d.iterations_over_threshold(), 3);
  EXPECT_EQ(d.previous_avg_rate(), 1);
  EXPECT_EQ(d.decay(), 0);
  EXPECT_TRUE(d.HighRate());
  // A bucket without increments in between: the next change averages nothing.
  d.Inc(At(540), 1);
  EXPECT_EQ(d.previous_avg_rate(), 1);  // the bucket at 360 (one second, 1)
  // Increments of 0 still move the detector on. 900 lies in bucket 10 and 1000 in bucket 11, which
  // begins at 990, so the second call closes a bucket whose sum is 0 and decay becomes 0 - 1 = -1.
  d.Inc(At(900), 0);
  EXPECT_EQ(d.previous_avg_rate(), 1);
  d.Inc(At(1000), 0);
  EXPECT_EQ(d.previous_avg_rate(), 0);
  EXPECT_EQ(d.decay(), -1);
  EXPECT_FALSE(d.HighRate());
}

// Enough changes over the threshold do not suffice for a high rate: a steep fall of the average
// cancels it.
TEST(RateDetector, HighRateNeedsDecayAboveMinusHalf) {
  auto d = ratedetector::New(1, kT0);
  for (int b = 0; b < 4; b++) d.Inc(At(b * 90), 10);
  // Four buckets give three changes, and the first of them compares with the initial average 0, so
  // two count.
  EXPECT_EQ(d.iterations_over_threshold(), 2);
  d.Inc(At(4 * 90), 1);  // average still 10: three changes over the threshold
  EXPECT_TRUE(d.HighRate());
  d.Inc(At(5 * 90), 1);  // average falls from 10 to 1
  // The average before this change was 10, so the count still rises to 4. It is the decay, 1 - 10
  // = -9, that ends the high rate.
  EXPECT_EQ(d.iterations_over_threshold(), 4);
  EXPECT_EQ(d.decay(), -9);
  EXPECT_FALSE(d.HighRate());
}

// Without a change over the threshold the detector is primed from 180 s after creation, two
// buckets. With such a change at 180 s the border moves to 360 s. A time before creation is not
// primed.
TEST(RateDetector, Primed) {
  struct Case {
    int64_t seconds;
    bool over_threshold;
    bool primed;
  };
  const Case cases[] = {
      {0, false, false},  {179, false, false}, {180, false, true}, {10000, false, true},
      {180, true, false}, {359, true, false},  {360, true, true},  {-5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "s over=" << c.over_threshold);
    auto d = ratedetector::New(1, kT0);
    if (c.over_threshold) {
      d.Inc(At(0), 5);
      d.Inc(At(90), 5);
      // Falls in the bucket begun at 90 and so closes nothing: the count stays 0 until the
      // increment at 180 closes that bucket.
      d.Inc(At(91), 5);
      ASSERT_EQ(d.iterations_over_threshold(), 0);
      d.Inc(At(180), 5);
      ASSERT_EQ(d.iterations_over_threshold(), 1);
    }
    EXPECT_EQ(d.Primed(At(c.seconds)), c.primed);
  }
}

// The rate detector's average after the bucket of t0 ends tells how many new tags it counted
// (all at two distinct seconds).
TEST(TagRate, CountsNewDistinctValuesOncePerMinute) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> values;  // value, seconds after kT0
    double avg;  // increments / seconds with increments, in the first bucket
  };
  const Case cases[] = {
      {"distinct values each count", {{"1", 0}, {"2", 0}, {"3", 1}, {"4", 1}}, 2},
      {"a repeat within 60 s does not count", {{"1", 0}, {"1", 1}, {"2", 1}}, 1},
      {"a repeat after 60 s counts again", {{"1", 0}, {"1", 60}}, 1},
      {"a repeat 59 s later does not", {{"1", 0}, {"2", 59}, {"1", 59}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = tagrate::NewDetector(7500, 60, 10, kT0);
    for (const auto& [value, at] : c.values) d.AddTag("app", value, TsAt(at));
    // This tag lies in the second bucket, so it closes the first without entering its average.
    // With a repeat after 1 s, two new tags over two seconds give 1, where counting the repeat
    // would give 1.5.
    d.AddTag("flush", "x", TsAt(90));
    EXPECT_DOUBLE_EQ(d.rate().previous_avg_rate(), c.avg);
  }
}

TEST(TagRate, KeyAndSketchSize) {
  std::string scratch;
  EXPECT_EQ(tagrate::TagKey("app", "web", &scratch), stats::sketch::setbyte::Crc64("app=web"));
  // The sketch holds at least 2 x rate x time pairs.
  EXPECT_EQ(tagrate::NewDetector(10, 60, 100, kT0).sketch().capacity(),
            stats::sketch::lastseen32p::NewSketch(12000).capacity());
  // Here 2 x 10 x 60 = 1200 is less than the requested 7500, so the request decides the capacity.
  EXPECT_EQ(tagrate::NewDetector(7500, 60, 10, kT0).sketch().capacity(),
            stats::sketch::lastseen32p::NewSketch(7500).capacity());
  // A negative size does not ask for an enormous sketch.
  EXPECT_EQ(tagrate::NewDetector(-1, 60, 10, kT0).sketch().capacity(),
            stats::sketch::lastseen32p::NewSketch(1200).capacity());
}

class HighTagRateTest : public testing::Test {
 protected:
  // Both objects are held through raw pointers so that TearDownTestSuite ends them at a known
  // point and not during static destruction.
  static void SetUpTestSuite() {
    standin_ = new standin::ApiStandIn;
    ASSERT_EQ(standin_->Start(), "");
    api::SetBaseUri(standin_->BaseUrl());
    client_ = new std::shared_ptr<api::Client>(api::Client::NewClient("tok"));
    (*client_)->SetTimeout(20s);
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
    delete client_;
    client_ = nullptr;
  }
  void SetUp() override {
    tagrate::SetTaggingDisabled(false);
    standin_->Reset();
  }
  void TearDown() override { tagrate::SetTaggingDisabled(false); }

  // Names of `n` distinct pairs of tag `name`.
  static void AddPairs(std::vector<std::string>& store, const std::string& name, int n) {
    for (int i = 0; i < n; i++) store.push_back(name);
  }
  // The views point into `names`, which must outlive them and must not grow while they are in use,
  // since a reallocation would leave them dangling.
  static std::vector<std::string_view> Views(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
  }
  // Also checks that each recorded request is a POST to the events path, so a test that calls this
  // rules out other traffic up to that point.
  std::vector<json> Events() {
    std::vector<json> out;
    for (const auto& r : standin_->Requests()) {
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(r["path"], "/v2/events");
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  // Warning lines holding the text.
  int Warnings(const std::string& text) {
    int n = 0;
    for (const auto& l : log_.Lines()) {
      n += l.find("[WARN]") != std::string::npos && l.find(text) != std::string::npos;
    }
    return n;
  }
  // Contexts made in one test share the fixture's misfire state, which is how a count carries over
  // from call to call. The rate of 10 sets the limit L to 10 x 10 = 100 tags.
  tagrate::HighTagRateContext Ctx(Time now) {
    tagrate::HighTagRateContext c;
    c.host_id = 42;
    c.max_avg_digest_rate = 10;
    c.now = now;
    c.misfires = &misfires_;
    return c;
  }

  static standin::ApiStandIn* standin_;
  static std::shared_ptr<api::Client>* client_;
  api::Client* client() { return client_->get(); }
  log::CapturedLog log_;
  tagrate::MisfireState misfires_;
};

standin::ApiStandIn* HighTagRateTest::standin_ = nullptr;
std::shared_ptr<api::Client>* HighTagRateTest::client_ = nullptr;

// One tag short of the limit is a misfire: the call returns false, tagging stays on and no event
// is posted, even though a client is given.
TEST_F(HighTagRateTest, MisfireLogsAtInfoAtMostEvery300Seconds) {
  std::vector<std::string> names;
  AddPairs(names, "app", 99);  // L = 10 x 10 = 100
  const auto views = Views(names);
  struct Step {
    int64_t at;
    const char* level;
  };
  // The 300 s run from the last info line, not from the last misfire: the step at 300 logs at info
  // although 299 was just 1 s earlier. The next info line could come at 600, so 700 qualifies.
  const Step steps[] = {{0, "[INFO]"},   {100, "[DEBUG]"}, {299, "[DEBUG]"},
                        {300, "[INFO]"}, {301, "[DEBUG]"}, {700, "[INFO]"}};
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    n++;
    EXPECT_FALSE(tagrate::HandleHighTagRate(views, nullptr, client(), Ctx(At(s.at))));
    const auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(s.level));
    // The number grows with each misfire, including those logged at debug level.
    EXPECT_THAT(lines.back(), HasSubstr("tagrate detector misfire: 99 < 100 tags; misfire number " +
                                        std::to_string(n)));
  }
  EXPECT_EQ(misfires_.count, 6);
  EXPECT_FALSE(tagrate::TaggingDisabled());
  EXPECT_TRUE(Events().empty());
}

TEST_F(HighTagRateTest, BlockingNameWithACallbackThatBlocksIt) {
  std::vector<std::string> names;
  AddPairs(names, "app", 5);
  AddPairs(names, "id", 100);   // 105 pairs: more than sqrt(105) = 10 are "id"
  AddPairs(names, "zone", 10);  // exactly the root: not blocking (115 -> root 10)
  std::vector<std::string> blocked;
  auto cb = [&](const std::string& tag) { blocked.push_back(tag); };
  // Of 115 pairs a name needs more than 10 to be blocking, so "id" with 100 is and "app" with 5 is
  // not. As the callback can block that one tag, the global switch stays on and the event has
  // level info.
  EXPECT_TRUE(tagrate::HandleHighTagRate(Views(names), cb, client(), Ctx(At(0))));
  EXPECT_EQ(blocked, std::vector<std::string>{"id"});
  EXPECT_FALSE(tagrate::TaggingDisabled());
  EXPECT_EQ(log_.Count("tag id triggered the Tag Rate detector [100 in 115; 3 tag names], "
                       "blocking"),
            1);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["host"], 42);
  EXPECT_EQ(events[0]["type"], "High Distinct Tag Rate");
  EXPECT_EQ(events[0]["metric"], "agents.nv_vitess_metrics.tags.avg_tput");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["message"],
            "High distinct tag rate detected for \"id\". Tag metrics disabled for that "
            "particular tag.");
}

TEST_F(HighTagRateTest, DefaultCallbackDisablesTaggingAndSendsTheWarning) {
  std::vector<std::string> names;
  AddPairs(names, "id", 100);
  // Without a callback a single name cannot be blocked, so the same finding turns off tagging as a
  // whole and the event is a warning.
  EXPECT_TRUE(tagrate::HandleHighTagRate(Views(names), nullptr, client(), Ctx(At(0))));
  EXPECT_TRUE(tagrate::TaggingDisabled());
  EXPECT_EQ(log_.Count("tag id triggered the Tag Rate detector [100 in 100; 1 tag names], "
                       "blocking"),
            1);
  EXPECT_EQ(Warnings("cannot blacklist individual tags [\"id\"]; disabling tag metrics"), 1);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[0]["type"], "High Distinct Tag Rate");
  EXPECT_EQ(events[0]["message"],
            "High distinct tag rate detected. Tag metrics disabled. Please contact Norvane for "
            "support.");
}

TEST_F(HighTagRateTest, ManyNamesWithoutABlockingOneDisableTagging) {
  std::vector<std::string> names;
  // 100 names with one tag each reach the limit of 100, but none exceeds the root of 10. With no
  // name to single out, the callback is not called and the whole switch goes off.
  for (int i = 0; i < 100; i++) names.push_back("n" + std::to_string(i));
  int calls = 0;
  auto cb = [&](const std::string&) { calls++; };
  EXPECT_TRUE(tagrate::HandleHighTagRate(Views(names), cb, nullptr, Ctx(At(0))));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(tagrate::TaggingDisabled());
  EXPECT_EQ(Warnings("too many tag names [100 names for 100 tags], disabling tag "
                     "metrics"),
            1);
  EXPECT_TRUE(Events().empty());  // no client, no event
}

TEST_F(HighTagRateTest, FailedEventIsLogged) {
  standin_->Script({{"method", "POST"}, {"path", "/v2/events"}, {"status", 500}});
  std::vector<std::string> names;
  AddPairs(names, "id", 100);
  EXPECT_TRUE(tagrate::HandleHighTagRate(Views(names), nullptr, client(), Ctx(At(0))));
  EXPECT_EQ(Warnings("Failed to send high distinct tag rate event [High distinct tag "
                     "rate detected. Tag metrics disabled. Please contact Norvane for "
                     "support.]: "),
            1);
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace nv::analytics
