#include "vitess/agent.h"

#include <mutex>
#include <thread>

#include "core/chan.h"
#include "core/select.h"
#include "core/task.h"
#include "digest/settings.h"
#include "log/log.h"
#include "runtime/significant_change.h"
#include "runtime/startup.h"
#include "supervise/robust.h"
#include "supervise/signals.h"
#include "telemetry/aggregator/selection.h"
#include "telemetry/sys/api_traffic.h"
#include "telemetry/sys/missed_ticks.h"
#include "vitess/debug_vars_task.h"
#include "vitess/identity.h"
#include "vitess/vitess_client.h"

namespace nv::vitess {
namespace {

using namespace std::chrono_literals;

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

// Retries the connection with growing delays until it succeeds or `cancel` closes.
std::shared_ptr<VitessClient> ConnectToServer(const Driver& driver, Signal& cancel) {
  static constexpr std::chrono::seconds kDelays[] = {0s, 5s, 10s, 30s, 61s};
  std::string last_error;
  for (size_t attempt = 0;; attempt++) {
    auto delay = kDelays[std::min(attempt, std::size(kDelays) - 1)];
    if (delay.count() > 0) {
      std::optional<Unit> ignored;
      int got = Select(SelectOptions::For(delay), OnRecv(cancel, ignored));
      if (got == 0) return nullptr;
    } else if (cancel.Closed()) {
      return nullptr;
    }
    auto db = driver.TryConnecting();
    if (db) return *db;
    if (db.error().message() != last_error) {
      last_error = db.error().message();
      log::Warnln("connectToDB:", db.error());
    }
  }
}

[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The clean-up's view of the tick source, which exists only once start-up created it.
struct Shared {
  std::mutex mu;
  std::shared_ptr<ticker::Ticker> ticker;
};

}  // namespace

void RunAgent(const AgentConfig& cfg) {
  const std::string name = cfg.config->Name;
  const uint64_t host = cfg.analytics->host_id;

  auto samples = MakeChan<telemetry::Sample>(400);
  auto send_to_aggr_exited = MakeChan<int>(1);
  send_to_aggr_exited->Offer(0);
  auto cancel_connect = MakeSignal();
  auto exited_connect = MakeSignal();
  auto shared = std::make_shared<Shared>();

  supervise::Cleanup cleanup = [=](int, supervise::CleanupProgress& progress) {
    std::shared_ptr<ticker::Ticker> ticker;
    {
      std::lock_guard lock(shared->mu);
      ticker = shared->ticker;
    }
    if (ticker) {
      progress.Set(ticker->String());
      ticker->Stop();
    }
    cancel_connect->Close();
    if (ticker) ticker->FinishCh()->Recv();
    samples->Close();
    progress.Set("sendToAggrExited");
    send_to_aggr_exited->Recv();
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
  digest::SetGlobalFlags(cfg.settings.digest_flags);

  runtime::SubscribeToSignificantChanges("SelfInterrupt", [] { supervise::SelfInterrupt(); });

  // Self-metrics: missed ticks and API traffic.
  {
    auto dry = rt.ticker->DrySubscribe("sys.GetMissedMultiticks");
    auto sources = std::vector<std::shared_ptr<telemetry::sys::TickSource>>{
        telemetry::sys::WatchTicker(rt.ticker)};
    supervise::GoRobust("sys.GetMissedMultiticks", [=] {
      telemetry::sys::GetMissedMultiticks(*samples, host, name, sources);
      dry->Unsubscribe();
    });
    auto sub = rt.ticker->Subscribe("GetApiTraffic");
    auto ticks = sub->C();
    supervise::GoRobust("GetApiTraffic", [=] {
      static const ApiStats stats;
      telemetry::sys::GetApiTraffic(*samples, host, name, *ticks, stats, [] {});
      sub->Unsubscribe();
    });
  }

  // The aggregator sender: its token comes back when it ends.
  send_to_aggr_exited->TryRecv();
  telemetry::aggregator::StartSendToAggregator(
      [](std::string name, std::function<void()> fn) {
        supervise::GoRobust(std::move(name), std::move(fn));
      },
      rt.aggr_uris, cfg.runtime->aggr_bin_proto, name, samples, send_to_aggr_exited);

  // The connection to the server.
  Driver driver(cfg.vitess->binding_http);
  std::shared_ptr<VitessClient> db = ConnectToServer(driver, *cancel_connect);
  exited_connect->Close();
  if (!db) BlockForever();  // cancelled: the clean-up is ending the process

  Identity identity;
  auto tablet = identity.IsTablet(*db);
  if (!tablet) log::Fatalf("isTablet failed: %s", tablet.error().message());
  ApiHosts hosts(*rt.api);
  identity.RegisterCluster(hosts, host);
  std::string role = identity.SendClusterRole(hosts, host, *tablet);
  log::Printf("offhost=%s (%v) vttablet=%v role=(%s) binding-http=%s",
              cfg.vitess->enable_offhost.String(), cfg.settings.offhost, *tablet, role,
              cfg.vitess->binding_http);

  // Host variables, once.
  auto vars = ParseHostVars(identity.Snapshot());
  if (!vars.empty()) {
    auto api = rt.api;
    Go("SendVarsToAPI", [api, host, vars] {
      auto r = api->Hosts.ReportVariables(host, vars);
      if (r.error) log::Warnln("SendVarsToAPI:", r.error);
    });
  }

  // Server metrics.
  {
    auto sub = rt.ticker->Subscribe("getDebugVars");
    auto ticks = sub->C();
    DebugVarsTask task;
    task.db = db.get();
    task.tables = *tablet ? &VttabletTables() : &VtgateTables();
    task.host = host;
    task.significant_change = [](const std::string& reason) { runtime::SignificantChange(reason); };
    supervise::GoRobust("getDebugVars", [=] {
      GetDebugVars(task, *ticks, *samples);
      sub->Unsubscribe();
    });
  }

  // The tasks hold the connection; the entry point waits for ever.
  BlockForever();
}

}  // namespace nv::vitess
