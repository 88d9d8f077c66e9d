/*
 * Drives SampleCapture with a fake event and a fake digest sink, then inspects the samples drained
 * from a real queue, the recorded digest calls and the captured log lines. The fixture holds the
 * options and the event as plain members; a test edits them, calls Make to build a capture from
 * the current options, and passes the event to Handle. Since a capture carries filter state from
 * one event to the next, table tests build a new one for each case.
 */
#include "analytics/samples/sample_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analytics/samples/testing_event.h"
#include "log/testing_log.h"

namespace nv::analytics::samples {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::CountLines;
using testing::FakeEvent;

// A whole minute. The fixture's event is stamped 250 ms earlier and so falls in second
// 1'700'000'039.
const Time kT0 = Time(seconds(1'700'000'040));

// Records what Handle passes on and answers with a status the test can change between events. The
// default, kIgnored, stands for a family already known, so the query log stays unused unless a
// test asks for it. The digest is copied because the view refers to the event's own storage, which
// tests go on to change.
struct FakeDigests : DigestSink {
  QueueStatus status = QueueStatus::kIgnored;
  std::vector<std::pair<uint64_t, std::string>> calls;
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest) override {
    calls.emplace_back(id, std::string(digest));
    return status;
  }
};

struct SampleCaptureTest : ::testing::Test {
  log::CapturedLog log;
  FakeDigests digests;
  QuerySampleQueue out{kQuerySampleQueueCapacity};
  Options o = [] {
    Options o;
    o.host_id = 77;
    return o;
  }();
  FakeEvent e = [] {
    FakeEvent e;
    e.id = 0xab;
    e.digest = "select ?";
    e.timestamp = kT0 - std::chrono::milliseconds(250);
    return e;
  }();

  // The options are read at the call, so changes to `o` after it do not reach the capture. The
  // constant random source takes chance out of the filters. SampleCapture cannot be copied;
  // returning it works because the object is built directly in the caller's variable.
  SampleCapture Make(QuerySampleQueue* q) {
    return SampleCapture(o, &digests, q, [] { return 0.0; });
  }
  // Takes what is queued at this moment and leaves the queue empty, so a second call in the same
  // test counts only later samples.
  std::vector<QuerySamplePtr> Drain() {
    std::vector<QuerySamplePtr> got;
    while (auto s = out.TryRecv()) got.push_back(std::move(*s.value));
    return got;
  }
};

TEST_F(SampleCaptureTest, ChosenSampleCarriesTheEvent) {
  e.database = "shop";
  e.user = "web";
  e.origin = "10.1.2.3";
  e.application_name = "billing";
  e.connection_id = "c42";
  e.text_empty_reason = "";
  e.duration = std::chrono::milliseconds(1500);  // slow: important
  e.warnings = 3;
  e.error = "1062";
  e.text = "insert into t values (1)";
  e.tags = {{"app", "x"}};
  auto capture = Make(&out);
  capture.Handle(e, kT0);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  const api::QuerySample& s = *got[0];
  EXPECT_EQ(s.query, 0xabu);
  EXPECT_EQ(s.database, "shop");
  EXPECT_EQ(s.user, "web");
  EXPECT_EQ(s.origin, "10.1.2.3");
  EXPECT_EQ(s.application_name, "billing");
  EXPECT_EQ(s.connection_id, "c42");
  EXPECT_EQ(s.host, 77u);
  // The stamp is 1'700'000'039.75, so this shows rounding down; rounding to nearest would give
  // 040.
  EXPECT_EQ(s.ts, 1'700'000'039u);
  EXPECT_DOUBLE_EQ(s.latency, 1.5);
  EXPECT_EQ(s.sample_error, "1062");
  EXPECT_EQ(s.sample_warnings, 3u);
  EXPECT_EQ(s.text, "insert into t values (1)");
  EXPECT_FALSE(s.truncated);
  // An event without a plan leaves the field as JSON null, not as an empty string.
  EXPECT_TRUE(s.plan.is_null());
  // The identifier is padded to 16 hex digits, and len counts the 24 bytes of the statement.
  EXPECT_EQ(CountLines(log, "DEBUG",
                       "capturing sample for 00000000000000ab/query db=\"shop\" len=24 warn=true "
                       "error=true tags=1"),
            1);
}

TEST_F(SampleCaptureTest, PlanIsKeptAsJson) {
  struct Case {
    std::string plan;
    nlohmann::json want;
  } cases[] = {
      {"", nullptr},
      {R"({"Table":"t"})", nlohmann::json{{"Table", "t"}}},
      {"not json", "not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    // A new capture for each case, because all cases use the same family and time and a shared
    // chain would remember the earlier ones.
    auto capture = Make(&out);
    e.plan = c.plan;
    capture.Handle(e, kT0);
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    // The last case compares with a JSON string: text that does not parse is kept whole, not
    // dropped.
    EXPECT_EQ(got[0]->plan, c.want);
  }
}

TEST_F(SampleCaptureTest, TextLimits) {
  struct Case {
    std::string name;
    size_t len;
    bool important;
    bool digest_truncated;
    bool switch_on;
    size_t want_len;
    bool want_truncated;
    std::string line;
  } cases[] = {
      {"5000 cut to 4096", 5000, false, false, false, 4096, true,
       "Sample text for query 00000000000000ab/query is too long, truncating sample."},
      {"important 5000 kept", 5000, true, false, false, 5000, false,
       "capturing sample for 00000000000000ab/query db=\"db\" len=5000 warn=false error=true "
       "tags=0"},
      {"important 20000 cut", 20000, true, false, false, 16384, true,
       "Sample text for important query 00000000000000ab/query is too long, truncating sample."},
      {"exactly 4096", 4096, false, false, false, 4096, false,
       "capturing sample for 00000000000000ab/query db=\"db\" len=4096 warn=false error=false "
       "tags=0"},
      {"truncated digest, switch off", 100, false, true, false, 100, false,
       "capturing sample for 00000000000000ab/query db=\"db\" len=100 warn=false error=false "
       "tags=0"},
      {"truncated digest", 100, false, true, true, 100, true,
       "Sample text for query 00000000000000ab/query was truncated."},
      {"truncated digest, important", 100, true, true, true, 100, true,
       "Sample text for important query 00000000000000ab/query was truncated."},
      {"too long wins over truncated digest", 5000, false, true, true, 4096, true,
       "Sample text for query 00000000000000ab/query is too long, truncating sample."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each case keeps lines from earlier cases out of the counts below.
    log::CapturedLog lines;
    o.truncated_digest_marks_text = c.switch_on;
    auto capture = Make(&out);
    e.text = std::string(c.len, 'x');
    // The error is what makes the execution important here and so selects the 16384 limit instead
    // of 4096. That is why 5000 bytes are cut in the first case and kept in the second.
    e.error = c.important ? "1064" : "";
    e.digest_truncated = c.digest_truncated;
    capture.Handle(e, kT0);
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->text, std::string(c.want_len, 'x'));
    EXPECT_EQ(got[0]->truncated, c.want_truncated);
    EXPECT_EQ(CountLines(lines, "DEBUG", c.line), 1);
    // One line in total shows that the too-long, truncated and capturing messages exclude each
    // other.
    EXPECT_EQ(lines.Lines().size(), 1u);
  }
}

TEST_F(SampleCaptureTest, LengthsOutsideTheRangeAreMadeSound) {
  o.max_sample_length = 0;  // outside 1..63488: becomes 63488
  // The error below makes the event important, so this limit is the one applied. The result of
  // 63488 bytes shows that 10 was raised to the corrected ordinary limit.
  o.max_important_sample_length = 10;
  auto capture = Make(&out);
  e.error = "1";
  e.text = std::string(70000, 'y');
  capture.Handle(e, kT0);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->text.size(), 63488u);
}

TEST_F(SampleCaptureTest, FullQueueLosesTheSample) {
  // With one slot and no reader, the first sample fills the queue and the second must be refused
  // without blocking.
  QuerySampleQueue small(1);
  auto capture = Make(&small);
  e.id = 1;
  capture.Handle(e, kT0);
  e.id = 2;
  capture.Handle(e, kT0);
  EXPECT_EQ(small.Len(), 1u);
  EXPECT_EQ(CountLines(log, "DEBUG", "unable to send sample for 0000000000000002/query"), 1);
  EXPECT_EQ(CountLines(log, "DEBUG", "unable to send sample for 0000000000000001/query"), 0);
}

TEST_F(SampleCaptureTest, NewFamiliesFiveASecond) {
  auto capture = Make(&out);
  // Distinct identifiers make each event the first of its family, all at the same instant. Five of
  // the seven become samples.
  for (uint64_t id = 1; id <= 7; id++) {
    e.id = id;
    capture.Handle(e, kT0);
  }
  EXPECT_EQ(Drain().size(), 5u);
  e.id = 8;
  // One second later the allowance has recovered enough for another new family to pass.
  capture.Handle(e, kT0 + seconds(1));
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(SampleCaptureTest, SkippedEvents) {
  struct Case {
    std::string name;
    std::function<void(FakeEvent&)> set;
    size_t digest_calls;
  } cases[] = {
      {"blacklisted", [](FakeEvent& e) { e.blacklisted = true; }, 0},
      {"KEL application", [](FakeEvent& e) { e.application_name = "KEL"; }, 1},
      {"no family", [](FakeEvent& e) { e.id = 0; }, 1},
      {"fetch", [](FakeEvent& e) { e.action = "fetch"; }, 1},
      {"own explain text", [](FakeEvent& e) { e.text = "select 1 /* sampleexplain */"; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    digests.calls.clear();
    auto capture = Make(&out);
    // Works on a copy, so what one case sets does not leak into the next.
    FakeEvent ev = e;
    ev.error = "1064";  // would be important
    // Applied after the error is set, so each case has to stop an event that would otherwise be
    // important.
    c.set(ev);
    capture.Handle(ev, kT0);
    // Blacklisted events return before the digest step and make no call. The others are turned
    // away later, after their digest has been handed over.
    EXPECT_EQ(digests.calls.size(), c.digest_calls);
    EXPECT_EQ(out.Len(), 0u);
  }
}

TEST_F(SampleCaptureTest, DigestQueue) {
  {
    auto capture = Make(&out);
    capture.Handle(e, kT0);
    // An empty digest makes no call to the sink, so the count below stays at one after two events.
    e.digest.clear();
    capture.Handle(e, kT0);
    ASSERT_EQ(digests.calls.size(), 1u);
    EXPECT_EQ(digests.calls[0], (std::pair<uint64_t, std::string>{0xab, "select ?"}));
    // Both events share a family and a time, and the chain picks only one of them.
    EXPECT_EQ(Drain().size(), 1u);
  }
  {
    // Dry run mutes the digests; samples still flow.
    digests.calls.clear();
    o.dry_run = true;
    e.digest = "select ?";
    auto capture = Make(&out);
    capture.Handle(e, kT0);
    EXPECT_TRUE(digests.calls.empty());
    EXPECT_EQ(Drain().size(), 1u);
  }
  {
    // No sample queue: digests only.
    digests.calls.clear();
    o.dry_run = false;
    SampleCapture capture(o, &digests, nullptr);
    capture.Handle(e, kT0);
    EXPECT_EQ(digests.calls.size(), 1u);
    // Without a queue the constructor builds no chain, so it has no filter names to list.
    EXPECT_TRUE(capture.chain().Names().empty());
  }
  {
    // No digest queue: samples only.
    SampleCapture capture(o, nullptr, &out, [] { return 0.0; });
    capture.Handle(e, kT0);
    EXPECT_EQ(Drain().size(), 1u);
  }
}

TEST_F(SampleCaptureTest, UnknownDigestStatusIsLogged) {
  auto capture = Make(&out);
  // The three statuses that Handle names must pass without a message, whatever becomes of the
  // digest.
  for (auto st : {QueueStatus::kQueued, QueueStatus::kIgnored, QueueStatus::kFull}) {
    digests.status = st;
    capture.Handle(e, kT0);
  }
  EXPECT_EQ(log.Count("Unknown status"), 0);
  // The value 9 matches none of those cases and so reaches the default branch, which logs the
  // number.
  digests.status = static_cast<QueueStatus>(9);
  capture.Handle(e, kT0);
  EXPECT_EQ(CountLines(log, "DEBUG", "Unknown status queueing digest: 9"), 1);
}

TEST_F(SampleCaptureTest, QueryLogGetsNewlyQueuedFamiliesOnly) {
  // The record carries local time, so the zone is fixed before the expected line can be compared.
  testing::ScopedZone zone("UTC");
  const fs::path dir = fs::temp_directory_path() / ("samples_capture_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  o.query_log = (dir / "q.csv").string();
  {
    auto capture = Make(&out);
    digests.status = QueueStatus::kQueued;
    e.text = "select 1, 2";
    e.digest = "select ?, ?";
    capture.Handle(e, kT0);
    // From here the same family is no longer newly queued. Neither this event nor the kFull one
    // may add a record.
    digests.status = QueueStatus::kIgnored;
    capture.Handle(e, kT0);
    digests.status = QueueStatus::kFull;
    capture.Handle(e, kT0);
  }
  {
    // Dry run: nothing reaches the digest queue, so nothing is logged either.
    o.dry_run = true;
    // The sink would answer kQueued, so a record would appear if dry run let the digest through.
    digests.status = QueueStatus::kQueued;
    auto capture = Make(&out);
    capture.Handle(e, kT0);
  }
  std::ifstream in(dir / "q.csv");
  std::stringstream ss;
  ss << in.rdbuf();
  // One record from four events. The identifier 0xab is 171 in decimal, and the time is 250 ms
  // before 22:14:00.
  EXPECT_EQ(ss.str(), "2023-11-14 22:13:59.75 +0000 UTC,171,\"select ?, ?\",\"select 1, 2\"\n");
  fs::remove_all(dir);
}

TEST_F(SampleCaptureTest, QueryLogFailureDoesNotStopTheWork) {
  // The folder is missing, so opening fails in the constructor and again when the first record is
  // written.
  o.query_log = "/nonexistent-dir-for-samples-test/q.csv";
  digests.status = QueueStatus::kQueued;
  auto capture = Make(&out);
  capture.Handle(e, kT0);
  EXPECT_EQ(CountLines(log, "DEBUG", "Couldn't log query 171"), 1);
  // The failed record does not end Handle: the same event still goes through the filters and
  // becomes a sample.
  EXPECT_EQ(Drain().size(), 1u);
}

// Each value set here differs from the default in Options, so a field that OptionsFrom forgot to
// copy would fail its check.
TEST(OptionsFromTest, CopiesTheAnalyticsOptions) {
  analytics::QueryAnalyticsOptions a;
  a.host_id = 5;
  a.sample_interval = 60;
  a.sample_min_family_time = 0.5;
  a.max_sample_slots = 100;
  a.sample_rate_limit = 10;
  a.max_sample_length = 100;
  a.max_important_sample_length = 200;
  a.dry_run = true;
  a.query_log = "/tmp/q.csv";
  Options o = OptionsFrom(a);
  EXPECT_EQ(o.host_id, 5u);
  EXPECT_EQ(o.sample_interval, 60);
  EXPECT_EQ(o.sample_min_family_time, 0.5);
  EXPECT_EQ(o.max_sample_slots, 100);
  EXPECT_EQ(o.sample_rate_limit, 10);
  EXPECT_EQ(o.max_sample_length, 100);
  EXPECT_EQ(o.max_important_sample_length, 200);
  EXPECT_TRUE(o.dry_run);
  EXPECT_FALSE(o.truncated_digest_marks_text);
  EXPECT_EQ(o.query_log, "/tmp/q.csv");
}

}  // namespace
}  // namespace nv::analytics::samples
