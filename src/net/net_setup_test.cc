#include "net/net_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "api_standin/standin.h"
#include "net/curl_transport.h"
#include "net/dialer.h"
#include "net/http.h"

namespace nv::net {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

// Each test installs its own transport; the defaults are put back afterwards.
class NetSetupTest : public testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(NetSetup("", false, false).ok()); }
  Client::Outcome Get(const std::string& url) {
    Request r;
    r.url = url;
    auto out = DefaultClient().Do(r);
    if (out.response) out.response->Drain();
    return out;
  }
  static NetSettings Short() {
    NetSettings s;
    s.connect_timeout = milliseconds(1000);
    s.client_timeout = milliseconds(2000);
    return s;
  }
  // The stand-ins listen on loopback, which otherwise bypasses the proxy.
  static NetSettings ThroughProxy(NetSettings s = {}) {
    s.loopback_direct = false;
    return s;
  }
};

TEST_F(NetSetupTest, BadProxyUris) {
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"proxy.corp:3128", "unknown scheme proxy.corp"},
      {"10.0.0.1:3128", R"(parse "10.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"socks5://[::1", R"(parse "socks5://[::1": missing ']' in host)"},
      {"socks5:opaque", "proxy: invalid URL"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://user:topsecret@proxy:99999", "proxy: invalid port in proxy:99999"},
      {"socks5://user:topsecret@proxy:x",
       R"(parse "socks5://user:xxxxx@proxy:x": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Error e = NetSetup(c.uri, false, false);
    EXPECT_EQ(e.message(), c.want);
  }
  EXPECT_TRUE(NetSetup("", true, true).ok());
  EXPECT_TRUE(NetSetup("auto", false, false).ok());
  EXPECT_EQ(DefaultClient().timeout(), milliseconds(60000));
  EXPECT_EQ(dynamic_cast<DirectDialer*>(Direct().get())->timeout(), milliseconds(30000));
}

TEST_F(NetSetupTest, Socks5ProxyCarriesRequests) {
  standin::Danted danted;
  std::string why = danted.Start(false);
  if (!why.empty()) GTEST_SKIP() << why;
  standin::ApiStandIn api;
  ASSERT_EQ(api.Start(), "");
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:" + std::to_string(danted.port()), false, false,
                        ThroughProxy()).ok());
  auto out = Get(api.BaseUrl() + "/via-socks");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->status_code, 200);
  EXPECT_THAT(danted.Log(), HasSubstr("127.0.0.1." + std::to_string(api.port())));

  // "auto" takes the proxy from ALL_PROXY.
  ::setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(danted.port())).c_str(), 1);
  Error e = NetSetup("auto", false, false);
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(e.ok());
  out = Get(api.BaseUrl() + "/via-auto");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(api.Requests().size(), 2u);
}

TEST_F(NetSetupTest, Socks5ProxyWithPassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a SOCKS user needs root";
  const char* user = "nvsockstest";
  std::string make = std::string("useradd -M -s /usr/sbin/nologin ") + user +
                     " 2>/dev/null; echo " + user + ":Pa55word | chpasswd";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot create a system user";
  standin::Danted danted;
  std::string why = danted.Start(true);
  if (!why.empty()) GTEST_SKIP() << why;
  standin::ApiStandIn api;
  ASSERT_EQ(api.Start(), "");
  std::string proxy = "127.0.0.1:" + std::to_string(danted.port());

  ASSERT_TRUE(NetSetup("socks5://" + std::string(user) + ":Pa55word@" + proxy, false, false,
                        ThroughProxy()).ok());
  auto out = Get(api.BaseUrl() + "/with-auth");
  EXPECT_TRUE(out.error.ok()) << out.error.message();

  ASSERT_TRUE(NetSetup("socks5://" + std::string(user) + ":WrongPass@" + proxy, false, false,
                        ThroughProxy()).ok());
  out = Get(api.BaseUrl() + "/bad-auth");
  EXPECT_EQ(out.error.message(), "Get \"" + api.BaseUrl() + "/bad-auth\": proxy: SOCKS5 proxy at " +
                                     proxy + " rejected username/password");
  EXPECT_THAT(out.error.message(), Not(HasSubstr("WrongPass")));

  // Without credentials the proxy offers no method the client can use.
  ASSERT_TRUE(NetSetup("socks5://" + proxy, false, false, ThroughProxy()).ok());
  out = Get(api.BaseUrl() + "/no-auth");
  EXPECT_THAT(out.error.message(),
              testing::EndsWith("proxy: SOCKS5 proxy at " + proxy + " requires authentication"));
  std::system((std::string("userdel ") + user + " 2>/dev/null").c_str());
  EXPECT_EQ(api.Requests().size(), 1u);
}

TEST_F(NetSetupTest, HttpProxyCarriesRequestsButNotLinkLocal) {
  standin::Tinyproxy tiny;
  std::string why = tiny.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  standin::ApiStandIn api;
  ASSERT_EQ(api.Start(), "");
  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + std::to_string(tiny.port()), false, false,
                        ThroughProxy(Short())).ok());
  auto out = Get(api.BaseUrl() + "/via-http-proxy");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->status_code, 200);
  EXPECT_THAT(tiny.Log(), HasSubstr("GET " + api.BaseUrl() + "/via-http-proxy"));

  // Link-local destinations (the cloud metadata service) bypass the proxy. Checked on the
  // routing decision: a real request would reach whatever answers there on this host.
  auto* curl = dynamic_cast<CurlTransport*>(DefaultTransport().get());
  ASSERT_NE(curl, nullptr);
  std::string proxy = "http://127.0.0.1:" + std::to_string(tiny.port());
  EXPECT_EQ(curl->options().proxy(*ParseUrl("http://169.254.169.254/latest/meta-data/")), "");
  EXPECT_EQ(curl->options().proxy(*ParseUrl("https://169.254.1.1/")), "");
  EXPECT_EQ(curl->options().proxy(*ParseUrl("https://api.example.com/")), proxy);
  EXPECT_EQ(curl->options().proxy(*ParseUrl("http://169.255.169.254/")), proxy);
}

TEST_F(NetSetupTest, ThisHostNeverGoesThroughTheProxy) {
  // A proxy that would fail every request: anything sent there is lost.
  standin::ApiStandIn proxy_peer, api;
  ASSERT_EQ(proxy_peer.Start(), "");
  ASSERT_EQ(api.Start(), "");
  const std::string proxy = "http://u:pw@127.0.0.1:" + std::to_string(proxy_peer.port());
  ASSERT_TRUE(NetSetup(proxy, false, false, Short()).ok());
  auto out = Get(api.BaseUrl() + "/local");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_TRUE(proxy_peer.Requests().empty());
  auto* curl = dynamic_cast<CurlTransport*>(DefaultTransport().get());
  ASSERT_NE(curl, nullptr);
  for (const char* url : {"http://localhost:8080/", "http://127.0.0.1/", "http://127.1.2.3:1/",
                          "http://[::1]:15000/", "http://169.254.169.254/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(curl->options().proxy(*ParseUrl(url)), "");
  }
  EXPECT_EQ(curl->options().proxy(*ParseUrl("https://api.example.com/")), proxy);
  EXPECT_EQ(curl->options().proxy(*ParseUrl("http://128.0.0.1/")), proxy);

  // A SOCKS proxy nobody listens on: this host is still reached directly.
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:" + std::to_string(standin::FreePort()), false, false, Short()).ok());
  out = Get(api.BaseUrl() + "/local-socks");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(api.Requests().size(), 2u);
}

}  // namespace
}  // namespace nv::net
