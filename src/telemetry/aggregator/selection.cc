/*
 * Picks an aggregator address and keeps a sender running on it until the sample queue closes. The
 * task body calls SendToAggregator, which wraps the loop in TrySendToAggregator: Choose probes for
 * an address, then the sender blocks on it. A sender on a fallback address carries a give_up
 * callback that probes the earlier Unix sockets; when one answers, the sender returns and the loop
 * chooses again.
 */
#include "telemetry/aggregator/selection.h"

#include <optional>

#include "core/task.h"
#include "log/log.h"

namespace nv::telemetry::aggregator {

Error Probe(std::string_view address) {
  // UDP has a path of its own because writing to a datagram socket succeeds even when nobody
  // listens; only the wait for a refusal tells anything.
  if (!address.starts_with('/')) {
    auto udp = UdpClient::Dial("udp", address);
    if (!udp) return udp.error();
    Error err = (*udp)->CheckNotRefused(kUdpProbeWait);
    IgnoreError((*udp)->Close(), "the probe's outcome is `err`");
    return err;
  }
  auto client = NewClient("auto", address);
  if (!client) return client.error();
  // The Unix client connects inside Write, so an empty write tests the connection and sends no
  // bytes.
  Error err = (*client)->Write("").err;
  IgnoreError((*client)->Close(), "the probe's outcome is `err`");
  return err;
}

namespace {

// Probes the addresses in order within the retry window; the index of the first that
// answers.
std::optional<size_t> Choose(const std::vector<std::string>& uris, Clock& clock) {
  Time start = clock.Now();
  for (size_t i = 0; i < uris.size(); i++) {
    for (;;) {
      Error err = Probe(uris[i]);
      if (err.ok()) return i;
      // All addresses share the one start time. With a dead first address, probes at 0, 300, ...
      // 3900 ms are retried and the one at 4200 ms is the last; a dead second address then gets a
      // single probe.
      if (clock.Now() - start >= kRetryWindow) {
        log::Printf("Ignoring aggregator URI %s: %v", uris[i], err);
        break;
      }
      clock.SleepFor(kRetryDelay);
    }
  }
  // Nothing answers yet (an aggregator that starts after the agent, say). A UDP address that
  // can be dialled still takes the metrics, lost until someone listens there, and the Unix
  // sockets before it are probed again while it is in use: the agent keeps running.
  for (size_t i = uris.size(); i-- > 0;) {
    if (uris[i].starts_with('/')) continue;
    auto udp = UdpClient::Dial("udp", uris[i]);
    if (!udp) continue;
    IgnoreError((*udp)->Close(), "only the dial was tried");
    log::Printf("no aggregator answers yet; sending to %s until one does", uris[i]);
    return i;
  }
  return std::nullopt;
}

}  // namespace

Error TrySendToAggregator(const std::vector<std::string>& uris, bool binary,
                          std::string_view agent_name, SampleQueue& samples, ExitQueue* exited,
                          const Options& options) {
  constexpr std::string_view kCheckin = "aggregator.SendToAggregator";
  if (options.enter_checkin) options.enter_checkin(kCheckin);
  // The destructor reports the leave on each return path, including the one with no valid address.
  struct Leave {
    const Options& o;
    std::string_view name;
    ~Leave() {
      if (o.leave_checkin) o.leave_checkin(name);
    }
  } leave{options, kCheckin};

  Clock& clock = *options.clock;
  for (;;) {
    std::optional<size_t> chosen = Choose(uris, clock);
    if (!chosen) return Error("No valid aggregator URIs");
    const std::string& uri = uris[*chosen];
    log::Printf("Using aggregator URI %s", uri);
    // Only a Unix socket's probe proves a listener: those before the chosen address are
    // worth going back to.
    std::vector<std::string> preferred;
    for (size_t i = 0; i < *chosen; i++) {
      if (uris[i].starts_with('/')) preferred.push_back(uris[i]);
    }
    std::string back;
    SendOptions send;
    send.delivery = options.delivery;
    send.give_up_interval = options.recheck_interval;
    if (!preferred.empty()) {
      // Captures by reference: preferred and back belong to this turn of the loop and outlive the
      // sender call below, which blocks.
      send.give_up = [&preferred, &back] {
        for (const std::string& p : preferred) {
          if (Probe(p).ok()) {
            back = p;
            return true;
          }
        }
        return false;
      };
    }
    bool closed = binary ? SendLumsToAggregator(samples, exited, uri, agent_name, *options.raw_log,
                                                clock, send)
                         : telemetry::SendToAggregator(samples, exited, uri, agent_name,
                                                       *options.raw_log, clock, send);
    // True means that the sample queue closed, which ends the work. False means that give_up
    // stopped the sender, so the selection starts over with a new retry window.
    if (closed) return Error();
    log::Printf("aggregator URI %s answers again, leaving %s", back, uri);
  }
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exited,
                      const Options& options) {
  Error err = TrySendToAggregator(uris, binary, agent_name, samples, exited, options);
  if (!err.ok()) log::Fatalln(err.message());
}

void StartSendToAggregator(const TaskStarter& start, std::vector<std::string> uris, bool binary,
                           std::string agent_name, std::shared_ptr<SampleQueue> samples,
                           std::shared_ptr<ExitQueue> exited, Options options) {
  // The closure owns the strings, options and queue pointers, because the task outlives this call
  // and SendToAggregator takes only references and views. A null exited is passed on as a null
  // pointer.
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
