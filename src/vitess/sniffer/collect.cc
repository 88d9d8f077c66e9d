/*
 * Runs one sniffer connection from first byte to last: the connection is wrapped as a byte source
 * for a decoder, and each decoded sample passes the sampling switch and the hook before it reaches
 * the queue. The outer functions add the start and exit check-ins and fit the loop to the agent
 * link's callback type. One decoder serves the whole connection, and any decoding error ends the
 * loop.
 */
#include "vitess/sniffer/collect.h"

#include "log/log.h"
#include "report/checkin.h"

namespace nv::vitess::sniffer {

namespace {

constexpr const char* kTask = "collectQuerySamples";

// Holds only a reference, so the connection must outlive the decoder that reads through it.
class ConnSource : public ByteSource {
 public:
  explicit ConnSource(runtime::agents::Conn& c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_.Read(buf, n); }

 private:
  runtime::agents::Conn& c_;
};

report::Checkins& Registry(const CollectSettings& s) {
  return s.checkins ? *s.checkins : report::Default();
}

}  // namespace

void HandleSampleConn(runtime::agents::Conn& connection, analytics::QuerySampleQueue& samples,
                      bool blocking, const SampleHook& hook, const CollectSettings& settings) {
  report::Checkins& checkins = Registry(settings);
  ConnSource source(connection);
  SampleDecoder decoder(source, settings.limits);
  uint32_t discarded = 0;
  bool warned = false;
  analytics::QuerySamplePtr sample;
  for (;;) {
    // A dropped sample's record is used again for the next one.
    if (!sample) sample = std::make_unique<api::QuerySample>();
    Error err = decoder.Next(*sample);
    if (!err.ok()) {
      checkins.Update(kTask, "Error", err.message());
      log::Warnln("error reading sample:", err.message());
      return;
    }
    // Tested before the hook, so the hook does not see samples dropped here. sample_text is
    // dereferenced only with disable_sampling set and must not be null then.
    if (settings.disable_sampling && !settings.sample_text->Get()) {
      checkins.Update(kTask, "OK", "");
      continue;
    }
    if (hook) hook(*sample);
    if (blocking) {
      // A closed queue (the agent is stopping) drops the sample.
      (void)samples.Send(std::move(sample));
      checkins.Update(kTask, "OK", "");
      continue;
    }
    if (samples.Offer(std::move(sample))) {
      checkins.Update(kTask, "OK", "");
      if (discarded > 0) {
        log::Printf("collectQuerySamples: queued sample successfully after discarding %d",
                    discarded);
        discarded = 0;
      }
      warned = false;
      continue;
    }
    checkins.Update(kTask, "Error", "");
    if (!warned) {
      log::Warnln("collectQuerySamples: cannot queue sample");
      warned = true;
    }
    discarded++;
  }
}

void CollectQuerySamples(runtime::agents::Conn& connection, analytics::QuerySampleQueue& samples,
                         bool blocking, const SampleHook& hook, const CollectSettings& settings) {
  report::Checkins& checkins = Registry(settings);
  checkins.Update(kTask, "Started", "");
  HandleSampleConn(connection, samples, blocking, hook, settings);
  // Replaces the "Error" status that the loop leaves behind when it returns.
  checkins.Update(kTask, "Exited", "");
}

runtime::agents::CommFunc SampleCollector(std::shared_ptr<analytics::QuerySampleQueue> samples,
                                          CollectSettings settings) {
  // The captured shared_ptr keeps the queue alive as long as the callback; the objects that
  // settings points to must outlive it by other means.
  return [samples, settings](const std::shared_ptr<runtime::agents::Conn>& conn,
                             const std::shared_ptr<Signal>&) {
    CollectQuerySamples(*conn, *samples, false, nullptr, settings);
    return runtime::agents::kCommDone;
  };
}

}  // namespace nv::vitess::sniffer
