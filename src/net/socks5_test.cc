/*
 * Runs Socks5Dialer against a scripted proxy on the loopback address and checks the bytes it
 * sends, its error texts and the closing of the connection. RunPeer plays a list of steps on the
 * proxy side while the dialer connects, then sums up the run in an Outcome. Two table tests go
 * through it, one for failed handshakes and one for request and reply formats; the last test
 * drives the dialer directly with targets it refuses itself.
 */
#include "net/socks5.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>

#include "api_standin/standin.h"

namespace nv::net {
namespace {

using standin::ReadN;
using standin::ScriptedPeer;
using standin::WriteAll;

// One scripted exchange: expect these bytes from the client, send these, or close our side.
struct Step {
  // kExpect reads as many bytes as it holds and compares them, kSend writes its bytes, and kShut
  // ends only the sending side, so the dialer meets EOF where it waits for a reply.
  enum Kind { kExpect, kSend, kShut } kind;
  std::string bytes;
};
Step Expect(std::string b) { return {Step::kExpect, std::move(b)}; }
Step Send(std::string b) { return {Step::kSend, std::move(b)}; }
Step Shut() { return {Step::kShut, ""}; }

// Takes ints so that byte values above 127 and characters can be mixed in one list; zero bytes are
// kept.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Without a user name the dialer offers one method, 0; with one it offers two, 0 and 2.
const std::string kGreet = B({5, 1, 0});
const std::string kGreetAuth = B({5, 2, 0, 2});
// CONNECT to 127.0.0.1:80.
const std::string kConnect = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});

// Runs one dial against a peer playing `steps`; returns the error text ("" on success) and
// whether every expected byte sequence arrived as scripted.
struct Outcome {
  std::string error;
  bool script_ok = true;
  bool closed = false;
};

Outcome RunPeer(std::vector<Step> steps, std::string user = "", std::string pass = "",
                std::string target = "127.0.0.1:80") {
  std::mutex mu;
  bool ok = true;
  ScriptedPeer peer([&](int fd) {
    for (const auto& s : steps) {
      if (s.kind == Step::kExpect) {
        std::string got = ReadN(fd, s.bytes.size());
        std::lock_guard lock(mu);
        // One mismatch sticks: a later match cannot turn ok back to true, and the script still
        // plays on so that the dialer gets its replies.
        ok = ok && got == s.bytes;
      } else if (s.kind == Step::kSend) {
        WriteAll(fd, s.bytes);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
    }
  });
  Socks5Dialer d(user, pass, "tcp", "127.0.0.1:" + std::to_string(peer.port()), Direct(),
                 Millis(10000));
  auto conn = d.Dial("tcp", target);
  Outcome out;
  if (!conn) out.error = conn.error().message();
  if (conn) {
    // The connection carries the target's data once the handshake is over.
    char buf[5];
    // A script for a successful dial must send "hello" after the connect reply. These five bytes
    // show that the dialer consumed the bound address and port exactly: one byte too many or too
    // few would garble them.
    if (!conn->ReadFull(buf, 5).ok() || std::string(buf, 5) != "hello") out.error = "no target data";
    // A successful dial leaves the connection open, so it is closed here before the wait below.
    // After a failure nothing here closes it, and out.closed then speaks for the dialer.
    conn->Close();
  }
  out.closed = peer.WaitClientClosed();
  std::lock_guard lock(mu);
  out.script_ok = ok;
  return out;
}

// Closing on the boundary of a read yields "EOF", closing inside one "unexpected EOF": the "cut
// bound address" case sends only 10, 0 of a four-byte address.
TEST(Socks5Test, HandshakeFailuresCloseTheConnection) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string user, pass;
    const char* want;  // "A" stands for the proxy's address
  } cases[] = {
      {"method 255",
       {Expect(kGreet), Send(B({5, 255}))},
       "",
       "",
       "proxy: SOCKS5 proxy at A requires authentication"},
      {"version 4",
       {Expect(kGreet), Send(B({4, 0}))},
       "",
       "",
       "proxy: SOCKS5 proxy at A has unexpected version 4"},
      {"no greeting answer",
       {Expect(kGreet), Shut()},
       "",
       "",
       "proxy: failed to read greeting from SOCKS5 proxy at A: EOF"},
      {"half a greeting answer",
       {Expect(kGreet), Send(B({5})), Shut()},
       "",
       "",
       "proxy: failed to read greeting from SOCKS5 proxy at A: unexpected EOF"},
      {"credentials refused",
       {Expect(kGreetAuth), Send(B({5, 2})), Expect(B({1, 2, 'u', 'x', 2, 'p', 'w'})),
        Send(B({1, 1}))},
       "ux",
       "pw",
       "proxy: SOCKS5 proxy at A rejected username/password"},
      {"no authentication reply",
       {Expect(kGreetAuth), Send(B({5, 2})), Expect(B({1, 2, 'u', 'x', 2, 'p', 'w'})), Shut()},
       "ux",
       "pw",
       "proxy: failed to read authentication reply from SOCKS5 proxy at A: EOF"},
      {"connect refused",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Send(B({5, 5, 0, 1}))},
       "",
       "",
       "proxy: SOCKS5 proxy at A failed to connect: connection refused"},
      {"reply code 9",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Send(B({5, 9, 0, 1}))},
       "",
       "",
       "proxy: SOCKS5 proxy at A failed to connect: unknown error"},
      {"no connect reply",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Shut()},
       "",
       "",
       "proxy: failed to read connect reply from SOCKS5 proxy at A: EOF"},
      {"address type 7",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Send(B({5, 0, 0, 7}))},
       "",
       "",
       "proxy: got unknown address type 7 from SOCKS5 proxy at A"},
      {"cut bound address",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Send(B({5, 0, 0, 1, 10, 0})), Shut()},
       "",
       "",
       "proxy: failed to read address from SOCKS5 proxy at A: unexpected EOF"},
      {"no domain length",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Send(B({5, 0, 0, 3})), Shut()},
       "",
       "",
       "proxy: failed to read domain length from SOCKS5 proxy at A: EOF"},
      {"no bound port",
       {Expect(kGreet), Send(B({5, 0})), Expect(kConnect), Send(B({5, 0, 0, 1, 10, 0, 0, 1})),
        Shut()},
       "",
       "",
       "proxy: failed to read port from SOCKS5 proxy at A: EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunPeer(c.steps, c.user, c.pass);
    std::string want = c.want;
    // The proxy's address is only known once the peer runs: compare around it.
    size_t a = want.find(" A");
    // "... proxy at A: EOF" splits into head "... proxy at " and tail ": EOF". Where A ends the
    // text the tail is empty and only the head is really tested.
    std::string head = want.substr(0, a + 1), tail = want.substr(a + 2);
    EXPECT_TRUE(out.error.starts_with(head + "127.0.0.1:")) << out.error;
    EXPECT_TRUE(out.error.ends_with(tail)) << out.error;
    EXPECT_TRUE(out.script_ok);
    EXPECT_TRUE(out.closed);
  }
}

// The user name makes the dialer offer both methods, but the peer picks 0, so the connect request
// must follow without credentials. The reply's address type need not match the request's: the IPv6
// case is answered with a four-byte name.
TEST(Socks5Test, ConnectRequestsAndBoundAddresses) {
  std::string long_name(255, 'a');
  struct Case {
    const char* name;
    std::string target;
    // The port closes each request, high byte first: 3306 is 0x0c, 0xea, as 12 * 256 + 234.
    std::string request;  // after 5, 1, 0
    std::string reply;
  } cases[] = {
      {"IPv4", "10.1.2.3:3306", B({1, 10, 1, 2, 3, 0x0c, 0xea}), B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"IPv4 in IPv6 form", "[::ffff:10.1.2.3]:1", B({1, 10, 1, 2, 3, 0, 1}),
       B({5, 0, 0, 4}) + std::string(16, '\0') + B({0, 0})},
      {"IPv6", "[2001:db8::1]:443",
       B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}),
       B({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1})},
      {"name", "api.example.com:443", B({3, 15}) + "api.example.com" + B({1, 0xbb}),
       B({5, 0, 0, 1, 1, 2, 3, 4, 0, 1})},
      {"255-byte name", long_name + ":80", B({3, 255}) + long_name + B({0, 80}),
       B({5, 0, 0, 1, 1, 2, 3, 4, 0, 1})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunPeer({Expect(kGreetAuth), Send(B({5, 0})), Expect(B({5, 1, 0}) + c.request),
                           Send(c.reply + "hello")},
                          "user", "pw", c.target);
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.script_ok);
  }
}

// The refusals come at three points: "udp" before a connection is made, bad ports after connecting
// but before the greeting, and the 256-byte name only once the greeting is answered. That last
// case is why the peer has to reply to kGreet.
TEST(Socks5Test, RefusesBadTargetsAfterConnecting) {
  ScriptedPeer peer([](int fd) {
    if (ReadN(fd, 3) == kGreet) WriteAll(fd, B({5, 0}));
  });
  Socks5Dialer d("", "", "tcp", "127.0.0.1:" + std::to_string(peer.port()), Direct());
  struct Case {
    const char* network;
    std::string target;
    std::string want;
  } cases[] = {
      {"udp", "h:1", "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"tcp", "h:x1", "proxy: failed to parse port number: x1"},
      {"tcp", "h:0", "proxy: port number out of range: 0"},
      {"tcp", "h:65536", "proxy: port number out of range: 65536"},
      {"tcp", std::string(256, 'b') + ":1",
       "proxy: destination hostname too long: " + std::string(256, 'b')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto conn = d.Dial(c.network, c.target);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nv::net
