#include "telemetry/sender.h"

#include <gtest/gtest.h>

#include "core/panic.h"
#include "telemetry/test_doubles.h"
#include "telemetry/test_sockets.h"
#include "telemetry/wire_format.h"

namespace nv::telemetry {
namespace {

using testing::LinesLog;
using testing::RecordingClient;
using testing::UdpReceiver;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Ts kSecond = 1'700'000'000;

Time At(Ts second, int ms) { return Time(seconds(second)) + milliseconds(ms); }

Sample MakeSample(uint64_t host, Ts ts, int points, size_t name_len = 8, uint8_t type = 'g') {
  Sample s{host, ts, {}};
  for (int i = 0; i < points; i++) {
    std::string name = "m." + std::to_string(100 + i);
    name.resize(std::max(name_len, name.size()), 'x');
    s.Add(name, 10 + i, type);
  }
  return s;
}

std::vector<DecodedObservation> Decode(const std::string& datagram) {
  auto d =
      DecodeBinbuf(std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d.has_value() ? *d : std::vector<DecodedObservation>{};
}

TEST(TextSenderTest, ExactDatagramsOnLoopback) {
  UdpReceiver peer;
  auto client = NewClient("udp", peer.Addr());
  ASSERT_TRUE(client.has_value());
  LinesLog log;
  FakeClock clock;
  TextSender sender(**client, "Agent X", log, clock.Now());

  Sample empty{5, kSecond, {}};
  sender.Send(empty);
  EXPECT_EQ(empty.GetNumMetrics(), 0u);  // no sent-count point either

  Sample host0{0, kSecond, {}};
  host0.Add("a.t", 1500, kTypeTime);
  sender.Send(host0);
  Sample host7{7, kSecond, {}};
  host7.Add("x", 2, kTypeGauge);
  sender.Send(host7);

  // The empty sample sent nothing: the first datagram is the next sample's.
  EXPECT_EQ(peer.Recv(), "a.t 1.5us t\nagents.agent_x.metrics_sent.count 1 c\n");
  EXPECT_EQ(peer.Recv(), "7 agents.agent_x.metrics_sent.count 1 c\n7 x 2 g\n");
  EXPECT_EQ(sender.stats().metrics, 4u);
  EXPECT_EQ(sender.stats().writes, 2u);
}

TEST(TextSenderTest, PacketsCloseOnceTheyPass507Bytes) {
  RecordingClient client;
  LinesLog log;
  TextSender sender(client, "", log, Time());
  // Lines of 29 bytes: after 17 of them (with 16 line feeds) a packet holds 509 bytes.
  Sample s = MakeSample(0, kSecond, 40, 24);
  sender.Send(s);
  ASSERT_EQ(client.writes.size(), 3u);
  EXPECT_EQ(client.writes[0].size(), 509u);
  EXPECT_NE(client.writes[0].back(), '\n');
  EXPECT_EQ(client.writes[1].size(), 509u);
  EXPECT_EQ(client.writes[2].size(), 6u * 30);
  EXPECT_EQ(client.writes[2].back(), '\n');
  EXPECT_EQ(client.writes[1].substr(0, 30), "m.117xxxxxxxxxxxxxxxxxxx 27 g\n");
}

TEST(TextSenderTest, RequiresAPacketClient) {
  RecordingClient stream(false);
  LinesLog log;
  try {
    TextSender sender(stream, "a", log, Time());
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "plain over unix socket not yet supported");
  }
}

TEST(TextSenderTest, CountsFailuresAndSummarises) {
  RecordingClient client;
  LinesLog log;
  FakeClock clock(At(kSecond, 0));
  TextSender sender(client, "", log, clock.Now());
  client.fail_next = 1;
  Sample a = MakeSample(0, kSecond, 2);
  sender.Send(a);
  client.short_next = 1;
  Sample b = MakeSample(0, kSecond, 1);
  sender.Send(b);

  sender.stats().MaybeSummary(clock.Now() + seconds(599));
  EXPECT_TRUE(log.lines().empty());
  sender.stats().MaybeSummary(clock.Now() + seconds(600));
  sender.stats().MaybeSummary(clock.Now() + seconds(1200));
  sender.stats().ExitLine();
  std::vector<std::string> want = {
      "SendToAggregator(rec:1): cntMetrics=3  cntBytes=42  cntWrites=2  cntWriteErrors=2 (last "
      "error: error sending packet (14 bytes) to aggregator: sent 13 bytes)",
      "SendToAggregator(rec:1): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last "
      "error: <nil>)",
      "SendToAggregator(rec:1) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
      "cntWriteErrors=0 (last error: <nil>)",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(BinarySenderTest, DatagramsOnLoopback) {
  UdpReceiver peer;
  auto client = NewClient("udp", peer.Addr());
  ASSERT_TRUE(client.has_value());
  LinesLog log;
  BinarySender sender("sendLumsToAggregatorPacket", **client, "", log, Time(), kBinaryPacketLimit);

  Sample small{5, 0x01020304, {}};
  small.Add("ab", 1.5, kTypeGauge);
  sender.Write(small);
  std::string want = {
      0, 28, 0, 1, 0, 0, 0,   0, 0,   0,  0, 5, 1, 2, 3, 4, 0x3f, static_cast<char>(0xf8),
      0, 0,  0, 0, 0, 0, 'g', 2, 'a', 'b'};
  EXPECT_EQ(peer.Recv(), want);

  // Observations with 20-byte names: 16 to a datagram.
  sender.Write(MakeSample(9, kSecond, 17, 20));
  auto first = peer.Recv();
  auto second = peer.Recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 496u);
  EXPECT_EQ(Decode(*first).size(), 16u);
  auto rest = Decode(*second);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].name, "m.116xxxxxxxxxxxxxxx");
  EXPECT_EQ(rest[0].host, 9u);
  EXPECT_EQ(rest[0].timestamp, kSecond);
}

TEST(BinarySenderTest, FailedWritesResetTheClientAndGoOn) {
  RecordingClient client(false);
  LinesLog log;
  BinarySender sender("sendLumsToAggregatorStream", client, "", log, Time(), kBinaryPacketLimit);
  client.short_next = 1;
  sender.Write(MakeSample(1, kSecond, 20, 20));
  EXPECT_EQ(client.writes.size(), 2u);  // the second buffer is still written
  EXPECT_EQ(client.resets, 1);
  EXPECT_EQ(sender.stats().write_errors, 1u);
  EXPECT_EQ(sender.stats().last_error.message(),
            "error sending lum (16 obs 496 bytes) to aggregator: sent 495 bytes");
  client.fail_next = 1;
  sender.Write(MakeSample(1, kSecond, 1));
  EXPECT_EQ(sender.stats().last_error.message(), "boom");
  EXPECT_EQ(client.resets, 2);
  EXPECT_EQ(sender.stats().writes, 3u);
  EXPECT_EQ(sender.stats().metrics, 21u);
}

TEST(BinarySenderTest, ObservationsThatCannotBeEncoded) {
  RecordingClient client(false);
  LinesLog log;
  {
    // A name longer than one length byte can hold is left out; the rest still goes.
    BinarySender sender("s", client, "", log, Time(), kBinaryStreamLimit);
    Sample s{1, kSecond, {}};
    s.Add(std::string(256, 'l'), 1, kTypeGauge);
    s.Add("short", 2, kTypeGauge);
    sender.Write(s);
    ASSERT_EQ(client.writes.size(), 1u);
    auto obs = Decode(client.writes[0]);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].name, "short");
  }
  {
    // An observation that does not fit an empty buffer drops the rest of the sample.
    BinarySender sender("s", client, "", log, Time(), 60);
    Sample s{1, kSecond, {}};
    s.Add("a", 1, kTypeGauge);
    s.Add(std::string(40, 'b'), 2, kTypeGauge);
    s.Add("c", 3, kTypeGauge);
    sender.Write(s);
    ASSERT_EQ(client.writes.size(), 2u);
    EXPECT_EQ(Decode(client.writes[1]).size(), 1u);
    EXPECT_EQ(sender.stats().last_error.message(), "encodeObservationsBinbuf returned 0");
    EXPECT_EQ(sender.stats().write_errors, 0u);
  }
}

// Failed writes count their points as dropped; the delivery report hears of the first
// failure and of the recovery only; the running total of drops rides on at most one sample
// per second once something was dropped.
TEST(BinarySenderTest, DropsAreCountedReportedAndSent) {
  RecordingClient client(false);
  LinesLog log;
  BinarySender sender("sendLumsToAggregatorStream", client, "agent", log, Time(),
                      kBinaryStreamLimit);
  std::vector<Error> reports;
  sender.stats().set_delivery_report([&](const Error& e) { reports.push_back(e); });
  auto send = [&](Ts ts, int points) {
    Sample s = MakeSample(1, ts, points);
    sender.AddSentCount(s);
    sender.Write(s);
    return s;
  };
  Sample s = send(kSecond, 2);
  EXPECT_FALSE(s.Has("agents.agent.metrics_dropped.total"));  // nothing dropped yet
  client.fail_next = 2;
  send(kSecond, 2);
  send(kSecond, 3);
  // The points, their sent counts, and the total of 3 that rode on the second failed one.
  EXPECT_EQ(sender.stats().dropped_total(), 8u);
  EXPECT_TRUE(sender.stats().failing());
  s = send(kSecond, 1);  // the lost total goes again in the same second
  ASSERT_TRUE(s.Has("agents.agent.metrics_dropped.total"));
  EXPECT_EQ(s.points.at("agents.agent.metrics_dropped.total").value, 8);
  EXPECT_EQ(s.points.at("agents.agent.metrics_dropped.total").type, kTypeTotal);
  EXPECT_FALSE(send(kSecond, 1).Has("agents.agent.metrics_dropped.total"));  // same second
  EXPECT_TRUE(send(kSecond + 2, 1).Has("agents.agent.metrics_dropped.total"));
  EXPECT_EQ(reports, (std::vector<Error>{Error("boom"), Error()}));
  EXPECT_FALSE(sender.stats().failing());

  // A write into a fresh connection after a stall proves nothing until confirmed.
  sender.stats().Delivered(Error("stalled"), 1);
  sender.stats().Delivered(Error(), 1, /*unconfirmed=*/true);
  EXPECT_TRUE(sender.stats().failing());
  sender.stats().Delivered(Error(), 1);
  EXPECT_FALSE(sender.stats().failing());
  EXPECT_EQ(reports, (std::vector<Error>{Error("boom"), Error(), Error("stalled"), Error()}));
}

TEST(SentCountTest, NameAndValue) {
  EXPECT_EQ(SentCountMetricName("nv-vitess-metrics"),
            "agents.nv_vitess_metrics.metrics_sent.count");
  EXPECT_EQ(SentCountMetricName(""), "");
  Sample s = MakeSample(1, 2, 3);
  AddSentCount(s, SentCountMetricName("a"));
  ASSERT_TRUE(s.Has("agents.a.metrics_sent.count"));
  EXPECT_EQ(s.points.at("agents.a.metrics_sent.count").value, 3);
  EXPECT_EQ(s.points.at("agents.a.metrics_sent.count").type, kTypeCount);
  Sample none = MakeSample(1, 2, 0);
  AddSentCount(none, SentCountMetricName("a"));
  EXPECT_EQ(none.GetNumMetrics(), 0u);
}

class PacketPacerTest : public ::testing::Test {
 protected:
  PacketPacerTest()
      : sender_("p", client_, "", log_, Time(), kBinaryPacketLimit), pacer_(sender_, clock_) {}

  // Host ids number the samples, so the order of the writes can be read back.
  void Receive(uint64_t id, Ts ts, int points, int at_ms) {
    clock_.Set(At(kSecond, at_ms));
    pacer_.OnSample(MakeSample(id, ts, points));
  }
  void Tick(int at_ms) {
    clock_.Set(At(kSecond, at_ms));
    pacer_.OnTick();
  }
  std::vector<uint64_t> Sent() const {
    std::vector<uint64_t> ids;
    for (const auto& w : client_.writes) ids.push_back(Decode(w).at(0).host);
    return ids;
  }

  RecordingClient client_;
  LinesLog log_;
  FakeClock clock_;
  BinarySender sender_;
  PacketPacer pacer_;
};

TEST_F(PacketPacerTest, EarlierSecondGoesAtOnceCurrentSecondWaits) {
  Receive(1, kSecond - 1, 1, 100);
  Receive(2, kSecond, 1, 100);
  EXPECT_EQ(Sent(), std::vector<uint64_t>{1});
  EXPECT_EQ(pacer_.queued(), 1u);
  Tick(20);  // within the first 29 ms of a second: nothing
  EXPECT_EQ(pacer_.queued(), 1u);
  Tick(800);  // past 725 ms: everything
  EXPECT_EQ(Sent(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(pacer_.queued(), 0u);
}

TEST_F(PacketPacerTest, PartialFlushesFollowTheAverage) {
  for (uint64_t id = 1; id <= 10; id++) Receive(id, kSecond, 1, 50);
  // Average 100: step (300 + 25) / 50 = 6; at 72.5 ms past the start 10 points are due.
  Tick(29 + 72);
  EXPECT_EQ(Sent().size(), 6u);
  // Then 10 - 6 = 4 are behind, fewer than a step.
  Tick(29 + 73);
  EXPECT_EQ(Sent().size(), 10u);
  // Ahead of schedule a tick still sends one sample.
  Receive(11, kSecond, 1, 110);
  Receive(12, kSecond, 1, 110);
  Tick(110);
  EXPECT_EQ(Sent().size(), 11u);
}

TEST_F(PacketPacerTest, LateSampleFlushesAndUpdatesTheAverage) {
  Receive(1, kSecond, 20, 100);
  Receive(2, kSecond, 5, 730);  // late in the second: flush the queue, then send this one
  EXPECT_EQ(Sent(), (std::vector<uint64_t>{1, 2}));
  EXPECT_DOUBLE_EQ(pacer_.average(), (20 + 14 * 100.0) / 15);
  Receive(3, kSecond, 5, 740);
  EXPECT_DOUBLE_EQ(pacer_.average(), (20 + 14 * 100.0) / 15);  // nothing was queued since
}

}  // namespace
}  // namespace nv::telemetry
