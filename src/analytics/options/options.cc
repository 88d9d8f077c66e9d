/*
 * Binds each command-line option to a field of QueryAnalyticsOptions, then runs the start-up
 * sequence around parsing. QueryAnalyticsConfigInit declares, parses, serves the two
 * print-and-exit options, applies the log level and finally insists on a host ID. That order lets
 * the help and the terms be printed without a host ID.
 */
#include "analytics/options/options.h"

#include <cstdio>

#include "core/exit.h"
#include "core/gofmt.h"
#include "log/log.h"

namespace nv::analytics {

// Registers the addresses of the fields, so the options object must stay in place until parsing is
// done. The defaults given to Var repeat the initializers in QueryAnalyticsOptions; change both
// together, or an undeclared struct will hold other values than a declared one.
void DeclareQueryAnalyticsOptions(config::Config& c, QueryAnalyticsOptions& o) {
  c.Var(&o.license, "license", false, "Print the usage terms of this program");
  c.Var(&o.help_secret, "help-secret", false, "Print all configuration options");
  // No default is passed here: the starting level of 4 comes from the field's own initializer.
  c.Add(&o.log_level, "log-level",
        Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(0), log::LevelName(1),
                log::LevelName(6)));
  c.Var(&o.disable_tagging, "disable-tagging", false, "Disable query comment tagging feature");
  c.Var(&o.disable_db_metrics, "disable-db-metrics", false, "Disable per-DB metrics for queries");
  c.Var(&o.disable_user_metrics, "disable-user-metrics", false,
        "Disable per-user metrics for queries");
  c.Var(&o.disable_caller_metrics, "disable-caller-metrics", false,
        "Disable per-host metrics for queries");
  c.Var(&o.host_id, "host-id", uint64_t{0}, "Perform work related to this host ID");
  c.Var(&o.digest_metrics, "digest-metrics", true,
        "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  c.Var(&o.digest_hex_in_object_names, "digest-hex-in-object-names", true,
        "Digest hex values in object names (disabling only supported in SQL dbs)");
  c.Add(&o.digest_stopwords, "digest-stopwords",
        "List of comma separated words that trigger digest truncation");
  c.Var(&o.max_sample_slots, "max-sample-slots", 7500,
        "Max number of families to simultaneously keep sample data for");
  // The field starts as "= ", an equals sign between name and value and a space between tags, as
  // in a=1 b=2.
  c.Add(&o.tag_delimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  c.Var(&o.max_tag_slots, "max-tag-slots", 1000000,
        "Max number of query tags to remember in order to avoid sending duplicates");
  // Set before the option is bound, and replaces whatever the caller had put in the field.
  o.tag_denylist = config::StringSlice{"uuid"};
  c.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Shares its field with tag-denylist, so the older name still takes effect.
  c.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  c.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  c.Var(&o.enable_query_tags, "enable-query-tags", true,
        "Enable collecting and sending query tags to the API");
  c.Var(&o.dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  c.Var(&o.max_avg_digest_rate, "max-avg-digest-rate", 10.0,
        "Maximum number of digests to send on average");
  c.Var(&o.enable_cardinality_metrics, "enable-cardinality-metrics", false, "DEPRECATED");
  c.Var(&o.max_cardinality_slots, "max-cardinality-slots", 0, "DEPRECATED");
  c.Var(&o.sample_interval, "sample-interval", 360.0,
        "Number of seconds between mandatory sampling (per family)");
  c.Var(&o.sample_min_family_time, "sample-min-family-time", 1.0,
        "Minimum total family time in seconds to consider for sampling");
  c.Var(&o.sample_rate_limit, "sample-rate-limit", 120, "Minimum seconds between samples");
  c.Var(&o.max_sample_length, "max-sample-length", 4096,
        "Max length [truncation] for queries to be sampled");
  c.Var(&o.max_important_sample_length, "max-important-sample-length", 16384,
        "Max length [truncation] for important queries to be sampled");
  c.Var(&o.query_log, "query-log", std::string(),
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
        "is empty.");
  // Hiding does not undeclare: these options are still parsed. Names are matched as text, so a
  // renamed option must be renamed here as well.
  c.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
          "disable-caller-metrics", "digest-stopwords", "tag-blacklist", "dry-run",
          "enable-cardinality-metrics", "max-cardinality-slots"});
}

void QueryAnalyticsConfigInit(config::Config& config, QueryAnalyticsOptions& options,
                              const std::vector<std::string>& args) {
  DeclareQueryAnalyticsOptions(config, options);
  // Comes before the help check, so a bad option ends with status 1 even when help-secret is also
  // given.
  if (Error e = config.Parse(args); !e.ok()) log::Fatal(e);
  // Tested before license, so with both options set only the usage is printed.
  if (options.help_secret) {
    config.Usage(true);
    Exit(0);
  }
  if (options.license) {
    std::fputs(LicenseText(), stdout);
    Exit(0);
  }
  // Takes effect only from here on; a parse error above is logged at whatever level was set
  // before.
  log::SetLevel(options.log_level.Level());
  // 0 is also the default, so leaving the option out and passing 0 end the same way.
  if (options.host_id == 0) log::Fatal("host-id flag required.");
}

// Returns a string literal, which lives as long as the process and must not be freed. The final
// newline belongs to the text because fputs adds none.
const char* LicenseText() {
  return R"(nv-vitess-metrics usage terms

You may install and run this program on hosts that you operate, for the purpose of
monitoring your own database servers with the service it reports to. You may make
copies for backup and for deployment to your own hosts.

You may not sell, sublicense or redistribute this program, remove these terms, or use it
to monitor systems you are not authorised to monitor.

The program is provided "as is", without warranty of any kind. Its authors are not liable
for any damage or loss arising from its use. Your use of the service it reports to is
governed by your agreement for that service.
)";
}

}  // namespace nv::analytics
