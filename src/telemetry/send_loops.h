// The aggregator sender tasks: each reads the samples queue until it is closed, streams the
// samples to one aggregator address, writes its summary line every 600 seconds and its
// exiting line at the end, closes its client and then puts one token on `exited` (when
// given). Write failures are counted, never fatal, and every write is bounded in time, so a
// stalled aggregator costs dropped points, never a stalled queue. Each call blocks for the life of
// the sender; the queues may be shared with other tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "telemetry/client.h"
#include "telemetry/raw_log.h"
#include "telemetry/sample.h"
#include "telemetry/sender.h"

namespace nv::telemetry {

using SampleQueue = Chan<Sample>;
using ExitQueue = Chan<int>;

inline constexpr Duration kGiveUpCheckInterval = std::chrono::seconds(10);

// What a sender reports and when it steps aside.
struct SendOptions {
  // Told when the aggregator stops taking metrics and when it takes them again.
  DeliveryReport delivery;
  // When set, asked every `give_up_interval` (and not before the first interval has passed)
  // whether to leave this address; on true the sender ends as when the queue closes, but
  // leaves `samples` open and puts no token on `exited`.
  std::function<bool()> give_up;
  Duration give_up_interval = kGiveUpCheckInterval;
};

// The text sender over UDP. If the client cannot be created, logs "unable to create client
// for <address> : <error>" through `log` and ends the process with status 1. Returns true
// when `samples` closed, false when it gave up the address.
bool SendToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                      std::string_view agent_name, RawLog& log, Clock& clock = RealClock(),
                      const SendOptions& options = {});

// The binary sender: datagrams of at most 508 bytes with pacing for a UDP address, stream
// buffers of at most 7735 bytes for a Unix socket path. Client errors and result as above.
bool SendLumsToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                          std::string_view agent_name, RawLog& log, Clock& clock = RealClock(),
                          const SendOptions& options = {});

// The binary stream sender on a given (Unix) client; returns when `samples` is closed (true)
// or the sender gave up (false).
bool sendLumsToAggregatorStream(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock, const SendOptions& options = {});

// The binary datagram sender on a given (UDP) client; returns as the stream sender. Pacing
// ticks come every 29 ms after `first_tick_delay` (random in [0, 29 ms) when not given).
bool sendLumsToAggregatorPacket(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock,
                                std::optional<Duration> first_tick_delay = std::nullopt,
                                const SendOptions& options = {});

}  // namespace nv::telemetry
