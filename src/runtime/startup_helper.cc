// Test-only program around StartRuntime: declares the agent family's options (plus one
// "secret-" option), parses its arguments, runs the start-up on a tick source with a fake
// clock, registers the features, and prints what start-up settled as one JSON line followed
// by "ready". It then moves the tick source past the tag syncer's first minute and waits
// for signals (the standard handler ends it on SIGTERM).
#include <cstdio>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "analytics/options/options.h"
#include "analytics/sampling/sampling.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "config/startup.h"
#include "core/chan.h"
#include "net/curl_transport.h"
#include "report/features.h"
#include "runtime/features.h"
#include "runtime/startup.h"
#include "supervise/fatal.h"

namespace {

using nlohmann::json;
using namespace nv;

json Settled(const runtime::Runtime& rt) {
  const analytics::sampling::SamplingSettings& s = analytics::sampling::Sampling();
  json out;
  out["aggr_uris"] = rt.aggr_uris;
  out["credentials_file"] = rt.credentials_file;
  out["comment_pattern_set"] = s.comment_pattern_set;
  out["comment_pattern"] = s.comment_pattern ? json(s.comment_pattern->pattern()) : json();
  out["sg_queries"] = s.sg_queries != nullptr;
  json filter = json::object();
  for (const char* text : {"select 1", "select secret"})
    filter[text] = s.pattern_filter && s.pattern_filter->CanSample(text);
  out["can_sample"] = filter;
  json whitelist = json::array();
  for (uint64_t id : {12, 13, 2748}) {
    if (analytics::sampling::TheSampleTextWhitelist().Get(id)) whitelist.push_back(id);
  }
  out["whitelist"] = whitelist;
  out["dyn_switch"] = analytics::sampling::DynSampleText().Get();
  out["tag_syncer"] = rt.tag_syncer != nullptr;
  json features = json::object();
  for (const auto& f : report::DefaultFeatures().Snapshot())
    features[f.name] = {{"state", f.state}, {"attributes", f.attributes}};
  out["features"] = features;
  return out;
}

void Run(const std::vector<std::string>& args) {
  static auto* c = new config::Config;
  static config::RuntimeOptions r;
  static analytics::QueryAnalyticsOptions a;
  static std::string secret_demo;
  c->Name = "nv-vitess-metrics";
  c->Version = "1.9.124";
  c->BuildVersion = "1.9.124 b7e1f00";
  c->Init();
  config::DeclareRuntimeOptions(*c, r);
  c->Add(&secret_demo, "secret-demo", "A secret the configuration report must not carry");
  analytics::QueryAnalyticsConfigInit(*c, a, args);
  config::RequireApiToken(r);

  static FakeClock clock;
  runtime::StartupInput in;
  in.config = c;
  in.runtime = &r;
  in.analytics = &a;
  in.host_type = "vitess";
  in.ticker_clock = &clock;
  runtime::Runtime rt = runtime::StartRuntime(in);
  runtime::InitFeatures(rt, nullptr);

  std::printf("%s\nready\n", Settled(rt).dump().c_str());
  std::fflush(stdout);

  // One second at a time, each tick handled before the next, until the tag syncer's first
  // tick (a minute after start-up) has come.
  clock.AwaitSleepers(1);
  for (int i = 0; i < 65; i++) {
    uint64_t waits = clock.Waits();
    clock.Advance(std::chrono::seconds(1));
    clock.AwaitWaits(waits + 1);
  }
  MakeSignal()->Recv();  // until a signal ends the process
}

}  // namespace

int main(int argc, char** argv) {
  nv::net::GlobalHttpInit();
  std::vector<std::string> args(argv + 1, argv + argc);
  nv::supervise::CatchPanic([&] { Run(args); });
  return 0;
}
