#include "telemetry/send_loops.h"

#include <gtest/gtest.h>

#include <thread>

#include "telemetry/test_doubles.h"
#include "telemetry/test_sockets.h"
#include "telemetry/wire_format.h"

namespace nv::telemetry {
namespace {

using testing::LinesLog;
using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixListener;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Ts kSecond = 1'700'000'000;

Sample OnePoint(uint64_t host, Ts ts, const std::string& name, double value) {
  Sample s{host, ts, {}};
  s.Add(name, value, kTypeGauge);
  return s;
}

// Reads one length-prefixed buffer from the stream and decodes it.
std::vector<DecodedObservation> ReadBuffer(UnixListener& peer) {
  std::string head = peer.Read(2);
  if (head.size() != 2) return {};
  size_t len = BinbufFrameLength(std::span(reinterpret_cast<const uint8_t*>(head.data()), 2));
  std::string buf = head + peer.Read(len - 2);
  auto d = DecodeBinbuf(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  return d.has_value() ? *d : std::vector<DecodedObservation>{};
}

// A real Unix client that also reports the outcome of each write, so the test can follow
// the sender step by step.
class ReportingClient : public UnixClient {
 public:
  explicit ReportingClient(std::string path) : UnixClient(std::move(path)) {}
  WriteResult Write(std::string_view data) override {
    WriteResult r = UnixClient::Write(data);
    results.Send(r.err);
    return r;
  }
  Chan<Error> results{16};
};

TEST(SendLoopsTest, StreamSurvivesTheSocketGoingAwayAndComingBack) {
  TempDir dir;
  std::string path = dir.path() + "/ipc.lum";
  auto peer = std::make_unique<UnixListener>(path);
  ReportingClient client(path);
  SampleQueue samples(4);
  LinesLog log;
  std::thread sender(
      [&] { sendLumsToAggregatorStream(samples, client, "agent", log, RealClock()); });

  samples.Send(OnePoint(3, kSecond, "before", 1));
  EXPECT_EQ(client.results.Recv(), Error());
  ASSERT_TRUE(peer->Accept());
  auto got = ReadBuffer(*peer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "agents.agent.metrics_sent.count");
  EXPECT_EQ(got[1].name, "before");

  peer->Stop();
  samples.Send(OnePoint(3, kSecond, "lost.1", 1));
  EXPECT_NE(client.results.Recv(), Error());  // the old connection is broken
  samples.Send(OnePoint(3, kSecond, "lost.2", 1));
  EXPECT_EQ(client.results.Recv(), Error("UnixClient.Write: cannot connect"));
  peer = std::make_unique<UnixListener>(path);
  samples.Send(OnePoint(3, kSecond, "after", 1));
  EXPECT_EQ(client.results.Recv(), Error());
  ASSERT_TRUE(peer->Accept());
  got = ReadBuffer(*peer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "after");  // names sort before the sent count

  samples.Close();
  sender.join();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "sendLumsToAggregatorStream(" + path +
                             ") (exiting): cntMetrics=8  cntBytes=291  cntWrites=4  "
                             "cntWriteErrors=2 (last error: UnixClient.Write: cannot connect)"});
}

TEST(SendLoopsTest, BinarySenderPutsTheExitToken) {
  UdpReceiver peer;
  SampleQueue samples(4);
  ExitQueue exited(1);
  LinesLog log;
  std::thread sender(
      [&] { SendLumsToAggregator(samples, &exited, peer.Addr(), "", log, RealClock()); });
  samples.Send(OnePoint(1, kSecond, "old", 1));  // long past: sent at once
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 16u + 10 + 3);
  samples.Close();
  EXPECT_EQ(exited.Recv(), 1);
  sender.join();
}

TEST(SendLoopsTest, UnusableAddressIsFatal) {
  SampleQueue samples(1);
  LinesLog log;
  EXPECT_THROW(SendLumsToAggregator(samples, nullptr, "127.0.0.1", "", log), std::runtime_error);
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          "unable to create client for 127.0.0.1 : address 127.0.0.1: missing port in address"});
}

TEST(SendLoopsTest, TextSenderSummarisesEvery600SecondsAndExits) {
  UdpReceiver peer;
  SampleQueue samples(4);
  ExitQueue exited(1);
  LinesLog log;
  FakeClock clock{Time(seconds(kSecond))};
  std::thread sender([&] { SendToAggregator(samples, &exited, peer.Addr(), "", log, clock); });

  samples.Send(OnePoint(0, kSecond, "x", 2));
  EXPECT_EQ(peer.Recv(), "x 2 g\n");
  clock.Advance(seconds(600));
  ASSERT_TRUE(log.WaitFor(1));
  samples.Close();
  EXPECT_EQ(exited.Recv(), 1);
  sender.join();
  std::string addr = peer.Addr();
  std::vector<std::string> want = {
      "SendToAggregator(" + addr +
          "): cntMetrics=1  cntBytes=6  cntWrites=1  cntWriteErrors=0 (last error: <nil>)",
      "SendToAggregator(" + addr +
          ") (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: "
          "<nil>)",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(SendLoopsTest, DatagramSenderPacesOnItsTicks) {
  UdpReceiver peer;
  auto client = NewClient("udp", peer.Addr());
  ASSERT_TRUE(client.has_value());
  SampleQueue samples(0);
  LinesLog log;
  FakeClock clock(Time(seconds(kSecond)) + milliseconds(100));
  std::thread sender(
      [&] { sendLumsToAggregatorPacket(samples, **client, "", log, clock, Duration(0)); });

  samples.Send(OnePoint(1, kSecond - 1, "old", 1));
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  samples.Send(OnePoint(2, kSecond, "queued", 1));
  samples.Send(OnePoint(3, kSecond - 1, "old.again", 1));
  // The earlier second overtakes the queued sample; the queued one waits for a tick past
  // 725 ms.
  got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("old.again"), std::string::npos);
  clock.Advance(milliseconds(700));
  got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("queued"), std::string::npos);
  samples.Close();
  sender.join();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind(
                "sendLumsToAggregatorPacket(" + peer.Addr() + ") (exiting): cntMetrics=3", 0),
            0u);
}

}  // namespace
}  // namespace nv::telemetry
