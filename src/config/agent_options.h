// The runtime options shared by the agent family, bound to their options so that later code
// reads typed values after parsing. An agent declares its own options first, then these, then
// the query-analytics options (analytics/options/options.h); the order and the hidden and
// sensitive marks are part of DeclareRuntimeOptions. Not thread-safe: filled on the start-up
// path, read-only afterwards.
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

// The runtime options; adds their hidden names and marks api-token sensitive.
void DeclareRuntimeOptions(Config& config, RuntimeOptions& o);

}  // namespace nv::config
