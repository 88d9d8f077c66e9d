// Every option the agent declares, grouped as they are declared: the Vitess options, the
// runtime options shared by the agent family and the query-analytics options. Each group is
// a struct whose members are bound to the options, so later code reads typed values after
// parsing. Declaration order and hidden/sensitive marks are part of each Declare function.
// Not thread-safe: filled on the start-up path, read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/option_kinds.h"
#include "config/string_list.h"

namespace nv::config {

using std::chrono::nanoseconds;

inline constexpr const char* kDefaultApiUri = "https://api.norvane.com";

struct VitessOptions {
  std::string binding_http;
  bool enable_explains = true;
  StringChoose enable_offhost{"false", {"false", "query-log"}};
};

struct RuntimeOptions {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  nanoseconds fault_duration{};
  nanoseconds fault_interlude{};
  double robust_rate = 1;
  nanoseconds robust_timeout{};
  StringSlice aggr_uri;
  std::string binding;
  std::string proxy_uri;
  std::string api_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir;
  std::string log_type;
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir;
  std::string pid_dir;
  std::string run_dir;
  nanoseconds event_resend_period{};
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  StringSlice host_tags;
  std::string tags_sync_mode;
};

struct QueryAnalyticsOptions {
  bool license = false;
  bool help_secret = false;
  LogLevelValue log_level{4};
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  TagDelimiters tag_delimiters{"= "};
  int64_t max_tag_slots = 1000000;
  StringSlice tag_denylist;  // also bound to tag-blacklist
  StringSlice tag_allowlist;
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

// The three options of the Vitess agent.
void DeclareVitessOptions(Config& config, VitessOptions& o);
// The runtime options; adds their hidden names and marks api-token sensitive.
void DeclareRuntimeOptions(Config& config, RuntimeOptions& o);
// The query-analytics options; adds their hidden names.
void DeclareQueryAnalyticsOptions(Config& config, QueryAnalyticsOptions& o);

// The built-in text of the program's usage terms (printed for --license).
const char* LicenseText();

}  // namespace nv::config
