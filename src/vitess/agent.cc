#include "vitess/agent.h"

#include <mutex>
#include <optional>
#include <thread>

#include "analytics/delivery/delivery.h"
#include "analytics/digestqueue/digest_queue.h"
#include "core/chan.h"
#include "core/task.h"
#include "digest/settings.h"
#include "log/log.h"
#include "report/checkin.h"
#include "report/events.h"
#include "report/features.h"
#include "report/host_vars.h"
#include "runtime/agents/agents.h"
#include "runtime/features.h"
#include "runtime/significant_change.h"
#include "runtime/startup.h"
#include "runtime/task_group.h"
#include "supervise/robust.h"
#include "supervise/signals.h"
#include "telemetry/aggregator/selection.h"
#include "telemetry/sys/api_traffic.h"
#include "telemetry/sys/missed_ticks.h"
#include "vitess/connector.h"
#include "vitess/debug_vars_task.h"
#include "vitess/explain/explain.h"
#include "vitess/identity.h"
#include "vitess/offhost.h"
#include "vitess/sniffer/collect.h"
#include "vitess/vitess_client.h"

namespace nv::vitess {
namespace {

using runtime::TaskContext;
using runtime::TaskGroup;
using runtime::TaskOptions;
using runtime::Ticks;

// The task the exit clean-up waits for before it lets the process end with samples unsent:
// the aggregator sender.
constexpr char kAggregatorSender[] = "SendToAggregator";
// The sample sender: it reads the query samples directly while no explainer runs, else the
// explained ones.
constexpr char kSampleSender[] = "sendQuerySamplesToAPI";
// The sample explainer (on-host mode with explains): the task that reads the query samples.
constexpr char kSampleExplainer[] = "handleSamples";

class ApiHosts : public HostsApi {
 public:
  explicit ApiHosts(api::Client& c) : c_(c) {}
  Result<int64_t> SetCluster(uint64_t host, const std::string& name) override {
    return c_.Hosts.SetCluster(host, name);
  }
  Error PutConfig(uint64_t host, const std::map<std::string, std::string>& config) override {
    return c_.Hosts.PutConfig(host, config).error;
  }

 private:
  api::Client& c_;
};

class ApiStats : public telemetry::sys::ApiStatsSource {
 public:
  telemetry::sys::ApiStats GetStats() const override {
    api::Stats s = api::GetStats();
    telemetry::sys::ApiStats out;
    out.requests = s.requests;
    out.bytes_sent = s.bytes;
    out.bytes_by_segment = s.bytes_by_segment;
    return out;
  }
};

[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// A check-in's status from a delivery or collection report: "Error" with the text, or "OK".
void Report(report::State& checkin, const Error& err) {
  if (!err.ok()) {
    checkin.Error(err.message());
  } else {
    checkin.Ok();
  }
}

// The agent's wiring: the queues that join its tasks, the tasks themselves, and the exit
// clean-up that may run at any moment of start-up. Start-up runs on the entry point's thread;
// the clean-up on the signal handler's, so what start-up fills in later is guarded.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  explicit Agent(const AgentConfig& cfg)
      : cfg_(cfg), name_(cfg.config->Name), host_(cfg.analytics->host_id) {}

  [[noreturn]] void Run();

 private:
  bool CleanUp(supervise::CleanupProgress& progress);

  // Start-up steps, in the order Run takes them.
  void StartRuntime();
  void ConfigureVitess();
  void InitFeatures();
  void StartSendLoop();
  void StartSelfMetrics();
  void StartAggregatorSender();
  void StartEventReporter();
  std::shared_ptr<VitessClient> ConnectToServer();
  void IdentifyServer(VitessClient& db);
  void StartSnifferLink();
  void StartSampleHandling(std::shared_ptr<VitessClient> db);
  void CreateDigestQueue();
  void StartHostVars();
  void StartOffhost();
  void StartServerMetrics(std::shared_ptr<VitessClient> db);

  const AgentConfig cfg_;
  const std::string name_;
  const uint64_t host_;

  // The queues that join the tasks.
  const std::shared_ptr<telemetry::SampleQueue> samples_ = MakeChan<telemetry::Sample>(400);
  const std::shared_ptr<Chan<api::Event>> events_ = MakeChan<api::Event>(40);
  const std::shared_ptr<analytics::QuerySampleQueue> query_samples_ =
      std::make_shared<analytics::QuerySampleQueue>(analytics::kQuerySampleQueueCapacity);
  const std::shared_ptr<Signal> cancel_connect_ = MakeSignal();
  const std::shared_ptr<Signal> exited_connect_ = MakeSignal();

  // Filled in by start-up, read by the clean-up.
  std::mutex mu_;
  std::shared_ptr<ticker::Ticker> ticker_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<analytics::digestqueue::DigestQueue> digest_queue_;
  std::optional<runtime::agents::LinkCloser> sniffer_link_;
  // The task that reads the query samples (the explainer, else the sender), once started.
  const char* sample_handler_ = nullptr;

  // Used by start-up only.
  runtime::Runtime rt_;
  VitessSettings settings_;
  runtime::AgentFeatures features_;
  std::shared_ptr<report::Feature> query_metrics_;
  std::shared_ptr<report::Feature> explain_feature_;
  runtime::ConnectEnv env_;
  Identity identity_;
  bool tablet_ = false;
};

void Agent::Run() {
  StartRuntime();
  ConfigureVitess();
  InitFeatures();
  runtime::SubscribeToSignificantChanges("SelfInterrupt", [] { supervise::SelfInterrupt(); });
  StartSendLoop();
  StartSelfMetrics();
  StartAggregatorSender();
  StartEventReporter();
  if (!settings_.offhost) StartSnifferLink();
  std::shared_ptr<VitessClient> db = ConnectToServer();
  IdentifyServer(*db);
  StartSampleHandling(db);
  CreateDigestQueue();
  StartHostVars();
  if (settings_.offhost) StartOffhost();
  StartServerMetrics(db);
  // The tasks hold the connection; the entry point waits for ever.
  BlockForever();
}

// Stops the ticker and the connection attempts, then closes the queues front to back, each
// time waiting for the task that drains the closed queue. A task never started is not waited
// for.
bool Agent::CleanUp(supervise::CleanupProgress& progress) {
  std::shared_ptr<ticker::Ticker> ticker;
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<analytics::digestqueue::DigestQueue> digest_queue;
  std::optional<runtime::agents::LinkCloser> sniffer_link;
  const char* sample_handler = nullptr;
  {
    std::lock_guard lock(mu_);
    ticker = ticker_;
    tasks = tasks_;
    digest_queue = digest_queue_;
    sniffer_link = sniffer_link_;
    sample_handler = sample_handler_;
  }
  // The sniffer link is severed alongside the rest: its peer's reader stops feeding the query
  // samples before they are closed.
  auto severed = MakeSignal();
  if (sniffer_link) {
    Go("connectionSevered", [link = *sniffer_link, severed] {
      link.exit_request->Close();
      link.exit_completed->Recv();
      severed->Close();
    });
  } else {
    severed->Close();
  }
  if (ticker) {
    // Read at a time-out, it names the subscriptions still open.
    progress.SetLive([ticker] { return ticker->String(); });
    ticker->Stop();
  }
  cancel_connect_->Close();
  if (ticker) ticker->FinishCh()->Recv();
  if (digest_queue) digest_queue->Close();
  samples_->Close();
  progress.Set("sendToAggrExited");
  if (tasks) tasks->Wait(kAggregatorSender);
  progress.Set("connectionSevered");
  severed->Recv();
  query_samples_->Close();
  progress.Set("handleSamples");
  if (tasks && sample_handler) tasks->Wait(sample_handler);
  progress.Set("exitedConnectToDB");
  exited_connect_->Recv();
  return true;
}

// The runtime, with the clean-up registered; its ticker serves every task of the group.
void Agent::StartRuntime() {
  runtime::StartupInput in;
  in.config = cfg_.config;
  in.runtime = cfg_.runtime;
  in.analytics = cfg_.analytics;
  in.host_type = "vitess";
  in.cleanup = [self = shared_from_this()](int, supervise::CleanupProgress& progress) {
    return self->CleanUp(progress);
  };
  rt_ = runtime::StartRuntime(in);
  std::lock_guard lock(mu_);
  ticker_ = rt_.ticker;
  tasks_ = std::make_shared<TaskGroup>(rt_.ticker);
}

// The rest of the configuration: the endpoint is required, the derived settings follow.
void Agent::ConfigureVitess() {
  RequireBindingHttp(*cfg_.vitess);
  settings_ = DeriveVitessSettings(*cfg_.vitess, *cfg_.runtime, *cfg_.analytics);
  digest::SetGlobalFlags(settings_.digest_flags);
}

// Features: the runtime's two, then this agent's.
void Agent::InitFeatures() {
  features_ = runtime::InitFeatures(rt_, rt_.ticker);
  query_metrics_ = report::Register("Query Metrics", "Off-host query metrics");
  query_metrics_->SetState(settings_.offhost ? report::kInitializing : report::kDisabled);
  explain_feature_ = report::Register("Explain Query Samples", "Explain query samples");
  explain_feature_->SetState(settings_.explains ? report::kInitializing : report::kDisabled);
}

// The check-in sender keeps its own subscription: it runs without a check-in of its own.
void Agent::StartSendLoop() {
  tasks_->Start("SendLoop", {.ticks = Ticks::kLive},
                [token = cfg_.runtime->api_token, host = host_](TaskContext& t) {
                  report::SendLoop(token, host, t.ticks);
                });
}

// Self-metrics: missed ticks and API traffic.
void Agent::StartSelfMetrics() {
  tasks_->Start(
      "sys.GetMissedMultiticks", {.checkin = true, .ticks = Ticks::kDry},
      [samples = samples_, host = host_, name = name_, ticker = rt_.ticker](TaskContext&) {
        std::vector<std::shared_ptr<telemetry::sys::TickSource>> sources{
            telemetry::sys::WatchTicker(ticker)};
        telemetry::sys::GetMissedMultiticks(*samples, host, name, sources);
      });
  tasks_->Start("GetApiTraffic", {.checkin = true, .ticks = Ticks::kLive},
                [samples = samples_, host = host_, name = name_](TaskContext& t) {
                  static const ApiStats stats;
                  telemetry::sys::GetApiTraffic(*samples, host, name, *t.ticks, stats,
                                                [&] { t.checkin->Ok(); });
                });
}

// The aggregator sender, a supervised task of the group. Its check-in is entered without a
// time-out, shows "Error" while the aggregator takes nothing and "OK" once it takes metrics
// again, and is left when the sender returns.
void Agent::StartAggregatorSender() {
  auto state = std::make_shared<std::shared_ptr<report::State>>();
  telemetry::aggregator::Options o;
  o.enter_checkin = [state](std::string_view task) {
    *state = report::StartWithTimeout(std::string(task), Duration::zero());
  };
  o.delivery = [state](const Error& err) {
    if (*state) Report(**state, err);
  };
  o.leave_checkin = [state](std::string_view) {
    if (*state) (*state)->Exit();
    state->reset();
  };
  telemetry::aggregator::StartSendToAggregator(tasks_->StarterFor(), rt_.aggr_uris,
                                               cfg_.runtime->aggr_bin_proto, name_, samples_,
                                               nullptr, std::move(o));
}

// The event reporter.
void Agent::StartEventReporter() {
  report::DefaultEventTypes().AddCommon("Database Connection Error");
  tasks_->Start(
      "sendEvents", {.checkin = true, .ticks = Ticks::kLive},
      [creator = report::ApiEventCreator(rt_.api), events = events_,
       period = std::chrono::duration_cast<Duration>(cfg_.runtime->event_resend_period)](
          TaskContext& t) { report::ReportEvents(creator, events, t.ticks, period, nullptr); });
}

// The connection to the server; returns only once connected. Cancelled by the clean-up, it
// blocks for ever while the clean-up ends the process.
std::shared_ptr<VitessClient> Agent::ConnectToServer() {
  VitessConnector connector(cfg_.vitess->binding_http);
  env_.host_id = host_;
  env_.fetch_config = cfg_.runtime->fetch_config;
  env_.credentials_file = rt_.credentials_file;
  env_.binding = cfg_.runtime->binding;
  env_.api = rt_.api;
  env_.report = ConnectReportingFor(host_, features_.db_connection);
  auto connected = runtime::ConnectToDB(connector, runtime::Credentials{}, *cancel_connect_, env_);
  exited_connect_->Close();
  if (!connected) BlockForever();
  return ClientOf(*connected);
}

// Which server this is, its cluster and its role.
void Agent::IdentifyServer(VitessClient& db) {
  auto tablet = identity_.IsTablet(db);
  if (!tablet) log::Fatalf("isTablet failed: %s", tablet.error().message());
  tablet_ = *tablet;
  ApiHosts hosts(*rt_.api);
  identity_.RegisterCluster(hosts, host_);
  std::string role = identity_.SendClusterRole(hosts, host_, tablet_);
  log::Printf("offhost=%s (%v) vttablet=%v role=(%s) binding-http=%s",
              cfg_.vitess->enable_offhost.String(), settings_.offhost, tablet_, role,
              MaskAddress(cfg_.vitess->binding_http));
}

// On-host mode: the companion sniffer hands its samples over the socket under the run
// directory; they join the query samples without waiting (a full queue drops them).
void Agent::StartSnifferLink() {
  sniffer::CollectSettings collect;
  collect.disable_sampling = cfg_.runtime->disable_sampling;
  auto link = runtime::agents::ConnectToSniffer(
      cfg_.runtime->run_dir, name_, host_, {sniffer::SampleCollector(query_samples_, collect)});
  std::lock_guard lock(mu_);
  sniffer_link_ = link;
}

// The query samples' path to the backend. With explains, the explainer reads them and hands
// them on, plans attached where it could, to the sample sender; otherwise the sender reads them
// directly. In on-host mode the sender's check-in shows on the "Query Samples" feature.
void Agent::StartSampleHandling(std::shared_ptr<VitessClient> db) {
  {
    std::lock_guard lock(mu_);
    sample_handler_ = settings_.explains ? kSampleExplainer : kSampleSender;
  }
  std::shared_ptr<analytics::QuerySampleQueue> to_send = query_samples_;
  if (settings_.explains) {
    to_send = std::make_shared<analytics::QuerySampleQueue>(analytics::kQuerySampleQueueCapacity);
    explain::ExplainEnv env;
    env.db = std::move(db);
    env.cmdline = [self = shared_from_this()] { return self->identity_.GetCmdline(); };
    env.feature = explain_feature_;
    env.max_sample_slots = static_cast<uint64_t>(cfg_.analytics->max_sample_slots);
    tasks_->Start(kSampleExplainer, {.robust = false, .checkin = true},
                  [env, in = query_samples_, out = to_send](TaskContext&) {
                    explain::HandleSamples(env, *in, *out);
                    out->Close();
                  });
  }
  analytics::delivery::Options options;
  options.disable_sampling = cfg_.runtime->disable_sampling;
  options.disable_sampling_text = cfg_.runtime->disable_sampling_text;
  options.client = rt_.api.get();
  TaskOptions task{.robust = false, .checkin = true, .ticks = Ticks::kLive};
  if (!settings_.offhost) task.mirror = features_.query_samples;
  const bool explains = settings_.explains;
  tasks_->Start(kSampleSender, task, [options, to_send, explains](TaskContext& t) {
    analytics::delivery::SendQuerySamplesToAPI(*to_send, *t.ticks, *t.checkin, options);
    // The sender stops with the ticker, before the query samples are closed. Nothing reads
    // the explained samples after it: closing them lets the explainer finish at once instead
    // of waiting for room for ever (and the exit clean-up with it).
    if (explains) to_send->Close();
  });
}

// The digest queue: new families' digests to the backend, at most one batch a tick.
void Agent::CreateDigestQueue() {
  auto sub = rt_.ticker->Subscribe("DigestQueue");
  auto queue = analytics::digestqueue::NewDigestQueue(
      analytics::digestqueue::kDefaultQueueSize,
      static_cast<uint32_t>(cfg_.runtime->max_query_slots),
      static_cast<int>(cfg_.runtime->query_obfuscation),
      std::make_shared<analytics::digestqueue::ClientBulkCreator>(rt_.api), sub->C(),
      [sub] { sub->Unsubscribe(); });
  std::lock_guard lock(mu_);
  digest_queue_ = queue;
}

// Host variables: a collector hands the snapshot's variables to the sender.
void Agent::StartHostVars() {
  auto host_vars = MakeChan<report::Variables>(10);
  tasks_->Start("parseHostVars", {.robust = false},
                [host_vars, snapshot = identity_.Snapshot()](TaskContext&) {
                  auto vars = ParseHostVars(snapshot);
                  if (!vars.empty()) host_vars->Send(std::move(vars));
                  host_vars->Close();
                });
  tasks_->Start(
      "SendVarsToAPI", {.robust = false},
      [host_vars, client = report::ApiVarsClient(rt_.api), host = host_, ticker = rt_.ticker](
          TaskContext&) { report::SendVarsToAPI(host_vars, client, host, ticker, false); });
}

// Off-host mode: the tag processor and the query-log pipeline.
void Agent::StartOffhost() {
  OffhostInput in;
  in.ticker = rt_.ticker;
  in.api = rt_.api;
  in.analytics = cfg_.analytics;
  in.tablet = tablet_;
  in.samples = samples_;
  in.query_samples = query_samples_;
  in.query_tags = StartTagProcessor(*cfg_.analytics, rt_.ticker, rt_.api, name_, samples_);
  {
    std::lock_guard lock(mu_);
    in.digests = digest_queue_;
  }
  in.query_metrics = query_metrics_;
  StartQueryLog(std::move(in), std::make_shared<VitessConnector>(cfg_.vitess->binding_http), env_,
                cancel_connect_);
}

// Server metrics from the debug variables, by the tables of the server's kind.
void Agent::StartServerMetrics(std::shared_ptr<VitessClient> db) {
  const DebugVarsTables* tables = tablet_ ? &VttabletTables() : &VtgateTables();
  tasks_->Start("getDebugVars", {.checkin = true, .ticks = Ticks::kLive},
                [db = std::move(db), tables, host = host_, samples = samples_](TaskContext& t) {
                  DebugVarsTask task;
                  task.db = db.get();
                  task.tables = tables;
                  task.host = host;
                  task.significant_change = [](const std::string& reason) {
                    runtime::SignificantChange(reason);
                  };
                  task.report = [&t](const Error& e) { Report(*t.checkin, e); };
                  GetDebugVars(task, *t.ticks, *samples);
                });
}

}  // namespace

void RunAgent(const AgentConfig& cfg) { std::make_shared<Agent>(cfg)->Run(); }

}  // namespace nv::vitess
