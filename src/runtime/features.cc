#include "runtime/features.h"

#include "runtime/sampling.h"
#include "supervise/robust.h"

namespace nv::runtime {
namespace {

AgentFeatures& Registered() {
  static AgentFeatures features;
  return features;
}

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
  Registered() = f;

  if (ticker) {
    auto sub = ticker->Subscribe("FeatureSendLoop");
    supervise::GoRobust("FeatureSendLoop", [sub, name = rt.name, host = rt.host, api = rt.api] {
      report::DefaultFeatures().SendLoop(name, host, report::ApiFeatureClient(api), sub->C());
      sub->Unsubscribe();
    });
  }
  return f;
}

const AgentFeatures& TheAgentFeatures() { return Registered(); }

}  // namespace nv::runtime
