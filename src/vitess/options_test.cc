#include "vitess/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/options/options.h"
#include "config/agent_options.h"
#include "config/config.h"

namespace nv::vitess {
namespace {

using ::testing::ElementsAre;

// The agent's options as the program declares them: its own, the runtime's, then the query
// analytics' (the groups hide and mark names across each other).
struct Agent {
  config::Config config;
  VitessOptions vitess;
  config::RuntimeOptions runtime;
  analytics::QueryAnalyticsOptions analytics;
  Agent() {
    config.Name = "nv-vitess-metrics";
    config.EnvPrefix = "NV";
    config.Init();
    DeclareVitessOptions(config, vitess);
    config::DeclareRuntimeOptions(config, runtime);
    analytics::DeclareQueryAnalyticsOptions(config, analytics);
    config.SetEnvironment({});
  }
};

TEST(AgentOptionsTest, DeclaredOptionsBindTheirSettings) {
  Agent a;
  ASSERT_TRUE(a.config
                  .Parse({"-host-id=0x10", "-enable-offhost=query-log", "-fault-duration=1m",
                          "-tag-blacklist=db,user", "-tag-delimiters=:", "-log-level=debug",
                          "-aggr-uri=/x.sock", "-max-avg-digest-rate=2.5"})
                  .ok());
  EXPECT_EQ(a.analytics.host_id, 16u);
  EXPECT_TRUE(a.vitess.enable_offhost.Is("query-log"));
  EXPECT_EQ(a.runtime.fault_duration, std::chrono::minutes(1));
  EXPECT_THAT(a.analytics.tag_denylist.Items(), ElementsAre("db", "user"));
  EXPECT_EQ(a.analytics.tag_delimiters.String(), ": ");
  EXPECT_EQ(a.analytics.log_level.Level(), 6);
  EXPECT_THAT(a.runtime.aggr_uri.Items(), ElementsAre("/x.sock"));
  EXPECT_EQ(a.analytics.max_avg_digest_rate, 2.5);

  auto current = a.config.CurrentConfig();
  EXPECT_EQ(current["aggr-uri"].Value, "/x.sock");
  EXPECT_EQ(current["api-token"].Value, "<sensitive>");
  EXPECT_TRUE(current["api-token"].Sensitive);
  EXPECT_EQ(current["tag-denylist"].Value, "db,user");
  EXPECT_EQ(current["event-resend-period"].Value, "1h0m0s");
  EXPECT_EQ(current["binding"].Value, "");
}

TEST(AgentOptionsTest, UrlsWithPasswordsAreSensitive) {
  Agent a;
  ASSERT_TRUE(a.config
                  .Parse({"-binding-http=http://u:s3cret@h:15000",
                          "-proxy-uri=http://p:pr0xypw@proxy:3128"})
                  .ok());
  auto current = a.config.CurrentConfig();
  for (const char* name : {"binding-http", "proxy-uri"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(current[name].Sensitive);
    EXPECT_EQ(current[name].Value, "<sensitive>");
  }
  const std::string usage = a.config.UsageText(false);
  EXPECT_EQ(usage.find("s3cret"), std::string::npos);
  EXPECT_EQ(usage.find("pr0xypw"), std::string::npos);
}

TEST(AgentOptionsTest, HiddenOptionsAndGeneratedTexts) {
  Agent a;
  const std::string usage = a.config.UsageText(false);
  for (const char* hidden : {"robust-rate",
                             "robust-timeout",
                             "fetch-config",
                             "profiling",
                             "pid-dir",
                             "override-os-certs",
                             "skip-certs",
                             "sample-batch-size",
                             "strip-columns-regexp",
                             "strip-columns-regexp-insert",
                             "strip-columns-regexp-select",
                             "strip-columns-regexp-update",
                             "security-gateway",
                             "dry-run",
                             "license",
                             "help-secret",
                             "disable-tagging",
                             "disable-db-metrics",
                             "disable-user-metrics",
                             "disable-caller-metrics",
                             "digest-stopwords",
                             "tag-blacklist",
                             "enable-cardinality-metrics",
                             "max-cardinality-slots",
                             "h",
                             "build-version"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(usage.find(std::string("  -") + hidden + "="), std::string::npos);
    EXPECT_NE(a.config.UsageText(true).find(std::string("  -") + hidden + "="), std::string::npos);
  }
  for (const char* text :
       {"The bindings given to nv-vitess-query for this host\n",
        "Obfuscate SQL: 0=raw, 1=digest, 2=checksum\n",
        "  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
        "  -aggr-uri=\"{RUNDIR}/nv-aggregator/ipc.lum,127.0.0.1:8034\"\n",
        "  -tag-denylist=\"uuid\"", "  -fault-interlude=\"2m0s\"", "  -sample-interval=\"360\""}) {
    SCOPED_TRACE(text);
    EXPECT_NE(usage.find(text), std::string::npos);
  }
}

TEST(AgentOptionsTest, DerivedVitessSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool offhost, explains;
    uint32_t flags;
  } cases[] = {
      {"defaults", {}, false, true, 0x2},
      {"off-host turns explains off", {"-enable-offhost=query-log"}, true, false, 0x2},
      {"no sampling, no explains", {"-disable-sampling"}, false, false, 0x2},
      {"explains off by option", {"-enable-explains=false"}, false, false, 0x2},
      {"hex kept in object names", {"-digest-hex-in-object-names=false"}, false, true, 0x10002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.runtime.binding = "x";
    ASSERT_TRUE(a.config.Parse(c.args).ok());
    auto s = DeriveVitessSettings(a.vitess, a.runtime, a.analytics);
    EXPECT_EQ(s.offhost, c.offhost);
    EXPECT_EQ(s.explains, c.explains);
    EXPECT_EQ(a.vitess.enable_explains, c.explains);
    EXPECT_EQ(s.digest_flags, c.flags);
    EXPECT_EQ(a.runtime.binding, "");
  }
}

}  // namespace
}  // namespace nv::vitess
