// Periodic self-profiling: every interval the agent takes one profile of the configured type
// and uploads it to the backend API. Types: "cpu" (sampled CPU time over the interval),
// "heap" (live allocations), "block" (how often each thread blocked over the interval),
// "mutex" (threads waiting on a lock or condition at the end of the interval),
// "threadcreate" (the threads that exist) and "tasks" (the stacks of every thread).
// Profile belongs to one task; only one CPU profile can run in a process at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace nv::telemetry::prof {

// The backend API call that takes a profile (the wiring adapts the API client).
class ProfileUploader {
 public:
  virtual ~ProfileUploader() = default;
  virtual Error SendProfile(uint64_t host, std::string_view agent, std::string_view type,
                            std::string_view data) = 0;
};

struct ProfileOption {
  std::string type;
  Duration interval{};
};

// Parses "<type>/<interval>". Errors: "prof: option '%s' isn't type/duration",
// "prof: bad duration in option '%s': %v", "prof: bad profile type in option '%s'".
Result<ProfileOption> ParseProfileOption(std::string_view option);

// One profile of `type` over `interval` (slept on `clock`). Error only for a CPU profile
// that cannot start: "prof: error starting CPU profile: %v".
Result<std::string> TakeProfile(const std::string& type, Duration interval, Clock& clock);

// Logs "will send %s profile every %v", then takes and uploads one profile after another:
// "sent <type> profile" on success, WARN "error sending <type> profile: <error>" on failure.
// Runs for ever (or `rounds` times when positive); returns an error for a bad option or a
// CPU profile that cannot start.
Error Profile(ProfileUploader& client, uint64_t host, std::string_view name,
              std::string_view option, Clock& clock = RealClock(), int rounds = 0);

}  // namespace nv::telemetry::prof
