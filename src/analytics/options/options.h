// The query-analytics options: the switches and limits of tagging, digests, family
// statistics, sampling and the query log, bound to their options so that later code reads
// typed values after parsing, and the start-up step that declares them and parses every
// source. Declaration order and hidden marks are part of DeclareQueryAnalyticsOptions.
// Not thread-safe: filled on the start-up path, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/option_kinds.h"
#include "config/string_list.h"

namespace nv::analytics {

struct QueryAnalyticsOptions {
  bool license = false;
  bool help_secret = false;
  config::LogLevelValue log_level{4};
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  config::TagDelimiters tag_delimiters{"= "};
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_denylist;  // also bound to tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;  // accepted and ignored
  int64_t max_cardinality_slots = 0;        // accepted and ignored
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The query-analytics options; adds their hidden names.
void DeclareQueryAnalyticsOptions(config::Config& config, QueryAnalyticsOptions& o);

// Declares the query-analytics options and parses every source. A parse error is fatal
// (status 1); --help-secret prints the full usage and --license the usage terms (status 0);
// then log-level is applied and a host-id of 0 ends with "host-id flag required.".
void QueryAnalyticsConfigInit(config::Config& config, QueryAnalyticsOptions& options,
                              const std::vector<std::string>& args);

// The built-in text of the program's usage terms (printed for --license).
const char* LicenseText();

}  // namespace nv::analytics
