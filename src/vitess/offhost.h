// Off-host query analytics: the query-log pipeline started by the agent when it reads the
// server's query log itself. One task reads the stream on its own connection; one task decodes
// the lines and runs the family statistics and the sample decision inline; the tag processor
// and the digest queue send what they produce to the backend.
#pragma once

#include <memory>
#include <string>

#include "analytics/digest_sink.h"
#include "analytics/options/options.h"
#include "analytics/query_samples.h"
#include "analytics/query_tag.h"
#include "api/client.h"
#include "core/chan.h"
#include "report/features.h"
#include "runtime/connect/connect_to_db.h"
#include "telemetry/sample.h"
#include "ticker/ticker.h"
#include "vitess/connector.h"

namespace nv::vitess {

struct OffhostInput {
  std::shared_ptr<ticker::Ticker> ticker;
  std::shared_ptr<api::Client> api;
  const analytics::QueryAnalyticsOptions* analytics = nullptr;
  bool tablet = false;
  std::shared_ptr<Chan<telemetry::Sample>> samples;
  std::shared_ptr<analytics::QuerySampleQueue> query_samples;
  std::shared_ptr<analytics::QueryTagQueue> query_tags;  // null: no tag processor
  std::shared_ptr<analytics::DigestSink> digests;        // null: no digest queue
  std::shared_ptr<report::Feature> query_metrics;        // the "Query Metrics" feature
};

// Starts the tag processor when tags are enabled ("Query Tags enabled") and returns the queue
// the statistics feed, or null.
std::shared_ptr<analytics::QueryTagQueue> StartTagProcessor(
    const analytics::QueryAnalyticsOptions& analytics,
    const std::shared_ptr<ticker::Ticker>& ticker, const std::shared_ptr<api::Client>& api,
    const std::string& agent_name, const std::shared_ptr<Chan<telemetry::Sample>>& samples);

// Starts the query-log task: a second connection through `connector` (none when `cancel`
// closes first: off-host processing then never starts), a closer that closes it once `cancel`
// is closed, the parser task, and the reader on the task itself. When the reader gives up the
// task logs "startMonitoringQuerylog failed:" and interrupts the agent.
void StartQueryLog(OffhostInput in, std::shared_ptr<VitessConnector> connector,
                   runtime::ConnectEnv env, std::shared_ptr<Signal> cancel);

}  // namespace nv::vitess
