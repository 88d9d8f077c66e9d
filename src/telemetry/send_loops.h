// The aggregator sender tasks: each reads the samples queue until it is closed, streams the
// samples to one aggregator address, writes its summary line every 600 seconds and its
// exiting line at the end, closes its client and then puts one token on `exited` (when
// given). Write failures are counted, never fatal. Each call blocks for the life of the
// sender; the queues may be shared with other tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "telemetry/client.h"
#include "telemetry/raw_log.h"
#include "telemetry/sample.h"

namespace nv::telemetry {

using SampleQueue = Chan<Sample>;
using ExitQueue = Chan<int>;

// The text sender over UDP. If the client cannot be created, logs "unable to create client
// for <address> : <error>" through `log` and ends the process with status 1.
void SendToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                      std::string_view agent_name, RawLog& log, Clock& clock = RealClock());

// The binary sender: datagrams of at most 508 bytes with pacing for a UDP address, stream
// buffers of at most 7735 bytes for a Unix socket path. Client errors as above.
void SendLumsToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                          std::string_view agent_name, RawLog& log, Clock& clock = RealClock());

// The binary stream sender on a given (Unix) client; returns when `samples` is closed.
void sendLumsToAggregatorStream(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock);

// The binary datagram sender on a given (UDP) client; returns when `samples` is closed.
// Pacing ticks come every 29 ms after `first_tick_delay` (random in [0, 29 ms) when not
// given).
void sendLumsToAggregatorPacket(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock,
                                std::optional<Duration> first_tick_delay = std::nullopt);

}  // namespace nv::telemetry
