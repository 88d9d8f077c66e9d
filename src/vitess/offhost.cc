#include "vitess/offhost.h"

#include "analytics/samples/sample_capture.h"
#include "analytics/stats/family_stats.h"
#include "analytics/tags/tags.h"
#include "core/task.h"
#include "log/log.h"
#include "report/checkin.h"
#include "supervise/robust.h"
#include "supervise/signals.h"
#include "vitess/querylog/pipeline.h"
#include "vitess/querylog/reader.h"

namespace nv::vitess {
namespace {

// The analytics behind the query-log pipeline: every event goes to the family statistics and
// then to the sample decision on the pipeline's own thread; each new second's statistics go to
// the aggregator queue; the tags gathered during a batch go to the tag processor after it.
class AnalyticsConsumer : public querylog::EventConsumer {
 public:
  AnalyticsConsumer(const OffhostInput& in, analytics::tags::BatchingTagSink* tags,
                    report::State& metrics_checkin)
      : samples_(*in.samples),
        metrics_checkin_(metrics_checkin),
        tags_(tags),
        stats_(analytics::stats::OptionsFrom(*in.analytics), tags, {}, in.api.get(),
               RealClock().Now()),
        capture_(analytics::samples::OptionsFrom(*in.analytics), in.digests.get(),
                 in.query_samples.get()) {}

  void Add(const analytics::QueryEvent& e, Time now) override {
    stats_.Add(e, now);
    capture_.Handle(e, now);
  }
  void Interval(Time t) override {
    telemetry::Sample sample;
    if (!stats_.Interval(t, &sample)) return;
    // A closed queue means the agent is stopping: the sample is dropped.
    if (samples_.Send(std::move(sample))) metrics_checkin_.Ok();
  }
  void Minute(Time now) override { stats_.MinuteCleanup(now); }
  void EndOfBatch() override {
    if (tags_) tags_->Flush();
  }

 private:
  Chan<telemetry::Sample>& samples_;
  report::State& metrics_checkin_;
  analytics::tags::BatchingTagSink* tags_;
  analytics::stats::FamilyStatistics stats_;
  analytics::samples::SampleCapture capture_;
};

// parseQuerylogLines with the sampler and the statistics: the check-ins "sampleMetricsVT"
// (mirrored onto "Query Metrics") and "SampleMetrics", and the subscription that names the
// first; returns when `lines` is closed and drained.
void RunParser(const OffhostInput& in, querylog::LineBatchQueue& lines) {
  auto sub = in.ticker->Subscribe("sampleMetricsVT");
  auto checkin = report::StartWithTimeout("sampleMetricsVT", std::chrono::seconds(180));
  if (in.query_metrics) in.query_metrics->MirrorCheckin(*checkin);
  report::RunChecked(*checkin, [&] {
    auto metrics_checkin = report::StartWithTimeout("SampleMetrics", Duration::zero());
    report::RunChecked(*metrics_checkin, [&] {
      std::unique_ptr<analytics::tags::BatchingTagSink> tags;
      if (in.query_tags) tags = std::make_unique<analytics::tags::BatchingTagSink>(in.query_tags);
      AnalyticsConsumer consumer(in, tags.get(), *metrics_checkin);
      querylog::CheckinSamplerReport report(checkin);
      try {
        querylog::ParseQuerylogLines(in.tablet, lines, consumer, report);
      } catch (...) {
        sub->Unsubscribe();
        throw;
      }
      if (tags) tags->Flush();
    });
  });
  sub->Unsubscribe();
}

}  // namespace

std::shared_ptr<analytics::QueryTagQueue> StartTagProcessor(
    const analytics::QueryAnalyticsOptions& analytics,
    const std::shared_ptr<ticker::Ticker>& ticker, const std::shared_ptr<api::Client>& api,
    const std::string& agent_name, const std::shared_ptr<Chan<telemetry::Sample>>& samples) {
  if (!analytics.enable_query_tags) return nullptr;
  auto tags = std::make_shared<analytics::QueryTagQueue>(analytics::kQueryTagQueueBatches);
  analytics::tags::Options options;
  options.host_id = analytics.host_id;
  options.max_tag_slots = static_cast<uint64_t>(analytics.max_tag_slots);
  options.allowlist = analytics.tag_allowlist.Items();
  options.denylist = analytics.tag_denylist.Items();
  options.dry_run = analytics.dry_run;
  supervise::GoRobust("ProcessTags", [=] {
    auto checkin = report::StartWithTimeout("ProcessTags", Duration::zero());
    report::RunChecked(*checkin, [&] {
      auto sub = ticker->Subscribe("ProcessTags");
      analytics::tags::ResultLogger reporter;
      try {
        analytics::tags::ProcessTags(*tags, *sub->C(), api.get(), reporter, agent_name,
                                     samples.get(), options);
      } catch (...) {
        sub->Unsubscribe();
        throw;
      }
      sub->Unsubscribe();
    });
  });
  log::Println("Query Tags enabled");
  return tags;
}

void StartQueryLog(OffhostInput in, std::shared_ptr<VitessConnector> connector,
                   runtime::ConnectEnv env, std::shared_ptr<Signal> cancel) {
  Go("startMonitoringQuerylog", [in, connector, env, cancel] {
    auto connected = runtime::ConnectToDB(*connector, runtime::Credentials{}, *cancel, env);
    if (!connected) return;  // cancelled before a connection: off-host processing never starts
    std::shared_ptr<VitessClient> db = ClientOf(*connected);
    // Closing the connection ends the stream, and with it the reader.
    Go("querylogCloser", [db, cancel] {
      cancel->Recv();
      db->Close();
    });
    auto lines = std::make_shared<querylog::LineBatchQueue>();
    Go("parseQuerylogLines", [in, lines] { RunParser(in, *lines); });
    Error err = querylog::FetchQuerylogLines(*db, *lines);
    log::Warnln("startMonitoringQuerylog failed:", err);
    lines->Close();
    supervise::SelfInterrupt();
  });
}

}  // namespace nv::vitess
