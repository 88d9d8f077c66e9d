#include "net/http.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "api_standin/standin.h"
#include "core/chan.h"
#include "net/curl_transport.h"
#include "net/root_bundle.h"
#include "net/testing_log.h"

namespace nv::net {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string err = standin_.Start();
    ASSERT_EQ(err, "");
  }
  std::shared_ptr<CurlTransport> NewTransport(TransportOptions o = {}) {
    return std::make_shared<CurlTransport>(std::move(o));
  }
  std::string Url(const std::string& path) { return standin_.BaseUrl() + path; }
  static std::string HeaderOf(const json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    }
    return "<absent>";
  }

  standin::ApiStandIn standin_;
};

TEST_F(HttpTest, SendsRequestAndReadsAnswer) {
  standin_.Script({{"method", "PUT"},
                   {"path", "/a?x=1"},
                   {"status", 201},
                   {"body", "created"},
                   {"headers", {{"X-Answer", "yes"}}}});
  standin_.Script({{"path", "/gz"}, {"body", std::string(5000, 'z')}, {"gzip", true}});
  Client client(NewTransport(), seconds(20));
  Request req;
  req.method = "PUT";
  req.url = Url("/a?x=1");
  req.headers.Set("Content-Type", "text/plain");
  req.headers.Set("X-Empty", "");
  req.body = "payload";
  auto out = client.Do(std::move(req));
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->status_code, 201);
  EXPECT_EQ(out.response->status, "201 Created");
  EXPECT_EQ(out.response->headers.Get("x-answer"), "yes");
  EXPECT_EQ(out.response->content_length, 7);
  EXPECT_EQ(*out.response->ReadAll(), "created");

  // A gzip answer is decoded and its length is then unknown.
  Request gz;
  gz.url = Url("/gz");
  out = client.Do(std::move(gz));
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(out.response->content_length, -1);
  EXPECT_FALSE(out.response->headers.Has("Content-Encoding"));
  EXPECT_EQ(*out.response->ReadAll(), std::string(5000, 'z'));

  json recs = standin_.Requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["method"], "PUT");
  EXPECT_EQ(recs[0]["path"], "/a?x=1");
  EXPECT_EQ(recs[0]["body"], "payload");
  EXPECT_EQ(HeaderOf(recs[0], "Content-Type"), "text/plain");
  EXPECT_EQ(HeaderOf(recs[0], "X-Empty"), "");
  EXPECT_EQ(HeaderOf(recs[0], "Expect"), "<absent>");
  EXPECT_EQ(HeaderOf(recs[1], "Accept-Encoding"), "gzip");
  // Both requests used one connection.
  EXPECT_EQ(recs[0]["client_port"], recs[1]["client_port"]);
}

TEST_F(HttpTest, ConnectionsAreReusedByEachThread) {
  auto transport = NewTransport();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      Client client(transport, seconds(20));
      for (int i = 0; i < 5; i++) {
        Request r;
        r.url = Url("/conn");
        auto out = client.Do(std::move(r));
        EXPECT_TRUE(out.error.ok());
        if (out.response) out.response->Drain();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> ports;
  for (const auto& rec : standin_.Requests()) ports.insert(rec["client_port"].get<int>());
  EXPECT_LE(ports.size(), 3u);
}

TEST_F(HttpTest, RedirectsAreNeverFollowed) {
  standin_.Script({{"path", "/old"}, {"status", 302}, {"headers", {{"Location", "/new"}}}});
  Client plain(NewTransport(), seconds(20));
  Request r;
  r.url = Url("/old");
  auto out = plain.Do(r);
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(out.response->status_code, 302);

  Client refusing = plain;
  refusing.RefuseRedirects("api-client");
  out = refusing.Do(r);
  EXPECT_EQ(out.error.message(),
            "Get \"" + Url("/old") + "\": api-client does not follow HTTP redirects");
  EXPECT_EQ(standin_.Requests().size(), 2u);  // "/new" was never asked for
}

TEST_F(HttpTest, SilentServerIsCancelledAtTheTimeout) {
  standin_.Script({{"path", "/never?q=1"}, {"delay", 3600}});
  CapturedLog log;
  Client client(NewTransport(), seconds(1));
  Request r;
  r.method = "POST";
  r.url = Url("/never?q=1");
  auto start = std::chrono::steady_clock::now();
  auto out = client.Do(r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.error.message(),
            "Post \"" + Url("/never?q=1") + "\": timeout of 1s exceeded while awaiting headers");
  EXPECT_GE(took, seconds(1));
  EXPECT_LT(took, seconds(4));  // generous for a loaded machine; the point is "not 60 s"
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Cancelling request with uri \"/never?q=1\""));
  EXPECT_THAT(text, HasSubstr("Request with uri \"/never?q=1\" successfully cancelled after "));
}

TEST_F(HttpTest, ResponseHeaderTimeout) {
  standin_.Script({{"path", "/slow"}, {"delay", 3600}});
  TransportOptions o;
  o.response_header_timeout = milliseconds(500);
  Client client(NewTransport(o), seconds(0));
  Request r;
  r.url = Url("/slow");
  auto out = client.Do(r);
  EXPECT_THAT(out.error.message(), testing::EndsWith(": timeout awaiting response headers"));
}

TEST(HttpStreamTest, CancelFromAnotherThread) {
  // A server that takes the request and never answers; it tells when the request is in.
  std::promise<void> arrived;
  standin::ScriptedPeer peer([&](int fd) {
    standin::ReadN(fd, 16);
    arrived.set_value();
  });
  Client client(std::make_shared<CurlTransport>(TransportOptions{}), seconds(0));
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/hang";
  r.cancel = std::make_shared<CancelSignal>();
  std::thread canceller([&, sig = r.cancel] {
    arrived.get_future().wait();
    sig->Cancel();
  });
  auto out = client.Do(r);
  canceller.join();
  EXPECT_EQ(out.error.message(), "Get \"" + r.url + "\": request canceled");
}

TEST(HttpStreamTest, BodyStreamsAndCancels) {
  // A server that sends one chunk and then keeps the stream open.
  standin::ScriptedPeer peer([](int fd) {
    standin::ReadN(fd, 16);  // part of the request is enough
    standin::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  });
  Client client(std::make_shared<CurlTransport>(TransportOptions{}), seconds(0));
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/stream";
  auto out = client.Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->content_length, -1);
  std::string chunk;
  ASSERT_TRUE(out.response->body->Read(chunk).ok());
  EXPECT_EQ(chunk, "hello");
  Body* body = out.response->body.get();
  // Whether the cancel lands before or during the blocked Read, the Read ends with it.
  std::thread canceller([body] { body->Cancel(); });
  Error e = body->Read(chunk);
  canceller.join();
  EXPECT_EQ(e.message(), "request canceled");
}

TEST(HttpStreamTest, DialAndHandshakeFailures) {
  CapturedLog log;
  standin::ScriptedPeer silent([](int fd) { standin::ReadN(fd, 1 << 20); });
  int closed_port = standin::FreePort();
  TransportOptions o;
  o.tls_handshake_timeout = milliseconds(500);
  Client client(std::make_shared<CurlTransport>(o), seconds(20));
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  EXPECT_EQ(client.Do(r).error.message(), "Get \"" + r.url + "\": TLS handshake timeout");

  r.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  std::string addr = "127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(client.Do(r).error.message(),
            "Get \"" + r.url + "\": dial tcp " + addr + ": connect: Connection refused");
  EXPECT_THAT(log.Text(), HasSubstr("Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " +
                                    addr + ": connect: Connection refused"));
  // A password in the URL stays out of the error.
  r.url = "http://user:pw0rd@127.0.0.1:" + std::to_string(closed_port) + "/";
  EXPECT_THAT(client.Do(r).error.message(),
              testing::StartsWith("Get \"http://user:xxxxx@127.0.0.1:"));
  r.url = "ftp://127.0.0.1/";
  EXPECT_EQ(client.Do(r).error.message(),
            "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpTest, LargeAnswerIsReadWithBoundedBuffering) {
  standin_.Script({{"path", "/big"}, {"body", std::string(5 << 20, 'b')}});
  Client client(NewTransport(), seconds(30));
  Request r;
  r.url = Url("/big");
  auto out = client.Do(r);
  ASSERT_TRUE(out.error.ok());
  auto all = out.response->ReadAll(1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, std::string(1000, 'b'));
}

TEST_F(HttpTest, CredentialsApartFromTheUrlKeepReservedCharacters) {
  const std::string password = "p@ss/w?rd#1:%";
  Client client(NewTransport(), seconds(20));
  Request r;
  r.url = Url("/auth");
  r.username = "u@x";
  r.password = password;
  auto out = client.Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  out.response->Drain();
  json recs = standin_.Requests();
  ASSERT_EQ(recs.size(), 1u);
  // base64("u@x:p@ss/w?rd#1:%")
  EXPECT_EQ(HeaderOf(recs[0], "Authorization"), "Basic dUB4OnBAc3Mvdz9yZCMxOiU=");
}

TEST_F(HttpTest, ProxyCredentialsAreDecoded) {
  // The stand-in plays the proxy: it records the absolute request and its credentials.
  standin::ApiStandIn target;
  ASSERT_EQ(target.Start(), "");
  TransportOptions o;
  const std::string proxy =
      "http://pu%40x:pp%2F%3F%23%40w@127.0.0.1:" + std::to_string(standin_.port());
  o.proxy = [proxy](const net::Url&) { return proxy; };
  Client client(NewTransport(o), seconds(20));
  Request r;
  r.url = target.BaseUrl() + "/via";
  auto out = client.Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  out.response->Drain();
  json recs = standin_.Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["path"], target.BaseUrl() + "/via");
  // base64("pu@x:pp/?#@w")
  EXPECT_EQ(HeaderOf(recs[0], "Proxy-Authorization"), "Basic cHVAeDpwcC8/I0B3");
  EXPECT_TRUE(target.Requests().empty());
}

// libcurl does not support one connection cache across threads: each thread keeps its own, so
// a connection opened by one thread is never reused by another.
TEST_F(HttpTest, ConnectionsAreReusedOnlyByTheThreadThatOpenedThem) {
  Client client(NewTransport(), seconds(20));
  auto get = [&](const std::string& path) {
    Request r;
    r.url = Url(path);
    auto out = client.Do(r);
    ASSERT_TRUE(out.error.ok()) << out.error.message();
    out.response->Drain();
  };
  // Two threads take turns: a, b, a, b. A shared cache hands a's idle connection to b.
  auto turn = MakeChan<int>(1);
  auto back = MakeChan<int>(1);
  std::thread b([&] {
    for (int i = 0; i < 2; i++) {
      if (!turn->Recv()) return;
      get("/b");
      back->Send(i);
    }
  });
  for (int i = 0; i < 2; i++) {
    get("/a");
    turn->Send(i);
    ASSERT_TRUE(back->Recv());
  }
  b.join();
  std::set<int> ports_a, ports_b;
  for (const auto& rec : standin_.Requests()) {
    (rec["path"] == "/a" ? ports_a : ports_b).insert(rec["client_port"].get<int>());
  }
  EXPECT_EQ(ports_a.size(), 1u);  // each thread still reuses its own connection
  EXPECT_EQ(ports_b.size(), 1u);
  for (int p : ports_a) EXPECT_EQ(ports_b.count(p), 0u) << "connection shared across threads";
}

// TLS trust against a stand-in with a self-signed certificate.
TEST(HttpTlsTest, RootsAndSkipVerify) {
  std::string dir = standin::TempDir();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  standin::ApiStandIn tls;
  ASSERT_EQ(tls.Start({"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"}), "");
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  auto get = [&](TransportOptions o) {
    Client c(std::make_shared<CurlTransport>(std::move(o)), seconds(20));
    Request r;
    r.url = url;
    return c.Do(r).error;
  };
  TransportOptions system_roots, own_ca, builtin, skip;
  own_ca.ca_pem = standin::ReadFile(dir + "/cert.pem");
  builtin.ca_pem = BuiltinRootBundle();
  skip.skip_verify = true;
  EXPECT_THAT(get(system_roots).message(), HasSubstr("certificate"));
  EXPECT_THAT(get(builtin).message(), HasSubstr("certificate"));
  EXPECT_TRUE(get(own_ca).ok()) << get(own_ca).message();
  EXPECT_TRUE(get(skip).ok());
}

TEST(RootBundleTest, BuiltinBundleHoldsPublicRoots) {
  EXPECT_GT(CountPemCertificates(BuiltinRootBundle()), 100);
  EXPECT_EQ(CountPemCertificates("not a certificate"), 0);
}

}  // namespace
}  // namespace nv::net
