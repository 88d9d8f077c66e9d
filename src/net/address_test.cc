/*
 * Checks the address helpers against tables of input texts and the results they must give. The
 * first three tests walk a table, and a failed row does not stop the rows after it; a text that
 * must be refused has an empty result. The last test goes through the real resolver, so it checks
 * properties of the answer where the full list may differ between machines.
 */
#include "net/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace nv::net {
namespace {

TEST(AddressTest, GetIPStr) {
  struct Case {
    const char* in;
    const char* want;
    size_t bytes;  // 0: no address
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"[10.0.0.1]", "10.0.0.1", 4},
      {"::ffff:192.168.1.2", "192.168.1.2", 4},  // mapped IPv4 gives the 4-byte form
      {"[::1]", "::1", 16},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 16},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 16},       // the longer zero run is compressed
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},  // a single zero group is not
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 16},
      {"::", "::", 16},
      {"1", "", 0},
      {"", "", 0},
      {"[::1", "", 0},
      {"[]", "", 0},
      {"256.1.1.1", "", 0},
      {"localhost", "", 0},
      {"fe80::1%eth0", "", 0},
  };
  for (const auto& c : cases) {
    // Puts the input text into a failure message, since the same expectations serve all rows.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want);
    auto ip = GetIP(c.in);
    // A parsed address has 4 or 16 bytes, so 0 can stand for no address.
    EXPECT_EQ(ip ? ip->size() : 0, c.bytes);
  }
}

TEST(AddressTest, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:3306", "[::]:3306"},
      {"0:0", "[::]:0"},
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:DB8::0:1]:1", "[2001:db8::1]:1"},
      {"2001:db8::1:3306", "[2001:db8::1]:3306"},  // unbracketed: the last part is the port
      {"::ffff:10.1.1.1:80", "10.1.1.1:80"},
      {"localhost:3306", ""},  // a name, not an address
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {"1.1.1:1", ""},       // too short for a dotted address
      {"[::1]:80]:81", ""},  // two "]:"
      {"[1]:80", ""},
      {"::1", ""},  // 3 characters, not the 0 form
      {"0:", ""},
      {"0:x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.want);
  }
}

TEST(AddressTest, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"[::1]:8080", "::1", 8080},
      {"db1:3306", "db1", 3306},
      {"1.2.3.4:0", "1.2.3.4", 0},
      {"a,b:1", "", 0},
      {"a b:1", "", 0},
      {"user@h:1", "", 0},
      {"h!:1", "", 0},
      {":80", "", 0},
      {"h:", "", 0},
      {"h", "", 0},
      {"h:70000", "", 0},
      {"[]:80", "", 0},
      {"[[h]:80", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(AddressTest, GetOrResolveBindStr) {
  EXPECT_THAT(GetOrResolveBindStr("0:3306"), testing::ElementsAre("[::]:3306"));
  // "localhost" is in every hosts file; the lookup may add ::1, never duplicates.
  auto binds = GetOrResolveBindStr("localhost:3306");
  EXPECT_THAT(binds, testing::Contains("127.0.0.1:3306"));
  std::vector<std::string> sorted = binds;
  // std::unique drops equal neighbours only, so a copy is sorted first.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // The .invalid domain is reserved and has no hosts, so this lookup must come back empty.
  EXPECT_THAT(GetOrResolveBindStr("no-such-host.invalid:1"), testing::IsEmpty());
  EXPECT_THAT(GetOrResolveBindStr("a,b:1"), testing::IsEmpty());
}

}  // namespace
}  // namespace nv::net
