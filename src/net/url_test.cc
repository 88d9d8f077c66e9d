/*
 * Pins down how URLs are split, the exact error texts and the masking of passwords. ParseUrl is
 * tested by table for its fields and for its errors, and RedactUrl by itself for its output. Error
 * texts are compared in full, so a password that leaks into one of them fails the test.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace nv::net {
namespace {

TEST(UrlTest, Parses) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostname;
    const char* port;
    // The query is part of this text, and an empty path shows as "/".
    const char* request_uri;
  } cases[] = {
      {"socks5://proxy.corp:1080", "socks5", "proxy.corp", "1080", "/"},
      {"HTTP://u:p@10.0.0.1:3128/", "http", "10.0.0.1", "3128", "/"},
      {"https://[::1]:8443/v2/x?a=1&b=2", "https", "::1", "8443", "/v2/x?a=1&b=2"},
      {"socks://[fe80::1]", "socks", "fe80::1", "", "/"},
      {"http://h/a%20b", "http", "h", "", "/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestUri(), c.request_uri);
  }
  // The escaped "@" and ":" must not split the user information: they are decoded only after user
  // and password are separated.
  auto u = ParseUrl("socks5://us%40er:p%3Ass@h");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u->user, "us@er");
  EXPECT_EQ(*u->password, "p:ss");
  // Without "//" the rest is opaque: no host.
  u = ParseUrl("proxy.corp:3128");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "proxy.corp");
  EXPECT_EQ(u->host, "");
}

TEST(UrlTest, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"10.0.0.1:3128", R"(parse "10.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h\x01", R"(parse "http://h\x01": net/url: invalid control character in URL)"},
      // A password never reaches an error text, even when it is what is wrong.
      {"socks5://user:s3cr%zt@h:1",
       R"(parse "socks5://user:xxxxx@h:1": net/url: invalid userinfo)"},
      {"socks5://user:s3cret@h:port",
       R"(parse "socks5://user:xxxxx@h:port": invalid port ":port" after host)"},
      // An unencoded "/", "?" or "#" in the password ends the host early: what is then
      // wrong is the password, and it is not quoted either.
      {"socks5://user:s3cret/x@h:1",
       R"(parse "socks5://user:xxxxx@h:1": invalid port "xxxxx" after host)"},
      {"http://u:s3 cret#x@h:1", R"(parse "http://u:xxxxx@h:1": invalid port "xxxxx" after host)"},
      {"http://h:1/%zzs3cret@x", R"(parse "http://h:xxxxx@x": invalid URL escape "xxxxx")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(UrlTest, RedactHidesEveryPartOfAPassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:pw@h:1/p?q=1", "http://u:xxxxx@h:1/p?q=1"},
      {"http://u%40x:p%2F%3F%23%40w@h:1", "http://u%40x:xxxxx@h:1"},
      // Written without encoding, the password's "/", "?", "#" and "@" must not end it early.
      {"http://u:a/b@h:1/", "http://u:xxxxx@h:1/"},
      {"http://u:a?b#c@h:1", "http://u:xxxxx@h:1"},
      {"http://u:a@evil:80/@h:1", "http://u:xxxxx@h:1"},
      {"http://u@h:1", "http://u@h:1"},
      {"http://h:1/p", "http://h:1/p"},
      {"no-scheme", "no-scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactUrl(c.in), c.want);
  }
}

}  // namespace
}  // namespace nv::net
