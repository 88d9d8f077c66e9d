#include "telemetry/send_loops.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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
  // The lost points (with their sent counts and the total that rode on the second) show in
  // the running total of drops.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "after");  // names sort before the sent count
  EXPECT_EQ(got[1].name, "agents.agent.metrics_dropped.total");
  EXPECT_EQ(got[1].value, 5);
  EXPECT_EQ(got[1].type, kTypeTotal);

  samples.Close();
  sender.join();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "sendLumsToAggregatorStream(" + path +
                             ") (exiting): cntMetrics=10  cntBytes=379  cntWrites=4  "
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

// An aggregator that accepts and never reads: the sender drops and counts instead of
// holding the queue, reports the failure once, and still ends promptly when the queue closes.
TEST(SendLoopsTest, StalledAggregatorNeverHoldsTheQueue) {
  TempDir dir;
  std::string path = dir.path() + "/ipc.lum";
  UnixListener peer(path);
  SampleQueue samples(8);
  ExitQueue exited(1);
  LinesLog log;
  auto reports = std::make_shared<Chan<Error>>(16);
  SendOptions options;
  options.delivery = [reports](const Error& e) { reports->Send(e); };
  std::thread sender(
      [&] { SendLumsToAggregator(samples, &exited, path, "agent", log, RealClock(), options); });
  // About 1.2 kB per sample: 4000 of them are far more than the socket buffers hold.
  auto produced = std::make_shared<Chan<int>>(1);
  std::thread producer([&samples, produced] {
    for (int i = 0; i < 4000; i++) {
      Sample s{1, kSecond + static_cast<Ts>(i), {}};
      for (int k = 0; k < 20; k++) {
        s.Add("host.status.some_rather_long_metric_name_number_" + std::to_string(k), i,
              kTypeGauge);
      }
      samples.Send(std::move(s));
    }
    produced->Send(1);
  });
  ASSERT_TRUE(peer.Accept());
  auto first = reports->RecvFor(seconds(30));
  ASSERT_TRUE(first.value.has_value());
  EXPECT_EQ(*first.value, Error("write unix " + path + ": i/o timeout"));
  // Every sample is taken within a few write time-outs, not held until the peer reads.
  EXPECT_TRUE(produced->RecvFor(seconds(30)).value.has_value());
  producer.join();
  auto closed_at = std::chrono::steady_clock::now();
  samples.Close();
  EXPECT_TRUE(exited.RecvFor(seconds(5)).value.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, kWriteTimeout + seconds(1));
  sender.join();
  EXPECT_TRUE(reports->TryRecv().empty());  // one report for the whole stall
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("(last error: UnixClient.Write: peer stalled"), std::string::npos)
      << log.lines()[0];
}

// A listener that never accepts and whose backlog is full cannot hold the caller in connect.
TEST(UnixClientTest, FullBacklogIsCannotConnect) {
  TempDir dir;
  std::string path = dir.path() + "/backlog.lum";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  // The writes run on a task of their own so that a blocking connect fails the test instead
  // of hanging it.
  auto results = std::make_shared<Chan<Error>>(8);
  std::thread([results, path] {
    std::vector<std::unique_ptr<UnixClient>> clients;
    for (int i = 0; i < 4; i++) {
      clients.push_back(std::make_unique<UnixClient>(path));
      results->Send(clients.back()->Write("x").err);
    }
  }).detach();
  Error last;
  for (int i = 0; i < 4; i++) {
    auto got = results->RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(got.value.has_value()) << "connect " << i << " blocked";
    last = *got.value;
  }
  EXPECT_EQ(last, Error("UnixClient.Write: cannot connect"));
  close(fd);
}

}  // namespace
}  // namespace nv::telemetry
