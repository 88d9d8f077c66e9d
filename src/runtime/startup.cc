/*
 * Turns parsed options into a running environment for the agent and returns it as a Runtime.
 * StartRuntime calls the helpers in a fixed order: API client and network first, then options from
 * the API, then log output and the instance lock, and after that the parts that report, listen for
 * signals or start tasks. The helpers share the option structs, which some of them correct in
 * place, and they fill process-wide settings for logging, digests, sampling and supervision. A
 * later step relies on values that earlier ones made final, so moving a call can change which
 * options it sees.
 */
#include "runtime/startup.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <re2/re2.h>

#include "analytics/sampling/sampling.h"
#include "api/sg/client.h"
#include "core/exit.h"
#include "core/gofmt.h"
#include "core/task.h"
#include "digest/settings.h"
#include "log/log.h"
#include "net/net_setup.h"
#include "procinspect/bindings.h"
#include "procinspect/net_namespaces.h"
#include "report/checkin.h"
#include "report/events.h"
#include "runtime/dyn_sample_text.h"
#include "runtime/features.h"
#include "runtime/lock.h"
#include "runtime/paths.h"
#include "runtime/random.h"
#include "supervise/fatal.h"
#include "supervise/robust.h"
#include "supervise/uptime.h"
#include "telemetry/prof/profile.h"

namespace nv::runtime {
namespace {

using analytics::sampling::AddToSampleTextWhitelist;
using analytics::sampling::DynSampleText;
using analytics::sampling::SamplingSettings;
using analytics::sampling::SetSampling;
using analytics::sampling::TheSampleTextWhitelist;

// At most one task executes agent code at a time: the process runs on one CPU, which also
// bounds the agent's share of the database host.
void LimitToOneProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the mask cannot be read, the process keeps the CPUs it has; the limit is not a condition
  // for starting.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &set)) {
      // Picks the lowest CPU that the process may already use, so an inherited restriction is
      // respected: a mask of CPUs 2 and 3 becomes CPU 2. The call affects the calling thread, and
      // threads it creates later inherit the mask, which is why this runs before tasks are
      // started.
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

// Selects one of three outputs; "stderr" needs no set-up and falls through. Any other type, or an
// output that cannot be opened, is fatal.
void SetUpLogOutput(const config::Config& c, const config::RuntimeOptions& r, uint64_t host) {
  const std::string& type = r.log_type;
  if (type == "file") {
    log::Options o;
    // The option counts millions of bytes: 10 becomes 10000000.
    o.MaxSize = r.log_max_size * 1000000;
    o.MaxBackups = static_cast<int>(r.log_max_backups);
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    if (Error e = log::UseLogfile(LogFilePath(r.log_dir, c.Name, host), o); !e.ok())
      log::Fatal(e.message());
  } else if (type == "syslog") {
    // The tag joins name and host in the same way as the log file and the lock file, for example
    // "agent_7".
    if (Error e = log::UseSyslog(Sprintf("%s_%d", c.Name, host)); !e.ok()) log::Fatal(e.message());
  } else if (type != "stderr") {
    log::Fatal("illegal value for --log-type:" + type);
  }
}

// Sends each current option with its value, its source and its sensitive mark. A failed report
// costs a warning and start-up goes on.
void ReportConfig(api::Client& api, const config::Config& c, uint64_t host) {
  std::map<std::string, api::ConfigElem> elems;
  for (const auto& [name, cur] : c.CurrentConfig()) {
    api::ConfigElem e;
    e.value = cur.Value;
    e.source = cur.Source;
    e.sensitive = cur.Sensitive;
    elems[name] = std::move(e);
  }
  auto r = api.Agents.ReportConfig(host, c.Name, elems);
  if (!r.error.ok()) log::Warnf("can't report config to API: %s", r.error.message());
}

void ApplyDigestSettings(config::RuntimeOptions& r, analytics::QueryAnalyticsOptions& a) {
  // Out-of-range lengths fall back to the maximum instead of failing: 0 and 70000 both become
  // 65000. The corrected value is written back to the options, so later readers see it too.
  if (r.max_digest_length < 1 || r.max_digest_length > 65000) r.max_digest_length = 65000;
  digest::SetMaxDigestLength(static_cast<int>(r.max_digest_length));
  digest::SetStopwords(a.digest_stopwords.Items());
  digest::SetDenylistedTags(a.tag_denylist.Items());
  digest::SetAllowlistedTags(a.tag_allowlist.Items());
  // Three tag names have an extra effect: denying "db", "user" or "origin" also switches off the
  // matching metrics in the analytics options. Other names affect the denylist alone.
  for (const auto& name : a.tag_denylist.Items()) {
    if (name == "db") {
      log::Println("Disabling 'db' query tag metrics");
      a.disable_db_metrics = true;
    } else if (name == "user") {
      log::Println("Disabling 'user' query tag metrics");
      a.disable_user_metrics = true;
    } else if (name == "origin") {
      log::Println("Disabling 'origin' query tags metrics");
      a.disable_caller_metrics = true;
    }
  }
  if (Error e = digest::SetColumnStripRegexp(r.strip_columns_regexp); !e.ok())
    log::Fatalf("Invalid strip-columns-regexp regexp %q : %v", r.strip_columns_regexp, e);
  const std::pair<const std::string*, const char*> per_verb[] = {
      {&r.strip_columns_regexp_insert, "insert"},
      {&r.strip_columns_regexp_select, "select"},
      {&r.strip_columns_regexp_update, "update"}};
  for (const auto& [expr, verb] : per_verb) {
    // An empty expression means that nothing was configured for this verb, so the setter is not
    // called for it. The general expression above is passed on even when empty.
    if (expr->empty()) continue;
    if (Error e = digest::SetColumnStripRegexp(*expr, {verb}); !e.ok())
      log::Fatalf("Invalid strip-columns-regexp-%s regexp %q : %v", verb, *expr, e);
  }
  if (!r.digest_protect_regexp.empty()) {
    if (Error e = digest::SetPreserveLiteralRegexp(r.digest_protect_regexp); !e.ok())
      log::Fatalf("Invalid digest-protect-regexp regexp %q : %v", r.digest_protect_regexp, e);
  }
}

// The first matching case wins: disabled sampling hides the message on disabled text, and the
// gateway is mentioned only when both are enabled. With plain sampling and no gateway nothing is
// logged.
void LogSamplingMode(const config::RuntimeOptions& r) {
  if (r.disable_sampling) {
    log::Println(r.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                                   : "Sampling is disabled: Samples will not be sent to the API");
  } else if (r.disable_sampling_text) {
    log::Println(r.dyn_sample_text
                     ? "Sample text is disabled by default but can be runtime-enabled"
                     : "Sample text is disabled: Samples will have text stripped before they are "
                       "sent to the API");
  } else if (!r.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at", r.security_gateway);
  }
}

// The profiler's uploads through the backend API client.
class ApiProfileUploader : public telemetry::prof::ProfileUploader {
 public:
  // Shares ownership of the client, so an upload cannot outlast it.
  explicit ApiProfileUploader(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  Error SendProfile(uint64_t host, std::string_view agent, std::string_view type,
                    std::string_view data) override {
    return client_->Agents.SendProfile(host, agent, type, data).error;
  }

 private:
  std::shared_ptr<api::Client> client_;
};

void StartProfiler(std::shared_ptr<api::Client> client, uint64_t host, std::string name,
                   std::string option) {
  // The task owns copies of its arguments, since it may run on after the caller's variables are
  // gone. A profiling error is logged and ends this task only.
  Go("profiling",
     [client = std::move(client), host, name = std::move(name), option = std::move(option)] {
       ApiProfileUploader uploader(client);
       if (Error e = telemetry::prof::Profile(uploader, host, name, option); !e.ok())
         log::Println(e);
     });
}

// Step of the check-in: the registry's identity, one check-in now and the start-up event.
void FirstCheckin(const config::Config& c, const std::shared_ptr<api::Client>& client,
                  uint64_t host) {
  // Setup comes first because Send is given nothing but the host; the name, versions and client
  // must already be known to the registry.
  report::Setup(c.Name, c.Version, c.BuildVersion, client);
  report::Send(host);
  report::SendStartupEvent(*report::ApiEventCreator(client), host, c.Name, c.Version);
}

// "*" lets any comment qualify (no expression); other texts are compiled.
void SetCommentPattern(const std::string& text, SamplingSettings& s) {
  if (text.empty()) return;
  // The flag and the pattern together tell three cases apart: flag off means no pattern was
  // configured, flag on without an expression accepts any comment, and flag on with an expression
  // requires a match.
  s.comment_pattern_set = true;
  if (text == "*") return;
  RE2::Options options;
  // RE2's own error logging is turned off so that a bad expression is reported once, by the fatal
  // message below.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(text, options);
  if (!re->ok()) log::Fatalf("Invalid query-comment-pattern regexp %q : %v", text, re->error());
  s.comment_pattern = std::move(re);
}

void SetSecurityGateway(const std::string& uri, SamplingSettings& s) {
  api::sg::SetBaseUri(uri);
  std::shared_ptr<api::sg::Client> client = api::sg::Client::NewClient("");
  // The service points into its client, which the shared pointer keeps alive.
  s.sg_queries = std::shared_ptr<api::sg::QueriesService>(client, &client->Queries);
}

// Host tags are bare names, so each one gets an empty value. They are sent as a single set of
// additions, and the source is closed right after because nothing more will come from it.
void SendHostTags(report::Syncer& syncer, const std::vector<std::string>& names) {
  api::TagsPayload payload;
  for (const auto& name : names) payload.additions.push_back(api::Tag{name, ""});
  log::Println("Host tagged as:", report::TagListText(payload.additions));
  auto source = syncer.AddSource("HostTags");
  source->Send(std::move(payload));
  source->Close();
}

}  // namespace

std::string LogFilePath(const std::string& log_dir, const std::string& name, uint64_t host) {
  std::string dir = log_dir;
  // An empty directory gets no slash, otherwise a relative log file would land in the root: ""
  // gives "agent_7.log", while "/var/log" and "/var/log/" both give "/var/log/agent_7.log".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return CleanPath(dir + Sprintf("%s_%d.log", name, host));
}

namespace {

// Options from the API (which may not change dyn-sample-text); a failure ends with status 7.
void ApplyApiConfig(config::Config& c, config::RuntimeOptions& r, api::Client& api, uint64_t host) {
  auto got = api.Agents.GetConfig(host, c.Name);
  if (!got) supervise::Fatalln(7, "failed to get config from the API:", got.error());
  bool dyn = r.dyn_sample_text;
  c.SetMultipleWithSource("api", *got);
  r.dyn_sample_text = dyn;  // the API may never change this switch
}

// One agent per name and host: a second one ends with status 5.
void LockOrExit(const config::RuntimeOptions& r, const std::string& name, uint64_t host) {
  if (IsSupervisorChild()) return;
  // Every error that LockProcess returns ends here with status 5, a failed open as well as a lock
  // held elsewhere. A directory that cannot be created does not get this far, because LockProcess
  // ends the process itself with status 1.
  if (!LockProcess(r.lock_dir, Sprintf("%s_%d", name, host)).ok()) {
    std::fputs("another instance appears to be running\n", stderr);
    std::fflush(stderr);
    Exit(5);
  }
}

// How supervised tasks are restarted after a panic.
void SetSupervision(const config::RuntimeOptions& r) {
  supervise::RunOptions ro;
  ro.RateLimit = r.robust_rate;
  ro.Timeout = r.robust_timeout;
  ro.PrintStack = true;
  ro.Logger = [](const std::string& text) { log::Warnln(text); };
  supervise::SetAgentRunOptions(ro);
}

// Enters the network namespace the binding names, if any, and keeps the binding's canonical
// text; an unusable namespace is fatal.
void EnterBindingNamespace(config::RuntimeOptions& r) {
  if (r.binding.empty()) return;
  auto bindings = procinspect::ParseBindings(r.binding, false);
  // A binding that does not parse, or that yields an empty list, is left as it was and is not an
  // error at this point. The result is tested first because its list may be read only when parsing
  // succeeded.
  if (bindings && !bindings->bind.empty()) {
    if (!procinspect::SetupNetNamespace(*bindings))
      log::Fatalln("invalid binding namespace", r.binding);
    r.binding = procinspect::String(bindings);
  }
}

// The process-wide sampling settings: comment pattern, mode, security gateway and the
// statement pattern filter (a bad pattern is fatal).
void ApplySamplingSettings(const config::RuntimeOptions& r) {
  // The settings are collected in a local object and handed over in one move at the end, so a
  // fatal pattern stops start-up before anything is installed.
  SamplingSettings sampling;
  SetCommentPattern(r.query_comment_pattern, sampling);
  LogSamplingMode(r);
  // The gateway receives sample text, so its client is created only when sampling and text are
  // both enabled and an address is configured.
  if (!r.disable_sampling && !r.disable_sampling_text && !r.security_gateway.empty())
    SetSecurityGateway(r.security_gateway, sampling);
  auto filter = analytics::pattern::New(r.query_whitelist_pattern, r.query_blacklist_pattern);
  if (!filter) log::Fatalln(filter.error());
  sampling.pattern_filter =
      std::make_shared<const analytics::pattern::PatternFilter>(filter.value());
  SetSampling(std::move(sampling));
}

}  // namespace

Runtime StartRuntime(const StartupInput& in) {
  // The three pointers must be set; they are used without a check. The structs behind them are
  // changed in place by the steps below, so after the return the caller sees the corrected
  // options.
  config::Config& c = *in.config;
  config::RuntimeOptions& r = *in.runtime;
  analytics::QueryAnalyticsOptions& a = *in.analytics;
  // Seeding from nanoseconds gives agents started within the same second different sequences,
  // which matters because the numbers serve to spread load.
  SeedRandom(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
  Runtime rt;
  rt.host = a.host_id;

  // Parallelism of one; the API's base URL.
  LimitToOneProcessor();
  api::SetBaseUri(r.api_uri);
  rt.api = api::Client::NewClient(r.api_token);

  if (Error e = net::NetSetup(r.proxy_uri, r.override_os_certs, r.skip_certs); !e.ok())
    supervise::Fatalln(4, "bad proxy:", e);

  // Fetching needs the client and the network set-up, so the base URI, token and proxy are used
  // before this point, and new values for them would come too late for this client. Steps that
  // read other options belong below this line.
  if (r.fetch_config) ApplyApiConfig(c, r, *rt.api, rt.host);

  // Clamping follows the fetch, so sample lengths that the API may have changed are bounded as
  // well.
  analytics::sampling::ClampSampleLengths(a.max_sample_length, a.max_important_sample_length);
  // In a dry run the client becomes read-only here, after the configuration has been fetched and
  // before the report, the profiler and the check-in use it.
  rt.api->SetReadOnly(a.dry_run);

  // The log output is chosen after the fetch because its type, directory and limits are options
  // too. The client's logger is attached below, once messages can reach that output.
  SetUpLogOutput(c, r, rt.host);
  log::SetLevel(a.log_level.Level());
  rt.api->SetLogger([](const std::string& text, SourceLocation where) {
    log::Warnln(log::Operand(text, where));
  });

  // The lock precedes the start message, the signal handlers and the check-in, so a second
  // instance ends without having announced itself to the API.
  LockOrExit(r, c.Name, rt.host);

  // The mode is checked here, well before the tag syncer at the end receives it, so a typing error
  // stops the agent before its first check-in.
  if (r.tags_sync_mode != "merge" && r.tags_sync_mode != "mirror")
    log::Fatalf("Illegal value for --tags-sync-mode: %q", r.tags_sync_mode);

  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", c.Name,
              c.Version, rt.host, r.binding, r.aggr_uri.Items(), r.api_uri);

  {
    // The dyn-sample-text option is final here: the API cannot change it.
    auto signals = WatchDynSampleTextSignals();
    Go("dynSampleText", [signals, allowed = r.dyn_sample_text] {
      RunDynSampleText(*signals, allowed, DynSampleText(), QuerySamplesFeature);
    });
  }
  supervise::HandleStandardSignals(*rt.api, rt.host, c.Name, c.Version, in.cleanup);
  supervise::StartUptimeCounter();

  // Sent after the API's options were merged, so the report shows the values in effect and the
  // source of each one.
  if (r.fetch_config) ReportConfig(*rt.api, c, rt.host);

  if (!r.profiling.empty()) StartProfiler(rt.api, rt.host, c.Name, r.profiling);

  if (in.checkin_setup) {
    in.checkin_setup(*rt.api, rt.host);
  } else {
    FirstCheckin(c, rt.api, rt.host);
  }

  rt.aggr_uris = ReplacePathPartSlice(r.aggr_uri.Items(), "{RUNDIR}", r.run_dir);

  SetSupervision(r);

  if (!r.sample_text_whitelist.empty()) {
    // A bad whitelist is only logged and start-up continues, unlike the patterns in the digest and
    // sampling steps below, where an error is fatal.
    if (Error e = AddToSampleTextWhitelist(r.sample_text_whitelist, TheSampleTextWhitelist());
        !e.ok())
      log::Warnln("Ignoring sample-text-whitelist due to error:", e);
  }

  // Rewrites the binding in the options, so the start message above shows the configured text
  // while code that reads it from here on gets the canonical form.
  EnterBindingNamespace(r);
  ApplyDigestSettings(r, a);
  ApplySamplingSettings(r);

  // Without a configured file the result stays empty, which tells the caller that there is none.
  if (!r.credentials_file.empty())
    rt.credentials_file = ExpandCredentialsPath(r.credentials_file, rt.host, in.host_type);

  // The ticker must exist before the tag syncer, which subscribes to it by name on the next line.
  rt.ticker = ticker::New(std::chrono::seconds(1), std::chrono::seconds(1),
                          in.ticker_clock ? *in.ticker_clock : RealClock());
  rt.tag_syncer = report::NewSyncer(rt.host, rt.ticker->Subscribe("TagSyncer"),
                                    report::ApiTagsClient(rt.api), r.tags_sync_mode);
  // Skipped for an empty list, so no empty set of tags is logged or sent.
  if (!r.host_tags.Items().empty()) SendHostTags(*rt.tag_syncer, r.host_tags.Items());

  // These are copies taken after the last step that may change the options; a later change to the
  // option structs does not reach the returned Runtime.
  rt.name = c.Name;
  rt.version = c.Version;
  rt.disable_sampling = r.disable_sampling;
  rt.disable_sampling_text = r.disable_sampling_text;
  rt.dyn_sample_text = r.dyn_sample_text;
  return rt;
}

}  // namespace nv::runtime
