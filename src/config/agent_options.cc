#include "config/agent_options.h"

#include "core/gofmt.h"

namespace nv::config {

using namespace std::chrono_literals;

void DeclareRuntimeOptions(Config& c, RuntimeOptions& o) {
  c.Var(&o.credentials_file, "credentials-file", std::string(),
        "JSON DB credentials file. If present, agent will use it instead of API. Supported "
        "placeholders: %h host number, %t host type");
  c.Var(&o.aggr_bin_proto, "aggr-bin-proto", true,
        "Use the binary protocol when sending to nv-aggregator");
  c.Var(&o.sample_batch_size, "sample-batch-size", 0, "DEPRECATED");
  c.Var(&o.fault_duration, "fault-duration", nanoseconds(15s),
        "How long to gather extra data when there is a fault");
  c.Var(&o.fault_interlude, "fault-interlude", nanoseconds(2min),
        "How long after a fault before triggering another");
  c.Var(&o.robust_rate, "robust-rate", 1.0, "Maximum permitted panics per second");
  c.Var(&o.robust_timeout, "robust-timeout", nanoseconds(5s),
        "Maximum permitted time for exceeding --robust-rate");
  o.aggr_uri = StringSlice{"{RUNDIR}/nv-aggregator/ipc.lum", "127.0.0.1:8034"};
  c.Add(&o.aggr_uri, "aggr-uri", "The URI of the Norvane nv-aggregator agent");
  std::string query_name = c.Name;
  if (auto at = query_name.find("metrics"); at != std::string::npos) {
    query_name.replace(at, 7, "query");
  }
  c.Var(&o.binding, "binding", std::string(),
        "The bindings given to " + query_name + " for this host");
  c.Var(&o.proxy_uri, "proxy-uri", std::string(), "The URI for a http, https or socks5 proxy");
  c.MarkSensitive("proxy-uri");  // may carry a password
  c.Var(&o.api_uri, "api-uri", std::string(kDefaultApiUri), "The URI of the Norvane API");
  c.Var(&o.override_os_certs, "override-os-certs", false,
        "Use embedded CA certificates instead of the ones supplied by the OS");
  c.Var(&o.skip_certs, "skip-certs", false,
        "Make TLS accept any certificate presented by the server and any host name in that "
        "certificate");
  c.Var(&o.api_token, "api-token", std::string(), "The token to use for API communications");
  c.MarkSensitive("api-token");
  c.Var(&o.query_obfuscation, "query-obfuscation", 0,
        Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  c.Var(&o.max_digest_length, "max-digest-length", 2048,
        "Max length of query text to be digested (-1=infinite)");
  c.Var(&o.log_dir, "log-dir", std::string("/var/log/norvane/"),
        "Directory where this program will write its log (for --log-type=file)");
  c.Var(&o.log_type, "log-type", std::string("file"),
        "Output type for logging (file|syslog|stderr)");
  c.Var(&o.log_max_size, "log-max-size", 50,
        "Max. size (in MB) for the log; zero to disable rotation");
  c.Var(&o.log_max_backups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  c.Var(&o.profiling, "profiling", std::string(),
        "Send profiles to the API, as <type>/<interval> (for example cpu/30s); uses the "
        "agent's built-in profiler");
  c.Var(&o.fetch_config, "fetch-config", true,
        "Fetch configuration from, and report it to, the API");
  c.Var(&o.lock_dir, "lock-dir", std::string("/var/lock/norvane"),
        "Directory where this program will write its lock file");
  c.Var(&o.pid_dir, "pid-dir", std::string("/var/run"),
        "Directory where this program will write its PID file");
  c.Var(&o.run_dir, "run-dir", std::string("/var/run/norvane"),
        "Base run directory for Norvane's agents");
  c.Var(&o.event_resend_period, "event-resend-period", nanoseconds(1h),
        "Duration to wait between resending common events");
  c.Var(&o.max_query_slots, "max-query-slots", 20000,
        "Max number of families to simultaneously track");
  c.Var(&o.strip_columns_regexp, "strip-columns-regexp", std::string(),
        "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  c.Var(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert", std::string(),
        "When digesting, strip columns from INSERT when query matches regexp");
  c.Var(&o.strip_columns_regexp_select, "strip-columns-regexp-select", std::string(),
        "When digesting, strip columns from SELECT when query matches regexp");
  c.Var(&o.strip_columns_regexp_update, "strip-columns-regexp-update", std::string(),
        "When digesting, strip columns from UPDATE when query matches regexp");
  c.Var(&o.digest_protect_regexp, "digest-protect-regexp", std::string(),
        "When digesting, protect literals that match the regexp");
  c.Var(&o.top_table_limit, "top-table-limit", 50,
        "Top-N limit for table/collection/column/index size metrics");
  c.Var(&o.top_schema_limit, "top-schema-limit", 50,
        "Top-N limit for database/schema/keyspace size metrics");
  c.Var(&o.disable_sampling, "disable-sampling", false,
        "Do not send samples of queries to Norvane when sent");
  c.Var(&o.dyn_sample_text, "dyn-sample-text", false,
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  c.Var(&o.query_whitelist_pattern, "query-whitelist-pattern", std::string(),
        "Regular expression describing the queries that should be sampled. If not specified "
        "defaults to all queries. Operates independently of query-blacklist-pattern.");
  c.Var(&o.query_blacklist_pattern, "query-blacklist-pattern", std::string(),
        "Regular expression describing the queries that should not be sampled. If not "
        "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  c.Var(&o.disable_sampling_text, "disable-sampling-text", false,
        "Disable sending query text with samples");
  c.Var(&o.security_gateway, "security-gateway", std::string(), "Security Gateway URI");
  c.Var(&o.query_comment_pattern, "query-comment-pattern", std::string(),
        "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
        "describing desired part of comment.");
  c.Var(&o.sample_text_whitelist, "sample-text-whitelist", std::string(),
        "A comma-separated list of query IDs to allow sample text for. Only applied if "
        "disable-sampling-text is set.");
  c.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  c.Var(&o.tags_sync_mode, "tags-sync-mode", std::string("merge"),
        "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
        "exact provided set.");
  c.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir",
          "override-os-certs", "skip-certs", "sample-batch-size", "strip-columns-regexp",
          "strip-columns-regexp-insert", "strip-columns-regexp-select",
          "strip-columns-regexp-update", "security-gateway", "dry-run"});
}

}  // namespace nv::config
