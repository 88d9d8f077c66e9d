// The sample reader against the Go sniffer peer (tools/sniffer_peer) over a real Unix socket.
#include "vitess/sniffer/collect.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "api/records.h"
#include "core/gofmt.h"
#include "report/checkin.h"
#include "report/testing_log.h"
#include "vitess/testutil/spawned.h"

namespace nv::vitess::sniffer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime::agents::Conn;

constexpr auto kWait = 10s;

// NV_BIN_DIR wins. Otherwise the peer is looked for in the bin directory beside the test's own:
// /build/tests/x gives /build/bin/nv-sniffer-peer.
std::string PeerPath() {
  if (const char* dir = std::getenv("NV_BIN_DIR")) return std::string(dir) + "/nv-sniffer-peer";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
          "nv-sniffer-peer")
      .string();
}

// The record the peer's "full" variant sends as its i-th.
api::QuerySample FullSample(int i) {
  api::QuerySample s;
  s.query = 0x1234567890abcdefull + i;
  s.database = "shop";
  s.user = "app";
  s.origin = "10.0.0.7:5123";
  s.application_name = "peer";
  s.host = 1234;
  s.ts = 1700000000 + i;
  s.latency = 0.5 + i;
  s.text = Sprintf("SELECT * FROM t WHERE id = %d", i);
  s.truncated = i % 2 == 1;
  s.sample_warnings = i % 3;
  s.connection_id = Sprintf("conn-%d", i);
  // The length is given because the value starts with a zero byte; built from a plain C string it
  // would be empty.
  s.internal = {{"k", std::string("\0\1\2", 3)}, {"tag", std::to_string(i)}};
  if (i % 3 == 2) s.sample_error = "Error 1105";
  // Samples 0 to 2 together reach each branch: 0 and 2 have a plan and failed rules, 1 is
  // truncated and has an explain error, 2 also has a sample error.
  if (i % 2 == 0) {
    s.plan = Sprintf("{\"q\":%d}", i);
    s.failed_rules = {{"r1", "too slow"}, {"r2", ""}};
  } else {
    s.explain_error = api::ExplainError{-1105, "HY000", "cannot explain"};
  }
  return s;
}

// Lines logged at WARN that contain the text.
int Warnings(const report::CapturedLog& log, const std::string& text) {
  // Callers end the text with a newline, so a line that goes on after the expected message does
  // not count.
  int n = 0;
  for (const auto& line : log.Lines()) {
    n += line.find("[WARN] ") != std::string::npos && line.find(text) != std::string::npos;
  }
  return n;
}

// The internal map is also compared directly, so its raw bytes are checked without a detour
// through JSON.
void ExpectSame(const api::QuerySample& got, const api::QuerySample& want) {
  EXPECT_EQ(api::ToJson(got).value(), api::ToJson(want).value());
  EXPECT_EQ(got.internal, want.internal);
}

// Listens on a socket in a temporary directory before a peer is started, so the peer finds
// something to connect to. The reader then runs on the test's own thread, except in the test that
// goes through the agent link.
class SnifferPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = PeerPath();
    // A skip leaves listener_ at -1 and dir_ empty. TearDown still runs, which is why it checks
    // both.
    if (::access(peer_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the Go sniffer peer is not built (is go installed?): " << peer_;
    }
    char tmpl[] = "/tmp/nvsniffXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ipc";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has 22 characters, well within the 108 bytes of sun_path on Linux; a longer
    // directory template must keep to that limit.
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    settings_.checkins = &checkins_;
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Starts the peer with the options and accepts its connection.
  std::shared_ptr<Conn> StartPeer(const std::vector<std::string>& options) {
    std::vector<std::string> argv{peer_, "-socket", path_};
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_TRUE(spawned_.Start(argv, {"PATH=/usr/bin:/bin"}, dir_ + "/peer.out"));
    // Bounds the wait, since accept alone would block for good if the peer died before connecting.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << "the peer did not connect: " << spawned_.Output();
      return nullptr;
    }
    return std::make_shared<Conn>(::accept(listener_, nullptr, nullptr));
  }
  // Also ends one run before spawned_ is started again in the tests that use a peer per case.
  void ExpectPeerDone() {
    EXPECT_EQ(spawned_.Wait(kWait), std::optional<int>(0)) << spawned_.Output();
  }
  // Takes what is queued now without waiting, so it belongs after the reader has returned.
  std::vector<api::QuerySample> Drain(analytics::QuerySampleQueue& q) {
    std::vector<api::QuerySample> out;
    while (auto s = q.TryRecv()) out.push_back(**s.value);
    return out;
  }

  std::string peer_, dir_, path_;
  int listener_ = -1;
  testutil::Spawned spawned_;
  report::Checkins checkins_;
  CollectSettings settings_;
};

TEST_F(SnifferPeerTest, ThreeSamplesThenDisconnectThroughTheLink) {
  report::CapturedLog log;
  ::close(listener_);
  // The link listens on the same path itself, so the fixture's socket and its file must go first.
  // The -1 keeps TearDown from closing the descriptor a second time.
  listener_ = -1;
  ::unlink(path_.c_str());
  auto samples = std::make_shared<analytics::QuerySampleQueue>(256);
  auto listening = MakeSignal();
  runtime::agents::LinkOptions o;
  o.listening = [listening] { listening->Close(); };
  o.checkins = &checkins_;
  auto closer = runtime::agents::ConnectAgents(path_, "connectToSniffer", false, nullptr,
                                               {SampleCollector(samples, settings_)}, o);
  // The peer may start only once the link is listening, or its connection could be refused.
  ASSERT_TRUE(listening->RecvFor(kWait).closed);
  std::vector<std::string> argv{peer_, "-socket", path_, "-count", "3"};
  ASSERT_TRUE(spawned_.Start(argv, {"PATH=/usr/bin:/bin"}, dir_ + "/peer.out"));
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    auto s = samples->RecvFor(kWait);
    ASSERT_TRUE(s) << spawned_.Output();
    ExpectSame(**s.value, FullSample(i));
  }
  ExpectPeerDone();
  closer.exit_request->Close();
  // The link must have finished before the check-ins are read, or "Exited" and "ExitedOK" might
  // not be recorded yet.
  ASSERT_TRUE(closer.exit_completed->RecvFor(kWait).closed);
  // A normal disconnect also ends the decoder with an error, so one EOF warning is expected even
  // here.
  EXPECT_EQ(Warnings(log, "error reading sample: EOF\n"), 1) << log.Text();
  auto tasks = checkins_.Tasks();
  EXPECT_EQ(tasks["collectQuerySamples"].status, "Exited");
  EXPECT_EQ(tasks["connectToSniffer"].status, "ExitedOK");
  EXPECT_EQ(samples->Len(), 0u);
}

TEST_F(SnifferPeerTest, PeerWithExtraAndMissingFields) {
  analytics::QuerySampleQueue samples(256);
  auto conn = StartPeer({"-variant", "extra", "-count", "3"});
  ASSERT_TRUE(conn);
  // Returns only when the peer's stream ends. The queue has room for 256, so the three samples
  // stay in it without a consumer.
  CollectQuerySamples(*conn, samples, false, nullptr, settings_);
  ExpectPeerDone();
  auto got = Drain(samples);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Fields not set here keep their defaults: what the peer leaves out must stay untouched, and
    // its extra fields must leave no trace.
    api::QuerySample want;
    want.query = 0x1234567890abcdefull + i;
    want.database = "shop";
    want.text = Sprintf("SELECT %d", i);
    want.ts = 1700000000 + i;
    want.failed_rules = {{"r1", ""}, {"r2", ""}};
    want.host = 1234;
    ExpectSame(got[i], want);
  }
}

TEST_F(SnifferPeerTest, BadStreamsEndTheirConnectionWithAnError) {
  // Samples decoded before the fault are kept, hence the 2 for garbage and truncate. The huge
  // length is 2^40 bytes against a limit of 2^20. Depth 100 exceeds 32 and fails before the first
  // sample, while depth 20 passes and ends with a plain EOF.
  struct Case {
    std::vector<std::string> options;
    size_t samples_first;
    std::string error;
  } cases[] = {
      {{"-count", "2", "-mode", "garbage"}, 2, "gob: field number out of range"},
      {{"-count", "2", "-mode", "truncate"}, 2, "unexpected EOF"},
      {{"-count", "1", "-mode", "hugelength"},
       1,
       "gob: message of 1099511627776 bytes exceeds the limit of 1048576"},
      {{"-count", "2", "-mode", "deep", "-depth", "100"}, 0, "gob: nesting deeper than 32"},
      {{"-count", "2", "-mode", "deep", "-depth", "20"}, 2, "EOF"},
  };
  for (const auto& c : cases) {
    // Index 3 is the value of -mode, so a new row must keep the option order.
    SCOPED_TRACE(c.options[3]);
    report::CapturedLog log;
    analytics::QuerySampleQueue samples(256);
    auto conn = StartPeer(c.options);
    ASSERT_TRUE(conn);
    // Called without CollectQuerySamples, which would overwrite the "Error" status checked below
    // with "Exited".
    HandleSampleConn(*conn, samples, false, nullptr, settings_);
    ExpectPeerDone();
    EXPECT_EQ(samples.Len(), c.samples_first);
    EXPECT_EQ(Warnings(log, "error reading sample: " + c.error + "\n"), 1) << log.Text();
    EXPECT_EQ(checkins_.Tasks()["collectQuerySamples"].status, "Error");
    EXPECT_EQ(checkins_.Tasks()["collectQuerySamples"].event, c.error);
  }
}

TEST_F(SnifferPeerTest, FullQueueDropsWithOneWarningAndOneRecoveryLine) {
  report::CapturedLog log;
  analytics::QuerySampleQueue samples(1);
  // Fills the only place, so the first 100 samples from the peer are dropped.
  ASSERT_TRUE(samples.Offer(std::make_unique<api::QuerySample>()));
  // The 101st sample finds room again: the hook, which runs just before it is offered,
  // empties the queue.
  int seen = 0;
  SampleHook hook = [&](api::QuerySample&) {
    if (++seen == 101) (void)samples.TryRecv();
  };
  auto conn = StartPeer({"-count", "101"});
  ASSERT_TRUE(conn);
  HandleSampleConn(*conn, samples, false, hook, settings_);
  ExpectPeerDone();
  EXPECT_EQ(Warnings(log, "collectQuerySamples: cannot queue sample\n"), 1);
  EXPECT_EQ(log.Count("collectQuerySamples: queued sample successfully after discarding 100\n"), 1)
      << log.Text();
  auto got = Drain(samples);
  ASSERT_EQ(got.size(), 1u);
  // The peer counts from 0, so the 101st sample is number 100.
  EXPECT_EQ(got[0].query, FullSample(100).query);
}

TEST_F(SnifferPeerTest, SamplingSwitchBlockingModeAndHook) {
  struct Case {
    const char* name;
    bool disable_sampling, sample_text, blocking;
    size_t want;
  } cases[] = {
      {"sampling on", false, false, false, 3},
      {"sampling disabled, sample text off", true, false, false, 0},
      {"sampling disabled, sample text switched on", true, true, false, 3},
      {"blocking mode", false, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A switch local to the case leaves the process-wide one alone.
    analytics::sampling::AtomicBool the_switch;
    (void)the_switch.Set(c.sample_text);
    CollectSettings settings = settings_;
    settings.disable_sampling = c.disable_sampling;
    settings.sample_text = &the_switch;
    // Room for 8 is more than the 3 samples sent, so blocking mode does not stall although nothing
    // is taken out until the reader returns.
    analytics::QuerySampleQueue samples(8);
    auto conn = StartPeer({"-count", "3"});
    ASSERT_TRUE(conn);
    CollectQuerySamples(
        *conn, samples, c.blocking, [](api::QuerySample& s) { s.user = "changed"; }, settings);
    ExpectPeerDone();
    auto got = Drain(samples);
    ASSERT_EQ(got.size(), c.want);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].query, FullSample(i).query);
      // Proves that the hook ran before queueing and that its change travels with the sample.
      EXPECT_EQ(got[i].user, "changed");
    }
  }
}

}  // namespace
}  // namespace nv::vitess::sniffer
