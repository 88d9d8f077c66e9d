#include "config/agent_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/option_kinds.h"

namespace nv::config {
namespace {

using ::testing::ElementsAre;

// The runtime options on their own: the group needs no other group to declare and parse.
struct Runtime {
  Config config;
  RuntimeOptions runtime;
  Runtime() {
    config.Name = "nv-vitess-metrics";
    config.EnvPrefix = "NV";
    config.Init();
    DeclareRuntimeOptions(config, runtime);
    config.SetEnvironment({});
  }
};

TEST(AgentOptionsTest, RuntimeOptionsOnTheirOwn) {
  Runtime r;
  ASSERT_TRUE(r.config
                  .Parse({"-fault-duration=1m", "-aggr-uri=/x.sock,127.0.0.1:1", "-api-token=t0ken",
                          "-proxy-uri=http://p:pr0xypw@proxy:3128"})
                  .ok());
  EXPECT_EQ(r.runtime.fault_duration, std::chrono::minutes(1));
  EXPECT_THAT(r.runtime.aggr_uri.Items(), ElementsAre("/x.sock", "127.0.0.1:1"));
  EXPECT_EQ(r.runtime.api_token, "t0ken");

  auto current = r.config.CurrentConfig();
  for (const char* name : {"api-token", "proxy-uri"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(current[name].Sensitive);
    EXPECT_EQ(current[name].Value, "<sensitive>");
  }
  EXPECT_EQ(current["api-uri"].Value, kDefaultApiUri);
  EXPECT_EQ(current["tags-sync-mode"].Value, "merge");

  const std::string usage = r.config.UsageText(false);
  EXPECT_NE(usage.find("The bindings given to nv-vitess-query for this host\n"), std::string::npos);
  for (const char* hidden : {"robust-rate", "skip-certs", "security-gateway"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(usage.find(std::string("  -") + hidden + "="), std::string::npos);
    EXPECT_NE(r.config.UsageText(true).find(std::string("  -") + hidden + "="), std::string::npos);
  }
}

TEST(AgentOptionsTest, CustomKinds) {
  struct Case {
    const char* text;
    const char* error;
    const char* value;
    const char* separator;
    const char* split;
  } cases[] = {
      {"=", nullptr, "= ", "=", " "},
      {"=:;,", nullptr, "=:;,", "=;", ":,"},
      {"=:=:", nullptr, "=:=:", "=", ":"},
      {"", nullptr, "", "", ""},
      {"abc", "invalid number of delimiters", "= ", "=", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TagDelimiters d;
    EXPECT_EQ(d.Set(c.text).message(), c.error ? c.error : "");
    EXPECT_EQ(d.String(), c.value);
    EXPECT_EQ(d.GetSeparator(), c.separator);
    EXPECT_EQ(d.GetSplit(), c.split);
  }
  LogLevelValue level;
  EXPECT_TRUE(level.Set("Warn").ok());
  EXPECT_EQ(level.Level(), 3);
  EXPECT_TRUE(level.Set("9").ok());
  EXPECT_EQ(level.String(), "9");
  EXPECT_EQ(level.Set("loud").message(), "invalid log level");
  EXPECT_EQ(level.Level(), 9);
}

}  // namespace
}  // namespace nv::config
