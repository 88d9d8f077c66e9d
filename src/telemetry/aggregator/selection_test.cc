/*
 * Tests the selection against real Unix and UDP sockets, mostly under a fake clock. The selection
 * blocks, so these tests run it on a second thread while the test thread advances the clock
 * through DriveRetries, feeds the sample queue and reads the peer. Closing the queue lets the
 * sender return, and the thread is joined before its result is compared. What was chosen, and
 * when, is read from the captured log lines. The death test and the starter test use the default
 * real clock instead.
 */
#include "telemetry/aggregator/selection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "log/log.h"
#include "telemetry/test_doubles.h"
#include "telemetry/test_sockets.h"

namespace nv::telemetry::aggregator {
namespace {

using std::chrono::milliseconds;
using telemetry::testing::LinesLog;
using telemetry::testing::TempDir;
using telemetry::testing::UdpReceiver;

// Keeps the process logger's lines with the fake time at which each was written.
class CapturedLog : public log::Output {
 public:
  explicit CapturedLog(Clock& clock) : clock_(clock) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Cuts the logger's prefix. The +1 steps past the bracket before the pid, so the next search
    // finds the one that closes it: "...] pid[12] hello" first becomes " pid[12] hello", then
    // "hello".
    std::string_view msg = line.substr(line.find("] pid[") + 1);
    msg = msg.substr(msg.find("] ") + 2);
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    lines_.emplace_back(clock_.Now(), std::string(msg));
  }
  std::vector<std::pair<Time, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(std::string_view prefix) const {
    // Works on the copy that lines() returns, so the mutex is not held here; taking it around this
    // call would lock it twice on one thread.
    for (const auto& [t, l] : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::pair<Time, std::string>> lines_;
};

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() : captured_(std::make_shared<CapturedLog>(clock_)) {
    log::SetOutput(captured_);
    options_.clock = &clock_;
    options_.raw_log = &raw_;
    options_.enter_checkin = [this](std::string_view n) {
      checkins_.push_back("enter " + std::string(n));
    };
    options_.leave_checkin = [this](std::string_view n) {
      checkins_.push_back("leave " + std::string(n));
    };
  }
  // Takes the captured log off the process logger before clock_, which it reads for each line, is
  // destroyed.
  ~SelectionTest() override { log::SetOutput(nullptr); }

  // Advances the fake clock by the retry delay each time the selection starts a new wait,
  // until `done`.
  void DriveRetries(const std::function<bool()>& done) {
    uint64_t seen = 0;
    // The bound is in real time, because the fake clock stands still if the selection hangs.
    auto deadline = std::chrono::steady_clock::now() + telemetry::testing::kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Advances once for each new wait, so the selection sees steps of exactly one retry delay.
      // The 20 ms limit lets the loop look at `done` again when no further wait comes.
      if (!clock_.AwaitWaits(seen + 1, milliseconds(20))) continue;
      seen = clock_.Waits();
      // The new wait may come from what runs after the condition came true, and an advance then
      // would move the clock further than the test means to.
      if (!done()) clock_.Advance(kRetryDelay);
    }
  }

  // Declared first because captured_ and options_ refer to it: members are built in this order and
  // destroyed in reverse.
  FakeClock clock_;
  std::shared_ptr<CapturedLog> captured_;
  LinesLog raw_;
  Options options_;
  std::vector<std::string> checkins_;
};

TEST_F(SelectionTest, FallsBackToTheNextAddressAfterFourSeconds) {
  TempDir dir;
  std::string dead = dir.path() + "/nobody.lum";
  UdpReceiver peer;
  SampleQueue samples(4);
  ExitQueue exited(1);
  Time start = clock_.Now();
  // Starts as an error, so the ok() check below passes only if the call has assigned its own
  // result.
  Error result = Error("not returned");
  std::atomic<bool> returned{false};
  std::thread selection([&] {
    result = TrySendToAggregator({dead, peer.Addr()}, false, "", samples, &exited, options_);
    returned = true;
  });
  DriveRetries([&] { return captured_->Has("Using"); });

  Sample s{0, 1, {}};
  s.Add("m", 1, kTypeGauge);
  samples.Send(std::move(s));
  EXPECT_EQ(peer.Recv(), "");  // the probe's empty datagram
  EXPECT_EQ(peer.Recv(), "m 1 g\n");
  samples.Close();
  EXPECT_EQ(exited.Recv(), 1);
  selection.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(result.ok());

  auto lines = captured_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // 15 probes of the dead path, 300 ms apart, until 4 seconds had passed.
  EXPECT_EQ(lines[0].first - start, milliseconds(4200));
  EXPECT_EQ(lines[0].second,
            "Ignoring aggregator URI " + dead + ": UnixClient.Write: cannot connect");
  EXPECT_EQ(lines[1].second, "Using aggregator URI " + peer.Addr());
  EXPECT_EQ(checkins_, (std::vector<std::string>{"enter aggregator.SendToAggregator",
                                                 "leave aggregator.SendToAggregator"}));
}

TEST_F(SelectionTest, NoValidAddress) {
  TempDir dir;
  std::string a = dir.path() + "/a.lum", b = dir.path() + "/b.lum";
  SampleQueue samples(1);
  Error result;
  std::atomic<bool> returned{false};
  std::thread selection([&] {
    // The last address has no port, so it cannot be dialled. With a UDP address that can be,
    // Choose would fall back to it instead of giving up.
    result = TrySendToAggregator({a, b, "127.0.0.1"}, true, "", samples, nullptr, options_);
    returned = true;
  });
  DriveRetries([&] { return returned.load(); });
  selection.join();
  EXPECT_EQ(result, Error("No valid aggregator URIs"));
  auto lines = captured_->lines();
  ASSERT_EQ(lines.size(), 3u);
  // The window counts from the start: later addresses get a single probe.
  EXPECT_EQ(lines[1].first, lines[0].first);
  EXPECT_EQ(lines[1].second, "Ignoring aggregator URI " + b + ": UnixClient.Write: cannot connect");
  EXPECT_EQ(lines[2].second,
            "Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address");
}

// The fallback is not for life: once the preferred socket answers, the sender goes back.
TEST_F(SelectionTest, SwitchesBackToTheUnixSocketWhenItAppears) {
  TempDir dir;
  std::string preferred = dir.path() + "/ipc.lum";
  UdpReceiver peer;
  SampleQueue samples(4);
  ExitQueue exited(1);
  std::thread selection([&] {
    EXPECT_TRUE(TrySendToAggregator({preferred, peer.Addr()}, true, "", samples, &exited, options_).ok());
  });
  DriveRetries([&] { return captured_->Has("Using"); });
  Sample s{0, 1, {}};
  s.Add("m", 1, kTypeGauge);
  // Passed without a move, because the same sample is sent twice more below.
  samples.Send(s);
  EXPECT_EQ(peer.Recv(), "");  // the probe
  EXPECT_TRUE(peer.Recv().has_value());

  // Still on the fallback while nobody listens on the socket: the recheck fails.
  uint64_t waits = clock_.Waits();
  clock_.Advance(kGiveUpCheckInterval);
  // The count was read before the advance, so a higher one shows that the waiter has come round
  // again; the recheck is over before the next sample goes out.
  ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
  samples.Send(s);
  EXPECT_TRUE(peer.Recv().has_value());

  telemetry::testing::UnixListener listener(preferred);
  waits = clock_.Waits();
  clock_.Advance(kGiveUpCheckInterval);
  ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
  samples.Send(s);
  // Connections are accepted in the order they were made. Each Probe opens and closes one of its
  // own without writing, so the third is the first to carry bytes.
  ASSERT_TRUE(listener.Accept());  // the recheck's probe
  ASSERT_TRUE(listener.Accept());  // the selection's probe
  ASSERT_TRUE(listener.Accept());  // the stream sender
  EXPECT_EQ(listener.Read(2).size(), 2u);
  samples.Close();
  EXPECT_EQ(exited.Recv(), 1);
  selection.join();

  std::vector<std::string> messages;
  for (const auto& [t, l] : captured_->lines()) messages.push_back(l);
  // The first message, not compared below, is the "Ignoring" line from before the socket existed.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "Using aggregator URI " + peer.Addr());
  EXPECT_EQ(messages[2], "aggregator URI " + preferred + " answers again, leaving " + peer.Addr());
  EXPECT_EQ(messages[3], "Using aggregator URI " + preferred);
}

// A UDP port nobody serves on this host refuses the probe; a served one does not.
TEST(ProbeTest, UdpProbeTellsARefusedPort) {
  UdpReceiver served;
  EXPECT_EQ(Probe(served.Addr()), Error());
  // Finds a port that nobody serves: binding to port 0 lets the kernel pick a free one,
  // getsockname reads its number, and close gives it up.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The "read udp" prefix shows that the refusal came back after the send, not from connect or the
  // send itself.
  EXPECT_EQ(Probe(closed), Error("read udp " + closed + ": Connection refused"));
}

// Both addresses fail their probes, so this reaches the second loop of Choose, which asks only
// that the UDP address can be dialled.
TEST_F(SelectionTest, RefusedUdpIsStillUsedWhenNothingAnswers) {
  TempDir dir;
  std::string a = dir.path() + "/a.lum";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  SampleQueue samples(1);
  Error result;
  std::atomic<bool> returned{false};
  std::thread selection([&] {
    result = TrySendToAggregator({a, closed}, true, "", samples, nullptr, options_);
    returned = true;
  });
  // The sender runs on the UDP address until its queue closes: the agent does not end.
  DriveRetries([&] { return captured_->Has("no aggregator answers yet; sending to " + closed); });
  // DriveRetries also returns when its time bound runs out, so the log line has to be checked
  // again.
  ASSERT_TRUE(captured_->Has("no aggregator answers yet; sending to " + closed));
  samples.Close();
  selection.join();
  // An ok result means that the loop ended through the closed queue, not for want of an address.
  EXPECT_TRUE(result.ok()) << result.message();
}

TEST(SelectionDeathTest, NoValidAddressIsFatal) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SampleQueue samples(1);
  // With an empty list both loops of Choose have nothing to visit, so the process ends without
  // waiting out the retry window on the real clock.
  EXPECT_EXIT(SendToAggregator({}, true, "", samples, nullptr), ::testing::ExitedWithCode(1),
              "No valid aggregator URIs");
}

TEST(StartSendToAggregatorTest, RunsThroughTheGivenStarter) {
  UdpReceiver peer;
  auto samples = std::make_shared<SampleQueue>(1);
  auto exited = std::make_shared<ExitQueue>(1);
  std::string started;
  std::thread task;
  LinesLog raw;
  Options options;
  options.raw_log = &raw;
  StartSendToAggregator(
      [&](std::string name, std::function<void()> fn) {
        started = name;
        task = std::thread(std::move(fn));
      },
      {peer.Addr()}, true, "", samples, exited, options);
  samples->Close();
  EXPECT_EQ(exited->Recv(), 1);
  // Joins before raw goes out of scope, since the options moved into the task still point to it.
  task.join();
  EXPECT_EQ(started, "SendToAggregator");
}

}  // namespace
}  // namespace nv::telemetry::aggregator
