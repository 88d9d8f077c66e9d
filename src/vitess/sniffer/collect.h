// The sniffer link's reader: query samples decoded from the peer's stream go onto the
// agent's query-sample queue, from which they are explained or delivered. In non-blocking
// mode a full queue never stalls the reader: samples are dropped and counted, with one
// warning per run of drops and one line when a sample is queued again.
// Each call owns its connection's decoder; thread-safe across connections.
#pragma once

#include <functional>
#include <memory>

#include "analytics/query_samples.h"
#include "analytics/sampling/sampling.h"
#include "runtime/agents/agents.h"
#include "vitess/sniffer/gob_decoder.h"

namespace nv::report {
class Checkins;
}

namespace nv::vitess::sniffer {

// Called with each accepted sample before it is queued; may change it.
using SampleHook = std::function<void(api::QuerySample&)>;

struct CollectSettings {
  bool disable_sampling = false;  // disable-sampling
  // The dynamic sample-text switch; with disable_sampling, samples are dropped while it is off.
  const analytics::sampling::AtomicBool* sample_text = &analytics::sampling::DynSampleText();
  report::Checkins* checkins = nullptr;  // null: the process-wide registry
  GobLimits limits;
};

// Reads samples from the connection until it fails (see HandleSampleConn); records
// "Started" and then "Exited" for the check-in task "collectQuerySamples".
void CollectQuerySamples(runtime::agents::Conn& connection, analytics::QuerySampleQueue& samples,
                         bool blocking, const SampleHook& hook,
                         const CollectSettings& settings = {});

// The reading loop: each decoded sample is dropped (disable_sampling with the switch off),
// passed to the hook, then queued: waiting for room in blocking mode, offered otherwise.
// Records "OK" or "Error" for "collectQuerySamples" per sample. Returns after the first
// decoding error (the peer's end of stream included), logged as "error reading sample:".
void HandleSampleConn(runtime::agents::Conn& connection, analytics::QuerySampleQueue& samples,
                      bool blocking, const SampleHook& hook, const CollectSettings& settings);

// The agent's communication function on the sniffer link: CollectQuerySamples on the
// connection with `samples`, non-blocking and without a hook, then code 0.
runtime::agents::CommFunc SampleCollector(std::shared_ptr<analytics::QuerySampleQueue> samples,
                                          CollectSettings settings = {});

}  // namespace nv::vitess::sniffer
