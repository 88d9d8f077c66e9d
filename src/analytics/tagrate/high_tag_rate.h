// What the statistics do when the tag-rate detector reports a high rate of new tag values:
// tell a misfire (too few distinct pairs to matter) from a tag name that explodes, block that
// name through a callback or switch tagging off altogether, and report an event to the API.
// Runs on the statistics task; the misfire state is one per process and not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace nv::api {
class Client;
}

namespace nv::analytics::tagrate {

// Called with a tag name that should no longer be tagged.
using HighTagRateCallback = std::function<void(const std::string& tag)>;

// The default callback: logs the warning "cannot blacklist individual tags [<name>]; disabling
// tag metrics" and switches tagging off.
void DisableTaggingCallback(const std::string& tag);

// Misfire bookkeeping: how many misfires and when the last one was logged at info level.
struct MisfireState {
  int64_t count = 0;
  Time last_info{};
};
// The process-wide misfire state.
MisfireState& ProcessMisfires();

struct HighTagRateContext {
  uint64_t host_id = 0;
  double max_avg_digest_rate = 10;
  std::string agent_name = "nv_vitess_metrics";  // "agents.<agent>.tags.avg_tput"
  Time now{};
  MisfireState* misfires = nullptr;  // null: ProcessMisfires()
};

// Handles a high tag rate given the name of every distinct (name, value) pair of the current
// tag statistics (one entry per pair). Returns true when it acted (a name was blocked or
// tagging was switched off), false on a misfire. Sends events synchronously through the
// client's events service when a client is given; an empty callback means the default.
bool HandleHighTagRate(std::span<const std::string_view> pair_names, const HighTagRateCallback& cb,
                       api::Client* client, const HighTagRateContext& ctx);

}  // namespace nv::analytics::tagrate
