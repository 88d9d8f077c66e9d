/*
 * Checks that the query-analytics options bind to a config, take command-line values and show up,
 * or stay hidden, in the generated usage text. Each test builds its own fixture, whose constructor
 * declares the options, so it starts from the defaults and, where it parses flags, parses them on
 * top. The usage test parses nothing and looks at the texts alone.
 */
#include "analytics/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nv::analytics {
namespace {

using ::testing::ElementsAre;

// The query-analytics options on their own: the group needs no other group to declare and
// parse.
struct Analytics {
  config::Config config;
  QueryAnalyticsOptions analytics;
  Analytics() {
    config.Name = "nv-vitess-metrics";
    config.EnvPrefix = "NV";
    config.Init();
    // Ties the config to the analytics member: a later Parse writes straight into it, so the two
    // must live together.
    DeclareQueryAnalyticsOptions(config, analytics);
    config.SetEnvironment({});
  }
};

TEST(QueryAnalyticsOptionsTest, DeclaredOptionsBindTheirSettings) {
  Analytics a;
  EXPECT_THAT(a.analytics.tag_denylist.Items(), ElementsAre("uuid"));
  ASSERT_TRUE(a.config
                  .Parse({"-host-id=0x10", "-tag-blacklist=db,user",
                          "-tag-delimiters=:", "-log-level=debug", "-max-avg-digest-rate=2.5",
                          "-digest-hex-in-object-names=false", "-query-log=/tmp/q.csv"})
                  .ok());
  EXPECT_EQ(a.analytics.host_id, 16u);
  // Given as -tag-blacklist, the value still lands in the denylist, and it replaces the default
  // uuid instead of adding to it.
  EXPECT_THAT(a.analytics.tag_denylist.Items(), ElementsAre("db", "user"));
  EXPECT_EQ(a.analytics.tag_delimiters.String(), ": ");
  EXPECT_EQ(a.analytics.log_level.Level(), 6);
  EXPECT_EQ(a.analytics.max_avg_digest_rate, 2.5);
  EXPECT_FALSE(a.analytics.digest_hex_in_object_names);
  EXPECT_EQ(a.analytics.query_log, "/tmp/q.csv");

  auto current = a.config.CurrentConfig();
  EXPECT_EQ(current["tag-denylist"].Value, "db,user");
  // No flag set this one, so the default shows through.
  EXPECT_EQ(current["max-sample-slots"].Value, "7500");
  EXPECT_FALSE(current["host-id"].Sensitive);
}

TEST(QueryAnalyticsOptionsTest, HiddenOptionsAndGeneratedTexts) {
  Analytics a;
  const std::string usage = a.config.UsageText(false);
  const std::string secret = a.config.UsageText(true);
  for (const char* hidden :
       {"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
        "disable-caller-metrics", "digest-stopwords", "tag-blacklist", "dry-run",
        "enable-cardinality-metrics", "max-cardinality-slots"}) {
    SCOPED_TRACE(hidden);
    // The leading dash and trailing equals sign pin the whole option name, so a mention inside
    // another option's description does not count.
    EXPECT_EQ(usage.find(std::string("  -") + hidden + "="), std::string::npos);
    EXPECT_NE(secret.find(std::string("  -") + hidden + "="), std::string::npos);
  }
  for (const char* text :
       {"  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
        "  -tag-denylist=\"uuid\"", "  -sample-interval=\"360\"", "  -host-id=\"0\""}) {
    SCOPED_TRACE(text);
    EXPECT_NE(usage.find(text), std::string::npos);
  }
  EXPECT_THAT(LicenseText(), ::testing::StartsWith("nv-vitess-metrics usage terms\n"));
}

}  // namespace
}  // namespace nv::analytics
