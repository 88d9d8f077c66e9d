#include "net/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/per_host.h"
#include "net/socks5.h"

namespace nv::net {
namespace {

// Remembers each address it is asked to dial and fails the dial.
class RecordingDialer : public Dialer {
 public:
  Result<Socket> Dial(std::string_view, std::string_view address, const DialControl&) override {
    dialed.emplace_back(address);
    return Error("recorded");
  }
  std::vector<std::string> dialed;
};

// Sets environment variables for one test and restores the previous values.
class EnvTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      if (v) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
    recorder_ = std::make_shared<RecordingDialer>();
    old_direct_ = Direct();
    SetDirect(recorder_);
  }
  void TearDown() override {
    for (const char* n : kNames) ::unsetenv(n);
    for (auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    SetDirect(old_direct_);
  }
  static constexpr const char* kNames[] = {
      "SOCKS_SERVER", "ALL_PROXY",  "all_proxy",   "NO_PROXY",    "no_proxy",
      "HTTP_PROXY",   "http_proxy", "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::string>> saved_;
  std::shared_ptr<RecordingDialer> recorder_;
  std::shared_ptr<Dialer> old_direct_;
};

TEST_F(EnvTest, NoProxyListSendsMatchesDirect) {
  ::setenv("SOCKS_SERVER", "127.0.0.1:1080", 1);
  ::setenv("NO_PROXY", "10.0.0.0/8,*.corp,db1", 1);
  auto d = FromEnvironment();
  ASSERT_NE(d, recorder_);
  struct Case {
    const char* target;
    const char* dialed;  // the target itself (direct) or the proxy
  } cases[] = {
      {"10.1.2.3:3306", "10.1.2.3:3306"},
      {"x.corp:443", "x.corp:443"},
      {"corp:443", "corp:443"},
      {"db1:3306", "db1:3306"},
      {"11.1.2.3:3306", "127.0.0.1:1080"},
      {"db2:3306", "127.0.0.1:1080"},
      {"xcorp:443", "127.0.0.1:1080"},
      {"db1.corp2:1", "127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    recorder_->dialed.clear();
    EXPECT_FALSE(d->Dial("tcp", c.target).has_value());
    EXPECT_THAT(recorder_->dialed, testing::ElementsAre(c.dialed));
  }
}

TEST_F(EnvTest, FirstUsableSocksVariableWins) {
  // SOCKS_SERVER does not parse as a URL, so ALL_PROXY is taken; no NO_PROXY: no bypass list.
  ::setenv("SOCKS_SERVER", "socks5://[::1", 1);
  ::setenv("ALL_PROXY", "socks5://10.9.9.9", 1);
  ::setenv("all_proxy", "socks5://10.8.8.8:1", 1);
  auto d = FromEnvironment();
  ASSERT_NE(dynamic_cast<Socks5Dialer*>(d.get()), nullptr);
  (void)d->Dial("tcp", "10.1.1.1:1");  // the recorder only notes the address
  EXPECT_THAT(recorder_->dialed, testing::ElementsAre("10.9.9.9:1080"));

  ::unsetenv("SOCKS_SERVER");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("all_proxy");
  EXPECT_EQ(FromEnvironment(), recorder_);
  ::setenv("ALL_PROXY", "http://10.9.9.9:3128", 1);  // not a SOCKS URL: no dialer
  EXPECT_EQ(FromEnvironment(), recorder_);
}

TEST(ProxyTest, FromURLErrors) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"socks5:opaque", "proxy: invalid URL"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks4://h:1", "proxy: unknown scheme: socks4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.has_value());
    auto d = FromURL(*u, Direct());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.want);
  }
  auto d = FromURL(*ParseUrl("socks://u:p@[::1]"), Direct());
  ASSERT_TRUE(d.has_value());
  auto* s = dynamic_cast<Socks5Dialer*>(d->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "[::1]:1080");
  EXPECT_EQ(s->user(), "u");
}

TEST(PerHostTest, AddFromStringForms) {
  auto def = std::make_shared<RecordingDialer>();
  auto bypass = std::make_shared<RecordingDialer>();
  PerHost p(def, bypass);
  p.AddFromString(
      " 192.168.0.0/16 , 2001:db8::/32,10.0.0.5,,fe80::1, *.a.example., b.example., "
      "bad/net, *.zone2 ");
  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"192.168.7.7", true},  {"192.169.0.1", false}, {"2001:db8:1::5", true},
      {"2001:db9::1", false}, {"10.0.0.5", true},     {"10.0.0.6", false},
      {"fe80::1", true},      {"x.a.example", true},  {"a.example", true},
      {"xa.example", false},  {"b.example", true},    {"x.b.example", false},
      {"q.zone2", true},      {"bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(p.DialerForHost(c.host) == bypass, c.bypassed);
  }
  // The full address goes to the chosen dialer; an address without port fails as is.
  (void)p.Dial("tcp", "[2001:db8::9]:443");  // the recorder only notes the address
  EXPECT_THAT(bypass->dialed, testing::ElementsAre("[2001:db8::9]:443"));
  auto r = p.Dial("tcp", "nohost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "address nohost: missing port in address");
}

TEST_F(EnvTest, HttpProxyFromEnvironment) {
  ::setenv("HTTP_PROXY", "proxy:3128", 1);
  ::setenv("https_proxy", "https://sproxy:8443", 1);
  ::setenv("no_proxy", "internal.example, .svc, 10.0.0.0/8, db:8080, 192.0.2.1", 1);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://api.example.com/x", "http://proxy:3128"},
      {"https://api.example.com/x", "https://sproxy:8443"},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},
      {"http://x.svc/", ""},
      {"http://svc/", ""},
      {"http://10.2.3.4/", ""},
      {"http://db:8080/", ""},
      {"http://db:8081/", "http://proxy:3128"},
      {"http://192.0.2.1:99/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://localhost/", ""},
      {"http://[::1]/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HttpProxyFromEnvironment(*ParseUrl(c.url)), c.want);
  }
  ::setenv("no_proxy", "*", 1);
  EXPECT_EQ(HttpProxyFromEnvironment(*ParseUrl("http://a/")), "");
  // Under CGI, HTTP_PROXY may be a request header and is ignored.
  ::unsetenv("no_proxy");
  ::setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_EQ(HttpProxyFromEnvironment(*ParseUrl("http://a/")), "");
}

}  // namespace
}  // namespace nv::net
