#include "telemetry/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/clock.h"

#include "core/panic.h"
#include "telemetry/test_sockets.h"

namespace nv::telemetry {
namespace {

using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixListener;

TEST(NewClientTest, ChoosesTheKindByNetworkAndAddress) {
  struct Case {
    std::string network, address;
    bool packet;
    std::string addr;
  } cases[] = {
      {"auto", "/run/agg/ipc.lum", false, "/run/agg/ipc.lum"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"unix", "relative.sock", false, "relative.sock"},
      {"udp", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp4", "localhost:8034", true, "127.0.0.1:8034"},
      {"udp6", "[::1]:8034", true, "[::1]:8034"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet);
    EXPECT_EQ((*client)->Addr(), c.addr);
  }
}

TEST(NewClientTest, Errors) {
  for (const char* address : {"127.0.0.1", "127.0.0.1:", "[::1", "no.such.host.invalid:8034"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(NewClient("udp", address).has_value());
  }
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unsupported network type: tcp");
  }
}

TEST(UdpClientTest, OneDatagramPerWrite) {
  UdpReceiver peer;
  auto client = NewClient("auto", peer.Addr());
  ASSERT_TRUE(client.has_value());
  WriteResult r = (*client)->Write("hello");
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, 5u);
  (*client)->Write("");  // the selection probe: an empty datagram
  EXPECT_EQ(peer.Recv(), "hello");
  EXPECT_EQ(peer.Recv(), "");
  EXPECT_TRUE((*client)->Close().ok());
  EXPECT_FALSE((*client)->Write("x").err.ok());
}

TEST(UnixClientTest, ReconnectsAfterThePeerGoesAway) {
  TempDir dir;
  std::string path = dir.path() + "/agg.sock";
  UnixClient client(path);

  WriteResult r = client.Write("abc");
  EXPECT_EQ(r.err.message(), "UnixClient.Write: cannot connect");
  EXPECT_EQ(r.n, 0u);

  auto listener = std::make_unique<UnixListener>(path);
  EXPECT_TRUE(client.Write("").err.ok());  // connects only
  EXPECT_TRUE(client.Write("abc").err.ok());
  ASSERT_TRUE(listener->Accept());
  EXPECT_EQ(listener->Read(3), "abc");

  // The peer disappears: the write fails and forgets the connection ...
  listener->Stop();
  EXPECT_FALSE(client.Write("lost").err.ok());
  EXPECT_EQ(client.Write("x").err.message(), "UnixClient.Write: cannot connect");
  // ... and a peer at the same path is found again by the next write.
  listener = std::make_unique<UnixListener>(path);
  EXPECT_TRUE(client.Write("back").err.ok());
  ASSERT_TRUE(listener->Accept());
  EXPECT_EQ(listener->Read(4), "back");

  // Reset drops the connection; the next write comes on a new one.
  client.Reset();
  EXPECT_TRUE(client.Write("again").err.ok());
  ASSERT_TRUE(listener->Accept());
  EXPECT_EQ(listener->Read(5), "again");

  EXPECT_EQ(client.Addr(), path);
  EXPECT_TRUE(client.Close().ok());
  EXPECT_EQ(client.Addr(), "<nil>");
  EXPECT_EQ(client.Write("x").err.message(), "UnixClient.Write: closed");
}

// A peer that accepts and never reads: the write gives up after its time-out, the next
// writes fail at once during the pause, and after it the client connects again.
TEST(UnixClientTest, StalledPeerCostsOneTimeOutPerPause) {
  TempDir dir;
  UnixListener peer(dir.path() + "/ipc.lum");
  FakeClock clock;
  UnixClientOptions options;
  options.write_timeout = std::chrono::milliseconds(200);
  options.clock = &clock;
  UnixClient client(dir.path() + "/ipc.lum", options);
  std::string chunk(64 * 1024, 'x');
  WriteResult r;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && r.err.ok(); i++) r = client.Write(chunk);  // fills the socket buffers
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.err, Error("write unix " + dir.path() + "/ipc.lum: i/o timeout"));
  ASSERT_TRUE(peer.Accept());

  started = std::chrono::steady_clock::now();
  r = client.Write("more");
  EXPECT_EQ(r.err, Error("UnixClient.Write: peer stalled, not connecting before the pause ends"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));

  clock.Advance(kStalledPeerPause);
  r = client.Write("again");
  EXPECT_EQ(r.err, Error());
  EXPECT_TRUE(r.unconfirmed);  // a fresh buffer takes bytes whether or not anyone reads
  ASSERT_TRUE(peer.Accept());  // a new connection
  r = client.Write("still");
  EXPECT_TRUE(r.unconfirmed);  // "again" is not read yet
  EXPECT_EQ(peer.Read(10), "againstill");
  r = client.Write("read");
  EXPECT_EQ(r.err, Error());
  EXPECT_FALSE(r.unconfirmed);  // everything before was taken: the peer reads again
  EXPECT_EQ(peer.Read(4), "read");
}

}  // namespace
}  // namespace nv::telemetry
