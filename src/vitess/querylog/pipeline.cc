#include "vitess/querylog/pipeline.h"

#include <optional>

#include "core/gofmt.h"
#include "core/select.h"

namespace nv::vitess::querylog {

void SecondClock::Handle(const analytics::QueryEvent& e, Time now) {
  const Time t = e.Timestamp();
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s != last_) {
    if (s < last_) {
      report_.TsDecreased(Errorf("ts decreased from %v to %v", last_, s));
    } else {
      if (last_ > 0) {
        consumer_.Interval(t);
        report_.Ok();
      }
      last_ = s;
    }
  }
  consumer_.Add(e, now);
}

void ParseQuerylogLines(bool tablet, LineBatchQueue& lines, EventConsumer& consumer,
                        SamplerReport& report, Clock& clock) {
  constexpr Duration kMinute = std::chrono::seconds(60);
  LinePipeline pipeline(tablet, consumer, report);
  Time next_minute = clock.Now() + kMinute;
  auto minute_due = [&] {
    Time now = clock.Now();
    if (now < next_minute) return;
    consumer.Minute(now);
    // A late timer skips the minutes it missed, as a ticker drops ticks nobody took.
    while (next_minute <= now) next_minute += kMinute;
  };
  for (;;) {
    std::optional<LineBatchPtr> batch;
    SelectOptions opts{.clock = &clock, .deadline = next_minute};
    int r = Select(opts, OnRecv(lines.chan(), batch));
    if (r == kSelectTimeout) {
      minute_due();
      continue;
    }
    if (!batch) return;  // closed and drained
    const Time now = clock.Now();
    (*batch)->ForEachLine([&](std::string_view line) { pipeline.Line(line, now); });
    consumer.EndOfBatch();
    lines.Recycle(std::move(*batch));
    // Under a steady stream the queue is always ready; the timer is checked here too.
    minute_due();
  }
}

}  // namespace nv::vitess::querylog
