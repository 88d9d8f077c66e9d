// The two features every agent reports: "DB Connection" and "Query Samples", with the
// attributes that describe how samples are sent, and the loop that publishes the feature
// list. InitFeatures runs once after StartRuntime, on the start-up thread; the features
// themselves are thread-safe.
#pragma once

#include <memory>

#include "report/features.h"
#include "runtime/startup.h"
#include "ticker/ticker.h"

namespace nv::runtime {

struct AgentFeatures {
  std::shared_ptr<report::Feature> db_connection, query_samples;
};

// Registers the two features on the process-wide registry, and starts the send loop when
// ticker is non-null.
AgentFeatures InitFeatures(const Runtime& rt, const std::shared_ptr<ticker::Ticker>& ticker);

// What InitFeatures registered (null members before). Read it after InitFeatures returned.
const AgentFeatures& TheAgentFeatures();

// The Query Samples feature InitFeatures registered, or null before; safe from any thread.
std::shared_ptr<report::Feature> QuerySamplesFeature();

}  // namespace nv::runtime
