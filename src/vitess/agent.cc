#include "vitess/agent.h"

#include <mutex>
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
#include "runtime/features.h"
#include "runtime/significant_change.h"
#include "runtime/startup.h"
#include "supervise/robust.h"
#include "supervise/signals.h"
#include "telemetry/aggregator/selection.h"
#include "telemetry/sys/api_traffic.h"
#include "telemetry/sys/missed_ticks.h"
#include "vitess/connector.h"
#include "vitess/debug_vars_task.h"
#include "vitess/identity.h"
#include "vitess/offhost.h"
#include "vitess/vitess_client.h"

namespace nv::vitess {
namespace {

class ApiHosts : public HostsApi {
 public:
  explicit ApiHosts(api::Client& c) : c_(c) {}
  Result<int64_t> SetCluster(uint64_t host, const std::string& name) override {
    auto r = c_.Hosts.SetCluster(host, name);
    if (r.error) return r.error;
    return r.value;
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

// Starts a ticked task under the panic supervisor: a check-in and a subscription under the
// task's name; the body runs on the tick queue, then the subscription ends and so does the
// check-in.
void GoTicked(const std::shared_ptr<ticker::Ticker>& ticker, const std::string& name,
              std::function<void(report::State&, const std::shared_ptr<Chan<Time>>&)> body) {
  supervise::GoRobust(name, [ticker, name, body] {
    auto checkin = report::StartWithTimeout(name, Duration::zero());
    report::RunChecked(*checkin, [&] {
      auto sub = ticker->Subscribe(name);
      auto ticks = sub->C();
      try {
        body(*checkin, ticks);
      } catch (...) {
        sub->Unsubscribe();
        throw;
      }
      sub->Unsubscribe();
    });
  });
}

// What the exit clean-up may find, filled in as start-up goes on.
struct Shared {
  std::mutex mu;
  std::shared_ptr<ticker::Ticker> ticker;
  std::shared_ptr<analytics::digestqueue::DigestQueue> digest_queue;
};

}  // namespace

void RunAgent(const AgentConfig& cfg) {
  const std::string name = cfg.config->Name;
  const uint64_t host = cfg.analytics->host_id;

  // The queues that join the tasks. The two one-token queues let the clean-up run at any
  // moment: a token is taken only just before the task that gives it back is started.
  auto samples = MakeChan<telemetry::Sample>(400);
  auto events = MakeChan<api::Event>(40);
  auto query_samples =
      std::make_shared<analytics::QuerySampleQueue>(analytics::kQuerySampleQueueCapacity);
  auto send_to_aggr_exited = MakeChan<int>(1);
  send_to_aggr_exited->Offer(0);
  auto handle_samples_exited = MakeChan<int>(1);
  handle_samples_exited->Offer(0);
  auto cancel_connect = MakeSignal();
  auto exited_connect = MakeSignal();
  auto shared = std::make_shared<Shared>();

  supervise::Cleanup cleanup = [=](int, supervise::CleanupProgress& progress) {
    std::shared_ptr<ticker::Ticker> ticker;
    std::shared_ptr<analytics::digestqueue::DigestQueue> digest_queue;
    {
      std::lock_guard lock(shared->mu);
      ticker = shared->ticker;
      digest_queue = shared->digest_queue;
    }
    if (ticker) {
      progress.Set(ticker->String());
      ticker->Stop();
    }
    cancel_connect->Close();
    if (ticker) ticker->FinishCh()->Recv();
    if (digest_queue) digest_queue->Close();
    samples->Close();
    progress.Set("sendToAggrExited");
    send_to_aggr_exited->Recv();
    // No sniffer link is started by this agent yet, so there is no connection to sever.
    progress.Set("connectionSevered");
    query_samples->Close();
    progress.Set("handleSamples");
    handle_samples_exited->Recv();
    progress.Set("exitedConnectToDB");
    exited_connect->Recv();
    return true;
  };

  runtime::StartupInput in;
  in.config = cfg.config;
  in.runtime = cfg.runtime;
  in.analytics = cfg.analytics;
  in.host_type = "vitess";
  in.cleanup = cleanup;
  runtime::Runtime rt = runtime::StartRuntime(in);
  {
    std::lock_guard lock(shared->mu);
    shared->ticker = rt.ticker;
  }

  // The rest of the configuration: the endpoint is required, the derived settings follow.
  config::RequireBindingHttp(*cfg.vitess);
  const config::VitessSettings settings =
      config::DeriveVitessSettings(*cfg.vitess, *cfg.runtime, *cfg.analytics);
  digest::SetGlobalFlags(settings.digest_flags);

  // Features: the runtime's two, then this agent's.
  runtime::AgentFeatures features = runtime::InitFeatures(rt, rt.ticker);
  auto query_metrics = report::Register("Query Metrics", "Off-host query metrics");
  query_metrics->SetState(settings.offhost ? report::kInitializing : report::kDisabled);
  report::Register("Explain Query Samples", "Explain query samples")
      ->SetState(settings.explains ? report::kInitializing : report::kDisabled);

  runtime::SubscribeToSignificantChanges("SelfInterrupt", [] { supervise::SelfInterrupt(); });

  const std::string token = cfg.runtime->api_token;
  {
    // The check-in sender keeps its own subscription: it runs without a check-in of its own.
    auto ticker = rt.ticker;
    supervise::GoRobust("SendLoop", [ticker, token, host] {
      auto sub = ticker->Subscribe("SendLoop");
      report::SendLoop(token, host, sub->C());
      sub->Unsubscribe();
    });
  }

  // Self-metrics: missed ticks and API traffic.
  {
    auto ticker = rt.ticker;
    supervise::GoRobust("sys.GetMissedMultiticks", [=] {
      auto checkin = report::StartWithTimeout("sys.GetMissedMultiticks", Duration::zero());
      report::RunChecked(*checkin, [&] {
        auto dry = ticker->DrySubscribe("sys.GetMissedMultiticks");
        std::vector<std::shared_ptr<telemetry::sys::TickSource>> sources{
            telemetry::sys::WatchTicker(ticker)};
        telemetry::sys::GetMissedMultiticks(*samples, host, name, sources);
        dry->Unsubscribe();
      });
    });
    GoTicked(rt.ticker, "GetApiTraffic",
             [=](report::State& checkin, const std::shared_ptr<Chan<Time>>& ticks) {
               static const ApiStats stats;
               telemetry::sys::GetApiTraffic(*samples, host, name, *ticks, stats,
                                             [&] { checkin.Ok(); });
             });
  }

  // The aggregator sender: its token comes back when it ends.
  send_to_aggr_exited->TryRecv();
  telemetry::aggregator::StartSendToAggregator(
      [](std::string task, std::function<void()> fn) {
        supervise::GoRobust(std::move(task), std::move(fn));
      },
      rt.aggr_uris, cfg.runtime->aggr_bin_proto, name, samples, send_to_aggr_exited,
      [] {
        // The sender's check-in: entered without a time-out, "Error" while the aggregator
        // takes nothing, "OK" once it takes metrics again, left when the sender returns.
        auto state = std::make_shared<std::shared_ptr<report::State>>();
        telemetry::aggregator::Options o;
        o.enter_checkin = [state](std::string_view task) {
          *state = report::StartWithTimeout(std::string(task), Duration::zero());
        };
        o.delivery = [state](const Error& err) {
          if (!*state) return;
          if (err) {
            (*state)->Error(err.message());
          } else {
            (*state)->Ok();
          }
        };
        o.leave_checkin = [state](std::string_view) {
          if (*state) (*state)->Exit();
          state->reset();
        };
        return o;
      }());

  // The event reporter.
  {
    report::DefaultEventTypes().AddCommon("Database Connection Error");
    auto creator = report::ApiEventCreator(rt.api);
    auto period = std::chrono::duration_cast<Duration>(cfg.runtime->event_resend_period);
    GoTicked(rt.ticker, "sendEvents",
             [=](report::State&, const std::shared_ptr<Chan<Time>>& ticks) {
               report::ReportEvents(creator, events, ticks, period, nullptr);
             });
  }

  // The connection to the server.
  VitessConnector connector(cfg.vitess->binding_http);
  runtime::ConnectEnv env;
  env.host_id = host;
  env.fetch_config = cfg.runtime->fetch_config;
  env.credentials_file = rt.credentials_file;
  env.binding = cfg.runtime->binding;
  env.api = rt.api;
  env.report = ConnectReportingFor(host, features.db_connection);
  auto connected = runtime::ConnectToDB(connector, runtime::Credentials{}, *cancel_connect, env);
  exited_connect->Close();
  if (!connected) BlockForever();  // cancelled: the clean-up is ending the process
  std::shared_ptr<VitessClient> db = ClientOf(*connected);

  Identity identity;
  auto tablet = identity.IsTablet(*db);
  if (!tablet) log::Fatalf("isTablet failed: %s", tablet.error().message());
  ApiHosts hosts(*rt.api);
  identity.RegisterCluster(hosts, host);
  std::string role = identity.SendClusterRole(hosts, host, *tablet);
  log::Printf("offhost=%s (%v) vttablet=%v role=(%s) binding-http=%s",
              cfg.vitess->enable_offhost.String(), settings.offhost, *tablet, role,
              MaskAddress(cfg.vitess->binding_http));

  // The sample sender (no explainer runs in this agent yet): it reads the query samples
  // directly and gives the clean-up its token back when it ends.
  {
    handle_samples_exited->TryRecv();
    analytics::delivery::Options options;
    options.disable_sampling = cfg.runtime->disable_sampling;
    options.disable_sampling_text = cfg.runtime->disable_sampling_text;
    options.client = rt.api.get();
    auto api = rt.api;
    auto ticker = rt.ticker;
    std::shared_ptr<report::Feature> mirror = settings.offhost ? nullptr : features.query_samples;
    Go("sendQuerySamplesToAPI", [=] {
      auto checkin = report::StartWithTimeout("sendQuerySamplesToAPI", Duration::zero());
      if (mirror) mirror->MirrorCheckin(*checkin);
      report::RunChecked(*checkin, [&] {
        auto sub = ticker->Subscribe("sendQuerySamplesToAPI");
        analytics::delivery::SendQuerySamplesToAPI(*query_samples, *sub->C(), *checkin, options);
        sub->Unsubscribe();
      });
      handle_samples_exited->Close();
    });
  }

  // The digest queue: new families' digests to the backend, at most one batch a tick.
  {
    auto sub = rt.ticker->Subscribe("DigestQueue");
    auto queue = analytics::digestqueue::NewDigestQueue(
        analytics::digestqueue::kDefaultQueueSize,
        static_cast<uint32_t>(cfg.runtime->max_query_slots),
        static_cast<int>(cfg.runtime->query_obfuscation),
        std::make_shared<analytics::digestqueue::ClientBulkCreator>(rt.api), sub->C(),
        [sub] { sub->Unsubscribe(); });
    std::lock_guard lock(shared->mu);
    shared->digest_queue = queue;
  }

  // Host variables: a collector hands the snapshot's variables to the sender.
  {
    auto host_vars = MakeChan<report::Variables>(10);
    nlohmann::json snapshot = identity.Snapshot();
    Go("parseHostVars", [host_vars, snapshot] {
      auto vars = ParseHostVars(snapshot);
      if (!vars.empty()) host_vars->Send(std::move(vars));
      host_vars->Close();
    });
    auto client = report::ApiVarsClient(rt.api);
    auto ticker = rt.ticker;
    Go("SendVarsToAPI", [host_vars, client, host, ticker] {
      report::SendVarsToAPI(host_vars, client, host, ticker, false);
    });
  }

  // Off-host mode: the tag processor and the query-log pipeline.
  if (settings.offhost) {
    OffhostInput in;
    in.ticker = rt.ticker;
    in.api = rt.api;
    in.analytics = cfg.analytics;
    in.tablet = *tablet;
    in.samples = samples;
    in.query_samples = query_samples;
    in.query_tags = StartTagProcessor(*cfg.analytics, rt.ticker, rt.api, name, samples);
    {
      std::lock_guard lock(shared->mu);
      in.digests = shared->digest_queue;
    }
    in.query_metrics = query_metrics;
    StartQueryLog(std::move(in), std::make_shared<VitessConnector>(cfg.vitess->binding_http), env,
                  cancel_connect);
  }

  // Server metrics.
  {
    const DebugVarsTables* tables = *tablet ? &VttabletTables() : &VtgateTables();
    GoTicked(rt.ticker, "getDebugVars",
             [=](report::State& checkin, const std::shared_ptr<Chan<Time>>& ticks) {
               DebugVarsTask task;
               task.db = db.get();
               task.tables = tables;
               task.host = host;
               task.significant_change = [](const std::string& reason) {
                 runtime::SignificantChange(reason);
               };
               task.report = [&checkin](const Error& e) {
                 if (e) {
                   checkin.Error(e.message());
                 } else {
                   checkin.Ok();
                 }
               };
               GetDebugVars(task, *ticks, *samples);
             });
  }

  // The tasks hold the connection; the entry point waits for ever.
  BlockForever();
}

}  // namespace nv::vitess
