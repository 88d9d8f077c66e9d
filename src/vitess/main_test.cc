// The built program, run as an operator would run it: informational options, option errors,
// required options, precedence of the sources and the parameter store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/testutil/subprocess.h"

namespace {

using nv::config::testutil::Environ;
using nv::config::testutil::Process;
using nv::config::testutil::Run;
using nv::config::testutil::RunResult;
using nv::config::testutil::TempDir;
using nv::config::testutil::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Binary() {
  const char* dir = std::getenv("NV_BIN_DIR");
  return std::string(dir ? dir : "build/bin") + "/nv-vitess-metrics";
}

// No NV_ or AWS_ settings leak in from the machine running the tests; config files are
// pointed at a missing path unless a test says otherwise.
RunResult Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), Binary());
  return Run(args, Environ(env, {"NV_", "AWS_"}));
}

const std::vector<std::string> kRequired = {"--host-id=1234", "--api-token=cmdline-secret-3f9a",
                                            "--binding-http=127.0.0.1:15000",
                                            "--config-file-strict=false"};

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> all = kRequired;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(AgentMainTest, InformationalOptionsExitZero) {
  auto v = Agent({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "nv-vitess-metrics version 1.9.124\n");

  auto bv = Agent({"-build-version"});
  EXPECT_EQ(bv.status, 0);
  EXPECT_EQ(std::count(bv.out.begin(), bv.out.end(), '\n'), 1);

  auto help = Agent({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("nv-vitess-metrics is a monitoring agent for Vitess: "));
  EXPECT_THAT(help.out, HasSubstr("  -enable-offhost=\"false\"      Off-host method. Options are "
                                  "'false' and 'querylog'\n"));
  EXPECT_THAT(help.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  for (const char* hidden : {"-help-secret", "-license", "-robust-rate", "-dry-run",
                             "-h=", "-build-version", "-tag-blacklist"}) {
    SCOPED_TRACE(hidden);
    EXPECT_THAT(help.out, Not(HasSubstr(std::string("  ") + hidden)));
  }

  auto secret = Agent({"--help-secret"});
  EXPECT_EQ(secret.status, 0);
  for (const char* hidden : {"-help-secret", "-license", "-robust-rate", "-dry-run",
                             "-h=", "-build-version", "-tag-blacklist"}) {
    SCOPED_TRACE(hidden);
    EXPECT_THAT(secret.out, HasSubstr(std::string("  ") + hidden));
  }

  auto json = Agent({"-help-json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(json.out, HasSubstr("{\"name\":\"nv-vitess-metrics\",\"version\":\"1.9.124\","
                                  "\"synopsis\":\"a monitoring agent for Vitess: "));
  EXPECT_THAT(json.out, HasSubstr("backend API.\",\"buildVersion\":"));
  EXPECT_THAT(json.out, HasSubstr("{\"name\":\"max-query-slots\",\"description\":\"Max number "
                                  "of families to simultaneously track\",\"default\":\"20000\"}"));
  EXPECT_THAT(json.out, Not(HasSubstr("\"dry-run\"")));

  auto license = Agent({"--license"});
  EXPECT_EQ(license.status, 0);
  EXPECT_THAT(license.out, HasSubstr("usage terms"));
}

TEST(AgentMainTest, OptionErrorsAndRequiredOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {With({"--enable-offhost=querylog"}),
       {},
       1,
       "invalid value \"querylog\" for flag -enable-offhost: value not allowed"},
      {With({"--no-such-option"}), {}, 1, "flag provided but not defined: -no-such-option"},
      {With({"--max-query-slots"}), {}, 1, "flag needs an argument: -max-query-slots"},
      {With({"--tag-delimiters=abc"}),
       {},
       1,
       "invalid value \"abc\" for flag -tag-delimiters: invalid number of delimiters"},
      {{"--api-token=tok", "--binding-http=x"}, {}, 1, "host-id flag required."},
      {{"--host-id=0", "--api-token=tok"}, {}, 1, "host-id flag required."},
      {{"--host-id=5", "--binding-http=x"}, {}, 3, "api-token flag required."},
      // The runtime's own start-up runs before this check; keep it local and quiet.
      {{"--host-id=5", "--api-token=tok", "--fetch-config=false", "--log-type=stderr",
        "--lock-dir=" + TempDir(), "--api-uri=http://127.0.0.1:1"},
       {},
       1,
       "binding-http flag required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Agent(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr("[FATAL] pid[")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message + "\n"));
  }
  // Neither the help texts nor the version need the required options.
  EXPECT_EQ(Agent({"--help-secret"}).status, 0);
}

TEST(AgentMainTest, QueryLogModeIsAcceptedAndTheTokenStaysSecret) {
  // help-secret lists the current values once every source has been read.
  auto r =
      Agent(With({"--enable-offhost=query-log", "--help-secret"}), {"NV_API_TOKEN=env-secret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  -enable-offhost              \"query-log\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("cmdline-secret")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("env-secret")));
}

TEST(AgentMainTest, SourcesKeepTheirPrecedence) {
  const std::string dir = TempDir();
  const std::string first = dir + "/first.conf", second = dir + "/second.conf";
  WriteFile(first, R"({"max-query-slots": 999999, "query-log": "from-first"})");
  WriteFile(second, R"({"query-log": "from-second", "host-id": 77, "api-token": "t"})");
  // help-secret shows the current values that every source produced.
  auto r = Agent({"--help-secret", "--config-file=" + first + "," + second, "--max-query-slots=5"},
                 {"NV_MAX_QUERY_SLOTS=6", "NV_HOST_ID=88", "NV_TAG_BLACKLIST=db,user"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  -max-query-slots             \"5\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -host-id                     \"88\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -query-log                   \"from-first\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -tag-denylist                \"db,user\"\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\"t\"")));

  WriteFile(first, R"({"max-query-slots": 1000000})");
  auto big = Agent(With({"--config-file=" + first}));
  EXPECT_EQ(big.status, 1);
  EXPECT_THAT(big.err, HasSubstr("invalid value \"1e+06\" for flag -max-query-slots: parse error"));

  // The version check runs after the trial pass has read an explicit configuration file.
  auto v = Agent({"--version", "--config-file=" + dir + "/missing.conf"});
  EXPECT_EQ(v.status, 1);
  EXPECT_THAT(v.err, HasSubstr("open " + dir + "/missing.conf: No such file or directory"));
}

TEST(AgentMainTest, ParameterStoreSuppliesOptions) {
  const std::string src = std::getenv("NV_SOURCE_DIR") ? std::getenv("NV_SOURCE_DIR") : ".";
  Process store({"/usr/bin/python3", src + "/tools/ssm_standin/ssm_standin.py", "--access-key",
                 "AKIDTEST", "--secret-key", "test-secret", "--page-size", "1", "--param",
                 "/nv/agent/api-token=store-token", "--param", "/nv/agent/host-id=4321", "--param",
                 "/nv/agent/query-log=/var/tmp/q.csv"},
                Environ({}));
  const std::string port = store.ReadLine();
  ASSERT_FALSE(port.empty());
  const std::vector<std::string> aws = {
      "AWS_ACCESS_KEY_ID=AKIDTEST", "AWS_SECRET_ACCESS_KEY=test-secret", "AWS_REGION=us-east-1",
      "AWS_ENDPOINT_URL_SSM=http://127.0.0.1:" + port, "NV_PARAMETER_STORE_PREFIX=/nv/agent"};
  auto r = Agent({"--config-file-strict=false", "--help-secret"}, aws);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  -host-id                     \"4321\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -query-log                   \"/var/tmp/q.csv\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("store-token")));

  // A wrong secret is refused by the store and ends start-up with its error.
  auto bad = aws;
  bad[1] = "AWS_SECRET_ACCESS_KEY=wrong";
  auto refused = Agent({"--config-file-strict=false"}, bad);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("InvalidSignatureException (HTTP 400): signature mismatch"));
  EXPECT_THAT(refused.err, Not(HasSubstr("wrong")));
}

}  // namespace
