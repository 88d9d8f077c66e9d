#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "digest/settings.h"

namespace nv::digest::cli {
namespace {

class CliTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSettings(); }
};

TEST_F(CliTest, BadOptionsGiveClearErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus=1"}, "unknown option \"--bogus=1\" (see --help)"},
      {{"--max-digest-length=abc"},
       "invalid value \"abc\" for --max-digest-length: not an integer"},
      {{"--max-digest-length"},
       "option --max-digest-length needs a value (--max-digest-length=...)"},
      {{"--digest-hex-in-object-names=maybe"},
       "invalid boolean value \"maybe\" for --digest-hex-in-object-names"},
      {{"--tag-delimiters=abc"},
       "invalid value \"abc\" for --tag-delimiters: invalid number of delimiters"},
      {{"--strip-columns-regexp=a("}, "Invalid strip-columns-regexp regexp \"a(\" : missing ): a("},
      {{"--strip-columns-regexp-update=["},
       "Invalid strip-columns-regexp-update regexp \"[\" : missing ]: ["},
      {{"--digest-protect-regexp=(?<x>a)"},
       "Invalid digest-protect-regexp regexp \"(?<x>a)\" : invalid perl operator: (?<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = ParseAndApply(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(CliTest, OptionsInstallSettings) {
  auto r = ParseAndApply({"--max-digest-length=-1", "--digest-hex-in-object-names=false",
                          "--digest-stopwords=from,where",
                          "--tag-delimiters=:", "--tag-blacklist=a,b", "--escaped", "x.sql", "-"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->escaped);
  EXPECT_EQ(r->files, (std::vector<std::string>{"x.sql", "-"}));
  EXPECT_EQ(MaxDigestLength(), 65000);
  EXPECT_EQ(GlobalFlags(), kFlagMySQL | kFlagKeepHexInNames);
  EXPECT_EQ(Stopwords(), (std::vector<std::string>{"from", "where"}));
  EXPECT_EQ(TagDelimiters().String(), ": ");
  EXPECT_FALSE(TagAllowed("a"));
  EXPECT_TRUE(TagAllowed("uuid"));

  r = ParseAndApply({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(MaxDigestLength(), 2048);
  EXPECT_EQ(GlobalFlags(), kFlagMySQL);
  EXPECT_FALSE(TagAllowed("uuid"));
}

TEST_F(CliTest, JsonLine) {
  Digester d;
  std::string out;
  AppendJsonLine(d.Digest("/* app=Shop */ SELECT `a\"b` FROM t WHERE x = 1"), &out);
  AppendJsonLine(d.Digest(""), &out);
  EXPECT_EQ(out,
            "{\"id\":\"9cb63236190bd290\",\"digest\":\"select `a\\\"b` from t where x=?\","
            "\"verb\":\"select\",\"tags\":[{\"name\":\"app\",\"value\":\"shop\"}],"
            "\"truncated\":false}\n"
            "{\"id\":\"d41d8cd98f00b204\",\"digest\":\"\",\"verb\":\"\",\"tags\":[],"
            "\"truncated\":false}\n");
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(CliTest, CommandExitStatusAndOutput) {
  const char* bin_dir = std::getenv("NV_BIN_DIR");
  const std::string bin = bin_dir ? std::string(bin_dir) + "/nv-digest" : NV_DIGEST_BIN;
  const std::string dir = ::testing::TempDir();
  {
    std::ofstream in(dir + "/in.txt");
    in << "select 1\\nfrom t\n";
  }
  std::string cmd = bin + " --escaped " + dir + "/in.txt > " + dir + "/out.txt 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  EXPECT_EQ(ReadAll(dir + "/out.txt"),
            "{\"id\":\"7a630065187ce7e5\",\"digest\":\"select ? from t\",\"verb\":\"select\","
            "\"tags\":[],\"truncated\":false}\n");
  cmd = bin + " --tag-delimiters=abc < /dev/null > " + dir + "/err.txt 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  EXPECT_EQ(ReadAll(dir + "/err.txt"),
            "nv-digest: invalid value \"abc\" for --tag-delimiters: invalid number of "
            "delimiters\n");
}

}  // namespace
}  // namespace nv::digest::cli
