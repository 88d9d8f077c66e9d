/*
 * Checks the path from a credentials file to a lookup result, and the text forms of credentials.
 * Tables of cases drive binding splits, file loading and wildcard scoring; fixtures are written to
 * a temporary directory and read back through NewCredsContainer, so parsing and lookup are
 * exercised together. Several checks guard secrecy: load errors must not quote file content, and
 * masked output must not contain the password.
 */
#include "runtime/connect/creds_container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "api_standin/standin.h"

namespace nv::runtime {
namespace {

std::string WriteFixture(const std::string& name, const std::string& content) {
  // Static, so the fixtures of all tests share one directory; reusing a file name would overwrite
  // the earlier fixture.
  static const std::string dir = standin::TempDir();
  const std::string path = dir + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(GetHostPortFromBindingTest, SplitsAtLastColonAndTrims) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // empty: no error
  };
  const Case cases[] = {
      {"db1:3306", "db1", "3306", ""},       {" db1 : 3306 ", "db1", "3306", ""},
      {"[::1]:3306", "[::1]", "3306", ""},   {"*:*", "*", "*", ""},
      {"a:b,c:d", "", "", "unexpected ','"}, {"db1", "", "", "expected ':'"},
      {":3306", "", "", "expected ':'"},     {"db1:", "", "", "expected ':'"},
      {"", "", "", "expected ':'"},          {"  :3306", "", "", "extra spaces"},
      {"db1:  ", "", "", "extra spaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    Error err = GetHostPortFromBinding(c.in, host, port);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(err.ok(), *c.err == '\0');
    // The outputs are compared only on success, since the "extra spaces" error comes after both
    // have been written.
    if (err.ok()) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(NewCredsContainerTest, LoadsFilesOrReportsWhyNot) {
  struct Case {
    const char* name;
    const char* content;  // null: no file at all
    size_t len;
    const char* err;  // prefix of the error; empty: no error
  };
  // Columns count from one: `{"user":"u"` has 11 characters, so the missing brace is reported at
  // column 12. In mixed.json the flat attempt stops at the object under "db1:1", and the nested
  // attempt then stops at the text under "user", so its decoding error comes before any complaint
  // about a key.
  const Case cases[] = {
      {"flat.json", R"({"user":"u","pass":"p"})", 1, ""},
      {"spaces.json", " \n\t ", 0, ""},
      {"hosts.json", R"({"db1:3306":{"user":"a"},"*:3306":{"user":"b"},"*:*":{}})", 3, ""},
      {"array.json", R"(["user"])", 0, "invalid json (does not start with '{')"},
      {"text.json", "user=u", 0, "invalid json (does not start with '{')"},
      {"noport.json", R"({"db1":{"user":"a"}})", 0, "invalid host:port \"db1\" (expected ':')"},
      {"spaced.json", R"({" :1":{"user":"a"}})", 0, "invalid host:port \" :1\" (extra spaces)"},
      {"mixed.json", R"({"db1:1":{"user":"a"},"user":"b"})", 0, "json: cannot unmarshal"},
      {"number.json", R"({"db1:1":{"port":3306}})", 0, "json: cannot unmarshal"},
      {"broken.json", R"({"user":"u")", 0, "JSON syntax error at line 1, column 12"},
      // The parser's error names the position, never the text read (here a password).
      {"secret.json", "{\"user\":\"u\",\n \"password\":s3cret-pw}", 0,
       "JSON syntax error at line 2, column 13"},
      {"ctrl.json", "{\"password\":\"s3cret\n-pw\"}", 0, "JSON syntax error at line 1, column 20"},
      {"missing.json", nullptr, 0, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.content ? WriteFixture(c.name, c.content) : standin::TempDir() + "/" + c.name;
    auto container = NewCredsContainer(path);
    const Error err = container.error();
    if (*c.err == '\0') {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(container->Len(), c.len);
    } else {
      ASSERT_FALSE(err.ok());
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test; "open " suffices for the missing file, whose path varies.
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
      // Run for each failing case, so a new case with "s3cret" in its content is covered without
      // further work.
      EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
    }
  }
  auto none = NewCredsContainer("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Len(), 0u);

  // A directory opens but cannot be read: that is an error, not an empty file.
  const std::string dir = standin::TempDir();
  EXPECT_EQ(NewCredsContainer(dir).error().message(), "read " + dir + ": is a directory");
}

TEST(GetCredsForHostPortTest, LowestWildcardScoreWins) {
  // There is no "*:*" entry here on purpose: it would answer db2:9999 and the empty request, which
  // must find nothing.
  const std::string path = WriteFixture("scores.json", R"({
    "db1:3306": {"user": "exact"},
    "*:3306":   {"user": "anyhost"},
    "db1:*":    {"user": "anyport"},
    "db3:5432": {"user": "other"}
  })");
  auto loaded = NewCredsContainer(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const CredsContainer& container = *loaded;
  struct Case {
    const char* host;
    const char* port;
    const char* want;  // null: no match
  };
  // For the request "*:5432", entry "db3:5432" scores 1 (host) while "db1:*" scores 2 (host and
  // port), so "other" wins although "db1:*" is scanned first. For db3:9999-style misses such as
  // db2:9999, each entry fails on one part and is skipped.
  const Case cases[] = {
      {"db1", "3306", "exact"}, {"db2", "3306", "anyhost"}, {"db1", "9999", "anyport"},
      {"db3", "5432", "other"}, {"db2", "9999", nullptr},   {"", "", nullptr},
      {"*", "5432", "other"},   {"db3", "*", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port);
    auto got = container.GetCredsForHostPort(c.host, c.port);
    if (!c.want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)["user"], c.want);
    }
  }

  // Only a catch-all answers an empty host and port, and the answer is a copy.
  auto loaded_flat = NewCredsContainer(WriteFixture("catchall.json", R"({"user":"u"})"));
  ASSERT_TRUE(loaded_flat.has_value());
  const CredsContainer& flat = *loaded_flat;
  auto got = flat.GetCredsForHostPort("", "");
  ASSERT_TRUE(got);
  (*got)["user"] = "changed";
  // A second lookup still sees "u", so the edit above touched just the returned copy.
  EXPECT_EQ((*flat.GetCredsForHostPort("any", "1"))["user"], "u");
}

TEST(CredentialTextTest, NeverShowsThePassword) {
  const Credentials full{
      {"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "3306"}, {"db", "d"}};
  // Keys come out in the map's sorted order, not in the order of the initializer.
  EXPECT_EQ(DescribeCredentials(full), "(db,host,pass,port,user)");
  EXPECT_EQ(DescribeCredentials({{"user", "u"}, {"pass", ""}}), "(pass*,user)");
  EXPECT_EQ(DescribeCredentials({}), "()");

  EXPECT_EQ(LoggingDSN(full, false), "u:s3cret@h:3306/d");
  EXPECT_EQ(LoggingDSN(full, true), "u:****@h:3306/d");
  // Absent keys read as empty texts, so the separators remain: nothing stands between '@', ':' and
  // '/'.
  EXPECT_EQ(LoggingDSN({{"user", "u"}}, true), "u:***@:/");

  EXPECT_EQ(MaskPassword(full).at("pass"), "****");
  // "pass" is absent from the input, and at() would throw if masking did not add it.
  EXPECT_EQ(MaskPassword({{"user", "u"}}).at("pass"), "***");
}

}  // namespace
}  // namespace nv::runtime
