#include "runtime/features.h"

#include <mutex>

#include "analytics/sampling/sampling.h"
#include "supervise/robust.h"

namespace nv::runtime {
namespace {

using analytics::sampling::Sampling;
using analytics::sampling::SamplingSettings;

// Written by InitFeatures; the signal task reads the Query Samples feature at any time.
std::mutex g_mu;
AgentFeatures g_registered;

std::string DefaultSampling(const Runtime& rt, const SamplingSettings& s) {
  if (rt.disable_sampling) return "disabled";
  if (rt.disable_sampling_text) return "metadata";
  if (s.comment_pattern_set) return "comments";
  return "enabled";
}

}  // namespace

AgentFeatures InitFeatures(const Runtime& rt, const std::shared_ptr<ticker::Ticker>& ticker) {
  const SamplingSettings& s = Sampling();
  AgentFeatures f;
  f.db_connection = report::Register("DB Connection", "DB Connection");
  f.db_connection->SetState(report::kInitializing);

  f.query_samples = report::Register("Query Samples", "Query samples");
  f.query_samples->SetState(rt.disable_sampling && !rt.dyn_sample_text ? report::kDisabled
                                                                       : report::kInitializing);
  f.query_samples->SetAttribute("default", DefaultSampling(rt, s));
  if (rt.dyn_sample_text) {
    // Until the supervisor enables sample text, a working sample path is not yet "Ok".
    f.query_samples->OverrideOkState(report::kInitializing, report::kDefaultSeverity, "");
    f.query_samples->SetAttribute("dyn", "allowed");
  } else {
    f.query_samples->SetAttribute("dyn", "forbidden");
  }
  f.query_samples->SetAttribute("sdv", s.sg_queries ? "on" : "off");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_registered = f;
  }

  if (ticker) {
    auto sub = ticker->Subscribe("FeatureSendLoop");
    supervise::GoRobust("FeatureSendLoop", [sub, name = rt.name, host = rt.host, api = rt.api] {
      // Without an API client the loop only logs what it would publish.
      auto client = api ? report::ApiFeatureClient(api) : nullptr;
      report::DefaultFeatures().SendLoop(name, host, client, sub->C());
      sub->Unsubscribe();
    });
  }
  return f;
}

const AgentFeatures& TheAgentFeatures() { return g_registered; }

std::shared_ptr<report::Feature> QuerySamplesFeature() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_registered.query_samples;
}

}  // namespace nv::runtime
