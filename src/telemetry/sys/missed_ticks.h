// The dropped-tick self-metrics: once a second, the ticks that the watched tick sources had
// to drop because a subscriber was slow become a sample. The reporter belongs to one task;
// tick sources must be thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "telemetry/sample.h"
#include "telemetry/send_loops.h"
#include "ticker/ticker.h"

namespace nv::telemetry::sys {

// What the reporter reads from a tick source.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual bool Stopped() const = 0;
  // Ticks lost by all subscriptions together.
  virtual int64_t Dropped() const = 0;
  // Lost ticks per subscription name (plus "ticker" with the total).
  virtual std::map<std::string, int64_t> DroppedDetails() const = 0;
};

// A TickSource over the process's ticker.
std::shared_ptr<TickSource> WatchTicker(std::shared_ptr<ticker::Ticker> ticker);

// The reporter's state across its one-second looks.
class MissedTicks {
 public:
  MissedTicks(uint64_t host, std::string_view name,
              std::vector<std::shared_ptr<TickSource>> sources);
  // One look. Returns nothing once the last running source has been seen stopped; otherwise
  // the sample: "agents.<name>.<subscription>.dropped_ticks" (g) per subscription of each
  // running source whose count changed (zero counts, "ticker" and names that clean to
  // nothing left out), and always "agents.<name>.dropped_ticks" (c), the sum over all.
  std::optional<Sample> Look(Ts ts);

 private:
  struct Watched {
    std::shared_ptr<TickSource> source;
    bool stopped = false;
    int64_t last_dropped = 0;
  };
  uint64_t host_;
  std::string prefix_;  // "agents.<name>."
  std::vector<Watched> watched_;
  size_t running_;
};

// Looks every second (on its own timer) until every watched source has stopped, putting
// each sample on `samples`.
void GetMissedMultiticks(SampleQueue& samples, uint64_t host, std::string_view name,
                         std::vector<std::shared_ptr<TickSource>> sources,
                         Clock& clock = RealClock());

}  // namespace nv::telemetry::sys
