/*
 * Runs one table of inputs through both the peeling and the full scrub, so that a failure shows
 * which stage changed.
 */
#include "analytics/stats/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::analytics::stats {
namespace {

TEST(OriginTagTest, UnquoteTrimAndScrub) {
  struct Case {
    std::string in, unquoted, scrubbed;
  } cases[] = {
      {"'[fe80::1%eth0]:3306'", "[fe80::1%eth0]:3306", "fe80_1_eth0"},
      {"10.0.0.5:51234", "10.0.0.5:51234", "10_0_0_5"},
      {"\"App-Host.example\"", "App-Host.example", "app_host_example"},
      {"  ` \"db1\" `  ", "db1", "db1"},
      {"\"'mixed\"'", "\"'mixed\"'", "mixed_"},
      {"[]:1", "[]:1", ""},
      {"[::1", "[::1", "1"},
      {"\"\"", "", ""},
      {"'", "'", ""},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    // Every row shares the same two expectations, so the trace is what names the failing input in
    // the output.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unquoteAndTrim(c.in), c.unquoted);
    EXPECT_EQ(ScrubOriginTag(c.in), c.scrubbed);
  }
}

}  // namespace
}  // namespace nv::analytics::stats
