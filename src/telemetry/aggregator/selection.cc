#include "telemetry/aggregator/selection.h"

#include "core/task.h"
#include "log/log.h"

namespace nv::telemetry::aggregator {

Error Probe(std::string_view address) {
  auto client = NewClient("auto", address);
  if (!client) return client.error();
  Error err = (*client)->Write("").err;
  (*client)->Close();
  return err;
}

Error TrySendToAggregator(const std::vector<std::string>& uris, bool binary,
                          std::string_view agent_name, SampleQueue& samples, ExitQueue* exited,
                          const Options& options) {
  constexpr std::string_view kCheckin = "aggregator.SendToAggregator";
  if (options.enter_checkin) options.enter_checkin(kCheckin);
  struct Leave {
    const Options& o;
    std::string_view name;
    ~Leave() {
      if (o.leave_checkin) o.leave_checkin(name);
    }
  } leave{options, kCheckin};

  Clock& clock = *options.clock;
  Time start = clock.Now();
  for (const std::string& uri : uris) {
    for (;;) {
      Error err = Probe(uri);
      if (!err) {
        log::Printf("Using aggregator URI %s", uri);
        if (binary) {
          SendLumsToAggregator(samples, exited, uri, agent_name, *options.raw_log, clock);
        } else {
          telemetry::SendToAggregator(samples, exited, uri, agent_name, *options.raw_log, clock);
        }
        return Error();
      }
      if (clock.Now() - start >= kRetryWindow) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, err);
        break;
      }
      clock.SleepFor(kRetryDelay);
    }
  }
  return Error("No valid aggregator URIs");
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exited,
                      const Options& options) {
  Error err = TrySendToAggregator(uris, binary, agent_name, samples, exited, options);
  if (err) log::Fatalln(err.message());
}

void StartSendToAggregator(const TaskStarter& start, std::vector<std::string> uris, bool binary,
                           std::string agent_name, std::shared_ptr<SampleQueue> samples,
                           std::shared_ptr<ExitQueue> exited, Options options) {
  auto run = [uris = std::move(uris), binary, agent_name = std::move(agent_name),
              samples = std::move(samples), exited = std::move(exited),
              options = std::move(options)] {
    SendToAggregator(uris, binary, agent_name, *samples, exited.get(), options);
  };
  if (start) {
    start("SendToAggregator", std::move(run));
  } else {
    Go("SendToAggregator", std::move(run));
  }
}

}  // namespace nv::telemetry::aggregator
