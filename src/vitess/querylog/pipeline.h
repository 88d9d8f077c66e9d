// The query-log pipeline after the reader: one task that takes batches of lines, decodes
// each line into a query event and feeds the events, in line order and with a per-second
// clock taken from their end times, to an EventConsumer (the family statistics and the
// sample decision). Everything runs inline on the pipeline's thread, so a slow consumer slows
// the reading of the stream through the full line queue instead of losing lines.
//
// Wiring (the caller's part): subscribe "sampleMetricsVT" on the tick source and open its
// check-in (time-out 180 s, mirrored onto the "Query Metrics" feature), make a
// CheckinSamplerReport on it, run ParseQuerylogLines on its own task next to the reader, and
// when it returns unsubscribe and end the check-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/query_event.h"
#include "core/clock.h"
#include "core/error.h"
#include "report/checkin.h"
#include "supervise/current_error.h"
#include "vitess/querylog/decode.h"
#include "vitess/querylog/line_batch.h"

namespace nv::vitess::querylog {

// What the pipeline feeds. All calls come from the pipeline's thread, in this order per
// batch: for each event Interval (when a new second began) and then Add; then EndOfBatch;
// Minute between batches when it is due.
class EventConsumer {
 public:
  virtual ~EventConsumer() = default;
  // One event: statistics and sample decision. The event and its views are valid only during
  // the call (the pipeline reuses it); keep copies. `now` is the clock's time of the batch.
  virtual void Add(const analytics::QueryEvent& e, Time now) = 0;
  // A new second of end times began; t is the end time of its first event. The first second
  // of the stream is not announced, and times that go back never are.
  virtual void Interval(Time t) = 0;
  // The 60-second timer fired (measured on the pipeline's clock from its start).
  virtual void Minute(Time now) = 0;
  // After each batch of lines (flush what was gathered per event, e.g. query tags).
  virtual void EndOfBatch() = 0;
};

// How the per-second clock reports to the task's check-in.
class SamplerReport {
 public:
  virtual ~SamplerReport() = default;
  // A new second was announced.
  virtual void Ok() = 0;
  // An end time went back: "ts decreased from <last> to <s>" (Unix seconds).
  virtual void TsDecreased(const Error& err) = 0;
};

// The check-in of the pipeline ("sampleMetricsVT"): Ok on every new second; on a decrease
// the check-in's Error with an empty text, and the error to an error reporter with the prefix
// "sampleMetricsVT: " that repeats itself at most once a minute and is sticky.
class CheckinSamplerReport : public SamplerReport {
 public:
  explicit CheckinSamplerReport(std::shared_ptr<report::State> state, Clock& clock = RealClock())
      : state_(std::move(state)),
        reporter_("sampleMetricsVT: ", std::chrono::seconds(60), true, clock) {}
  void Ok() override { state_->Ok(); }
  void TsDecreased(const Error& err) override {
    state_->Error("");
    reporter_.Update(err);
  }

 private:
  std::shared_ptr<report::State> state_;
  supervise::CurrentError reporter_;
};

// sampleMetricsVT's clock: announces each new second of the events' end times to the
// consumer before handing it the event. Not thread-safe.
class SecondClock {
 public:
  SecondClock(EventConsumer& consumer, SamplerReport& report)
      : consumer_(consumer), report_(report) {}
  void Handle(const analytics::QueryEvent& e, Time now);

 private:
  EventConsumer& consumer_;
  SamplerReport& report_;
  int64_t last_ = 0;  // Unix seconds of the second being counted; 0 before the first event
};

// Decodes one line and, when it is an executed statement, hands its event to the clock.
// This is the whole per-line path; the pipeline calls it for every line of every batch.
class LinePipeline {
 public:
  LinePipeline(bool tablet, EventConsumer& consumer, SamplerReport& report)
      : decoder_(tablet), clock_(consumer, report) {}
  void Line(std::string_view line, Time now) {
    if (const QuerylogEvent* e = decoder_.Decode(line)) clock_.Handle(*e, now);
  }

 private:
  LineDecoder decoder_;
  SecondClock clock_;
};

// parseQuerylogLines together with sampleMetricsVT. Blocks: takes batches from `lines` until
// it is closed and drained, decodes every line (vttablet action table when `tablet`, else
// vtgate) and feeds the consumer; calls consumer.Minute every 60 s of `clock`. Returns when
// `lines` is closed; the caller then finishes the consumer's engines.
void ParseQuerylogLines(bool tablet, LineBatchQueue& lines, EventConsumer& consumer,
                        SamplerReport& report, Clock& clock = RealClock());

}  // namespace nv::vitess::querylog
