#include "vitess/vitess_client.h"
#include "core/testing/memory.h"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "api_standin/standin.h"
#include "core/panic.h"
#include "log/testing_log.h"
#include "net/curl_transport.h"

namespace nv::vitess {
namespace {

TEST(ParseURL, AcceptsAndRejects) {
  struct Case {
    std::string text, want_error;
  };
  const Case cases[] = {
      {"http://localhost:15000", ""},
      {"https://u:p@10.0.0.1:1", ""},
      {"http://[::1]:65534", ""},
      {"http://localhost", "invalid VT URL: \"http://localhost\""},
      {"http://localhost:", "invalid VT URL: \"http://localhost:\""},
      {"http://localhost:15000/debug", "invalid VT URL: \"http://localhost:15000/debug\""},
      {"http://localhost:15000?x=1", "invalid VT URL: \"http://localhost:15000?x=1\""},
      {"http://localhost:15000#top", "invalid VT URL: \"http://localhost:15000#top\""},
      {"ftp://localhost:15000", "invalid VT URL: \"ftp://localhost:15000\""},
      {"http://localhost:0", "invalid VT URL [port]: \"http://localhost:0\""},
      {"http://localhost:65535", "invalid VT URL [port]: \"http://localhost:65535\""},
      {"http://localhost:99999", "invalid VT URL [port]: \"http://localhost:99999\""},
      {"http://localhost:http",
       "\"http://localhost:http\" is not an URL: parse \"http://localhost:http\": invalid port "
       "\":http\" after host"},
      // A password never shows in the error, however the address is wrong.
      {"http://u:s3cret@localhost", "invalid VT URL: \"http://u:xxxxx@localhost\""},
      {"http://u:s3cret@localhost:1/x", "invalid VT URL: \"http://u:xxxxx@localhost:1/x\""},
      {"http://u:12/s3cret@localhost:1", "invalid VT URL: \"http://u:xxxxx@localhost:1\""},
      {"http://u:s3cret@localhost:0", "invalid VT URL [port]: \"http://u:xxxxx@localhost:0\""},
      {"http://u:s3cret@localhost:http",
       "\"http://u:xxxxx@localhost:http\" is not an URL: parse \"http://u:xxxxx@localhost:http\": "
       "invalid port \":http\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    if (c.want_error.empty()) {
      EXPECT_TRUE(u.has_value()) << u.error().message();
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message(), c.want_error);
    }
  }
  EXPECT_NE(ParseURL("mailto:x@y").error().message().find("\"mailto:x@y\" is not an URL: "),
            std::string::npos);
}

TEST(NewVitessDB, AddressForms) {
  struct Case {
    std::string address, want;  // want: the masked URL, or the error
  };
  const Case cases[] = {
      {"localhost:15000", "http://localhost:15000"},
      {"localhost:15000/", "http://localhost:15000"},
      {"http://localhost:15000//", "http://localhost:15000"},
      {"http://user:secret@localhost:15000", "http://user:....@localhost:15000"},
      {"http://user:@localhost:15000", "http://user:...@localhost:15000"},
      {"http://user@localhost:15000", "http://user@localhost:15000"},
      {"localhost", "invalid VT URL: \"http://localhost\""},
      {"localhost:1/debug", "invalid VT URL: \"http://localhost:1/debug\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto db = VitessClient::New(c.address);
    EXPECT_EQ(db ? (*db)->String() : db.error().message(), c.want);
  }
}

class VitessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("NV_SOURCE_DIR");
    std::string root = src ? src : ".";
    if (!proc_.Start({"python3", root + "/tools/vitess_standin/vitess_standin.py", "--kind",
                      "vtgate", "--qps", "200"},
                     true)) {
      GTEST_SKIP() << "cannot start the Vitess stand-in";
    }
    address_ = "127.0.0.1:" + std::to_string(proc_.port());
  }
  void Control(const std::string& path) { standin::RawHttp(proc_.port(), "GET", path); }

  standin::Process proc_;
  std::string address_;
};

TEST_F(VitessServer, HealthAnswersDecideTheConnection) {
  struct Case {
    std::string control;
    std::string want_error;  // empty: connected
  };
  const Case cases[] = {
      {"/standin/health?body=ok", ""},
      {"/standin/health?body=not%20ok", ""},
      {"/standin/health?body=OK", "VT /debug/health: expected 'ok' or 'not ok' and got \"OK\""},
      {"/standin/health?body=ok%0A",
       "VT /debug/health: expected 'ok' or 'not ok' and got \"ok\\n\""},
      {"/standin/health?body=redirect", "HTTP redirects attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    Control(c.control);
    auto db = Driver(address_).TryConnecting();
    if (c.want_error.empty()) {
      EXPECT_TRUE(db.has_value()) << db.error().message();
    } else {
      ASSERT_FALSE(db.has_value());
      EXPECT_NE(db.error().message().find(c.want_error), std::string::npos) << db.error().message();
    }
  }
}

// A vttablet that is not serving answers 500 "not ok: <reason>": reachable, so monitored,
// like a 200 "not ok". Other 500 answers and a reason on a 200 answer are refused.
TEST(VitessHealth, UnhealthyAnswersOfEachServerKind) {
  standin::ApiStandIn server;
  ASSERT_EQ(server.Start(), "");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string want;  // the logged answer, or the error
    bool connected;
  };
  const Case cases[] = {
      {"tablet not serving", 500, "not ok: tablet is not serving: state NOT_SERVING\n",
       "connected to VT on http://" + address +
           " [not ok: tablet is not serving: state NOT_SERVING]",
       true},
      {"tablet, no reason", 500, "not ok\n", "connected to VT on http://" + address + " [not ok]",
       true},
      {"gate", 200, "not ok", "connected to VT on http://" + address + " [not ok]", true},
      {"tablet, a long reason over lines", 500,
       "not ok: " + std::string(300, 'x') + "\nsecond line\n",
       "connected to VT on http://" + address + " [not ok: " + std::string(192, 'x') + "...]",
       true},
      {"a server error", 500, "internal error\n", "HTTP 500", false},
      {"not ok without the colon", 500, "not okay\n", "HTTP 500", false},
      {"a reason on a 200 answer", 200, "not ok: x\n",
       "VT /debug/health: expected 'ok' or 'not ok' and got \"not ok: x\\n\"", false},
      {"another status", 503, "not ok: draining\n", "HTTP 503", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.Reset();
    server.Script({{"path", "/debug/health"}, {"status", c.status}, {"body", c.body}});
    log::CapturedLog log;
    auto db = Driver(address).TryConnecting();
    ASSERT_EQ(db.has_value(), c.connected) << (db ? "" : db.error().message());
    if (c.connected) {
      EXPECT_EQ(log.Count(c.want), 1) << log.Text();
    } else {
      EXPECT_EQ(db.error().message(), c.want);
    }
  }
}

TEST_F(VitessServer, JsonAndStatusErrors) {
  auto db = VitessClient::New(address_);
  ASSERT_TRUE(db.has_value());
  nlohmann::json vars;
  ASSERT_TRUE((*db)->JsonRequest("/debug/vars", &vars).ok());
  EXPECT_EQ(vars["cmdline"][0], "/vt/bin/vtgate");
  EXPECT_EQ((*db)->StringRequest("/nowhere").error().message(), "HTTP 404");
  Control("/standin/vars?mode=status500");
  EXPECT_EQ((*db)->JsonRequest("/debug/vars", &vars).message(), "HTTP 500");
  Control("/standin/vars?mode=broken");
  EXPECT_FALSE((*db)->JsonRequest("/debug/vars", &vars).ok());
  EXPECT_THROW((*db)->JsonRequest("/debug/vars", nullptr), Panic);
  (*db)->Close();
  EXPECT_EQ((*db)->StringRequest("/debug/health").error().message(),
            "rawRequest: access to closed/uninitialized intVitessDB");
  EXPECT_THROW((*db)->String(), Panic);
}

TEST_F(VitessServer, StreamReadsLinesAndCloseEndsIt) {
  auto db = VitessClient::New(address_);
  ASSERT_TRUE(db.has_value());
  auto stream = (*db)->StreamRequest("/debug/querylog");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  for (int i = 0; i < 20; i++) {
    auto line = stream->reader->ReadLine();
    ASSERT_TRUE(line.has_value()) << line.error().message();
    ASSERT_FALSE(line->empty());
    EXPECT_EQ(line->back(), '\n');
  }
  // Close from another task ends a reader that keeps reading.
  auto reading = std::async(std::launch::async, [&] {
    for (;;) {
      auto line = stream->reader->ReadLine();
      if (!line) return line.error();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*db)->Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(reading.get().ok()) << "the read ends with the close";
}

// Every byte but letters and digits as %XX, as a password with reserved characters is written
// in an address.
std::string PercentEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HeaderOf(const nlohmann::json& rec, const std::string& name) {
  for (const auto& h : rec["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  }
  return "<absent>";
}

TEST(VitessCredentials, ReservedCharactersInThePasswordGoThroughUnchanged) {
  standin::ApiStandIn server, other;
  ASSERT_EQ(server.Start(), "");
  ASSERT_EQ(other.Start(), "");
  server.Script({{"path", "/debug/health"}, {"body", "ok"}});
  server.Script({{"path", "/debug/vars"}, {"body", R"({"cmdline":["/vt/bin/vtgate"]})"}});
  // Decoded, the password names another server: it must stay a password.
  const std::string password = "s3cr/?#:%@127.0.0.1:" + std::to_string(other.port()) + "/x@y#z?w";
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string address = "http://us%40er:" + PercentEncode(password) + "@" + host;
  const std::string masked = "http://us@er:....@" + host;
  log::CapturedLog log;

  auto db = Driver(address).TryConnecting();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  nlohmann::json vars;
  ASSERT_TRUE((*db)->JsonRequest("/debug/vars", &vars).ok());
  EXPECT_EQ(vars["cmdline"][0], "/vt/bin/vtgate");
  EXPECT_EQ((*db)->String(), masked);
  EXPECT_EQ(MaskAddress(address), masked);

  auto recs = server.Requests();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(HeaderOf(r, "Authorization"), "Basic " + Base64("us@er:" + password));
    EXPECT_EQ(HeaderOf(r, "Host"), host);
  }
  EXPECT_EQ(recs[0]["path"], "/debug/health");
  EXPECT_TRUE(other.Requests().empty());

  // A failing request names the server, never the password.
  (*db)->Close();
  auto closed_port = "127.0.0.1:" + std::to_string(standin::FreePort());
  auto failed = Driver("http://u:" + PercentEncode(password) + "@" + closed_port).TryConnecting();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().find("s3cr"), std::string::npos) << failed.error().message();

  EXPECT_NE(log.Text().find("connected to VT on " + masked + " [ok]"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("s3cr"), std::string::npos) << log.Text();
}

TEST(VitessCredentials, MaskAddressHidesPasswordsWrittenUnencoded) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"http://u:pw@h:15000", "http://u:....@h:15000"},
      {"http://u:@h:15000", "http://u:...@h:15000"},
      {"http://h:15000", "http://h:15000"},
      {"h:15000", "h:15000"},
      {"http://u:a/b?c#d@h:15000", "http://u:xxxxx@h:15000"},
      {"http://u:p@x/y@h:15000", "http://u:xxxxx@h:15000"},
      {"http://u:p%zz@h:15000", "http://u:xxxxx@h:15000"},
      {"http://u:12/ab@h:15000", "http://u:xxxxx@h:15000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(MaskAddress(c.address), c.want);
  }
}

TEST(VitessTransport, TheServerIsNeverReachedThroughTheProxy) {
  standin::ApiStandIn server;
  ASSERT_EQ(server.Start(), "");
  server.Script({{"path", "/debug/health"}, {"body", "ok"}});
  auto previous = net::DefaultTransport();
  std::atomic<int> asked{0};
  net::TransportOptions options;
  // Every request would go to a proxy that nobody runs.
  const std::string dead = "http://127.0.0.1:" + std::to_string(standin::FreePort());
  options.proxy = [&asked, dead](const net::Url&) {
    ++asked;
    return dead;
  };
  net::SetDefaultTransport(std::make_shared<net::CurlTransport>(options));
  auto db = Driver("http://u:pw@127.0.0.1:" + std::to_string(server.port())).TryConnecting();
  net::SetDefaultTransport(previous);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A loopback HTTP peer that answers every request with a generated body of `size` bytes, written
// in pieces from a fixed buffer (it holds no copy of the body).
class HostilePeer {
 public:
  HostilePeer(size_t size, std::function<char(size_t)> byte_at)
      : peer_([this](int fd) { Serve(fd); }), size_(size), byte_at_(std::move(byte_at)) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

 private:
  void Serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    standin::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(size_) + "\r\n\r\n");
    std::string chunk;
    for (size_t sent = 0; sent < size_;) {
      size_t n = std::min<size_t>(64 << 10, size_ - sent);
      chunk.resize(n);
      for (size_t i = 0; i < n; i++) chunk[i] = byte_at_(sent + i);
      if (::send(fd, chunk.data(), n, MSG_NOSIGNAL) <= 0) return;  // the client gave up
      sent += n;
    }
  }

  standin::ScriptedPeer peer_;
  size_t size_;
  std::function<char(size_t)> byte_at_;
};

using ::nv::test_memory::kMeasuresMemory;
using ::nv::test_memory::PeakRssKiB;

TEST(VitessHostile, SixtyFourMiBOfOpeningBracketsStayWithinTheCap) {
  HostilePeer peer(64 << 20, [](size_t) { return '['; });
  auto db = VitessClient::New(peer.Address());
  ASSERT_TRUE(db.has_value());
  const long before = PeakRssKiB();
  nlohmann::json vars;
  Error e = (*db)->JsonRequest("/debug/vars", &vars);
  const long growth_kib = PeakRssKiB() - before;
  EXPECT_EQ(e.message(), "response body larger than 33554432 bytes");
  EXPECT_TRUE(vars.is_null());
  RecordProperty("peak_rss_growth_kib", std::to_string(growth_kib));
  std::fprintf(stderr, "peak RSS growth on 64 MiB of '[': %ld KiB (cap %zu KiB)\n", growth_kib,
               kMaxBodyBytes >> 10);
  if (kMeasuresMemory) {
    EXPECT_LT(growth_kib, static_cast<long>(3 * (kMaxBodyBytes >> 10)));
  }
}

TEST(VitessHostile, DeepLargeAndUnreadDocuments) {
  struct Case {
    std::string name;
    size_t size;
    std::function<char(size_t)> byte_at;
    std::string want;  // the error; empty: decoded
  };
  const size_t values = kMaxJsonValues + 10;
  // [0,0,...,0]: two bytes a value.
  auto numbers = [values](size_t i) {
    return i == 0 ? '[' : i == 2 * values ? ']' : "0,"[i % 2 == 0];
  };
  const std::string head = R"({"QueryCounts":[)", tail = R"(],"ConnCount":5})";
  const size_t middle = 2 * values + 1;  // 0,0,...,0
  auto unread = [&](size_t i) {
    if (i < head.size()) return head[i];
    size_t j = i - head.size();
    return j < middle ? "0,"[j % 2] : tail[j - middle];
  };
  const size_t unread_size = head.size() + middle + tail.size();
  const Case cases[] = {
      {"deep", 1 << 20, [](size_t) { return '['; }, "JSON nested deeper than 32 levels"},
      {"many values", 2 * values + 1, numbers, "JSON document holds more than 1048576 values"},
      {"broken", 12, [](size_t i) { return "{\"k\": s3cret"[i]; },
       "JSON syntax error at line 1, column 7"},
      {"unread members", unread_size, unread, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.size, c.byte_at);
    auto db = VitessClient::New(peer.Address());
    ASSERT_TRUE(db.has_value());
    nlohmann::json vars;
    Error e = (*db)->JsonRequest("/debug/vars", &vars);
    EXPECT_EQ(e.message(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(vars, nlohmann::json({{"ConnCount", 5}}));
    }
  }
}

}  // namespace
}  // namespace nv::vitess
