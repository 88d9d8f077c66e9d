// Aggregator selection: probes the configured aggregator addresses in order, retrying each
// for a while, and runs the sender on the first one that answers. Blocks for the life of
// the sender. Thread-safe (no shared state of its own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "telemetry/raw_log.h"
#include "telemetry/send_loops.h"

namespace nv::telemetry::aggregator {

inline constexpr Duration kRetryDelay = std::chrono::milliseconds(300);
inline constexpr Duration kRetryWindow = std::chrono::seconds(4);
// How long a UDP probe listens for the refusal of a port nobody serves.
inline constexpr Duration kUdpProbeWait = std::chrono::milliseconds(100);

struct Options {
  Clock* clock = &RealClock();
  // The raw output the sender logs through.
  RawLog* raw_log = &ProcessRawLog();
  // Called with "aggregator.SendToAggregator" when the selection starts (the check-in,
  // entered without a time-out) and when it returns.
  std::function<void(std::string_view)> enter_checkin;
  std::function<void(std::string_view)> leave_checkin;
  // Called on the sender's task with the error when the aggregator stops taking metrics, and
  // with no error when it takes them again (the check-in shows it).
  telemetry::DeliveryReport delivery;
  // While the sender runs on a fallback address, how often the earlier Unix socket addresses
  // are probed again.
  Duration recheck_interval = kGiveUpCheckInterval;
};

// Creates a client for the address (network "auto"), writes zero bytes and closes it. For a
// Unix socket that means connecting. A UDP address fails when the peer's host refuses the
// empty datagram within kUdpProbeWait (nothing listens there); silence is no proof of a
// listener, but nothing better can be known of a datagram service.
Error Probe(std::string_view address);

// Probes each of `uris` in order: a failed probe is retried every 300 ms while less than 4
// seconds have passed since the start, then "Ignoring aggregator URI %s: %v" is logged and
// the next address is tried. On the first success logs "Using aggregator URI %s" and runs
// the binary (`binary` true) or text sender there until `samples` closes, then returns no
// error. While it runs on an address after a Unix socket address that failed, that socket
// is probed again every recheck interval; once it answers, the sender leaves and the
// selection starts over (so the preferred socket is taken again). Returns "No valid
// aggregator URIs" when no address worked.
Error TrySendToAggregator(const std::vector<std::string>& uris, bool binary,
                          std::string_view agent_name, SampleQueue& samples, ExitQueue* exited,
                          const Options& options = {});

// TrySendToAggregator; when no address worked, ends the process through the logger's
// Fatalln with "No valid aggregator URIs".
void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      std::string_view agent_name, SampleQueue& samples, ExitQueue* exited,
                      const Options& options = {});

// Starts a task. The entry point passes the panic supervisor's starter; nv::Go by default.
using TaskStarter = std::function<void(std::string name, std::function<void()> fn)>;

// Starts SendToAggregator as the task "SendToAggregator" through `start`; the task keeps the
// queues alive.
void StartSendToAggregator(const TaskStarter& start, std::vector<std::string> uris, bool binary,
                           std::string agent_name, std::shared_ptr<SampleQueue> samples,
                           std::shared_ptr<ExitQueue> exited, Options options = {});

}  // namespace nv::telemetry::aggregator
