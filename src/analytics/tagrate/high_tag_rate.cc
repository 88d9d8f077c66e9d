/*
 * Decides what to do about a flood of tag pairs by counting them per tag name. Too small a total
 * is only counted and logged. Otherwise names with an outsized share go to the callback, and if
 * there are none, tagging is switched off altogether. The tagging switch is shared state that a
 * callback may flip, so it is read again after the callbacks to choose between per-tag events and
 * one general warning.
 */
#include "analytics/tagrate/high_tag_rate.h"

#include <chrono>
#include <cmath>
#include <map>

#include "analytics/tagrate/tagging.h"
#include "api/client.h"
#include "core/gofmt.h"
#include "core/ts.h"
#include "core/uuid.h"
#include "log/log.h"

namespace nv::analytics::tagrate {
namespace {

constexpr auto kMisfireInfoEvery = std::chrono::seconds(300);

uint64_t IntSqrt(uint64_t a) {
  // A double holds 53 bits, so the root of a large value may be rounded either way; the two loops
  // settle it on the floor, for example 10 for 120.
  auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(a)));
  while (r > 0 && r * r > a) r--;
  while ((r + 1) * (r + 1) <= a) r++;
  return r;
}

void SendEvent(api::Client* client, const HighTagRateContext& ctx, const char* level,
               const std::string& message) {
  api::Event e;
  e.start = static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(ctx.now.time_since_epoch()).count());
  e.uuid = uuid::Rand();
  e.host = ctx.host_id;
  e.type = "High Distinct Tag Rate";
  e.metric = "agents." + ctx.agent_name + ".tags.avg_tput";
  e.level = level;
  e.message = message;
  // A failed send is only logged, so it does not alter what the handler returns.
  Error err = client->Events.Create(std::move(e)).error;
  if (!err.ok()) log::Warnf("Failed to send high distinct tag rate event [%s]: %v", message, err);
}

}  // namespace

void DisableTaggingCallback(const std::string& tag) {
  log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", tag);
  SetTaggingDisabled(true);
}

MisfireState& ProcessMisfires() {
  static MisfireState state;
  return state;
}

bool HandleHighTagRate(std::span<const std::string_view> pair_names, const HighTagRateCallback& cb,
                       api::Client* client, const HighTagRateContext& ctx) {
  const int64_t a = static_cast<int64_t>(pair_names.size());
  // The default rate of 10 gives a limit of 100: 99 pairs are a misfire, 100 are handled. The
  // negated comparisons below also catch NaN, which becomes INT64_MIN, so no count is then below
  // the limit.
  const double limit_f = ctx.max_avg_digest_rate * 10;
  // Saturate instead of converting an out-of-range double (undefined behaviour).
  const int64_t limit = !(limit_f > -9.2e18)  ? INT64_MIN
                        : !(limit_f < 9.2e18) ? INT64_MAX
                                              : static_cast<int64_t>(limit_f);
  if (a < limit) {
    MisfireState& m = ctx.misfires ? *ctx.misfires : ProcessMisfires();
    m.count++;
    if (ctx.now - m.last_info >= kMisfireInfoEvery) {
      m.last_info = ctx.now;
      log::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", a, limit, m.count);
    } else {
      log::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", a, limit, m.count);
    }
    return false;
  }

  // The keys are views into the caller's strings, which must stay alive until the callbacks have
  // run.
  std::map<std::string_view, int64_t> per_name;
  for (auto name : pair_names) per_name[name]++;
  const auto root = static_cast<int64_t>(IntSqrt(static_cast<uint64_t>(a)));
  const int64_t names = static_cast<int64_t>(per_name.size());
  bool blocking = false;
  for (const auto& [name, count] : per_name) {
    // With 100 pairs the root is 10, so a name needs 11 to be blocked. If no name passes, there
    // are at least 10 names, which means the names themselves are too many.
    if (count <= root) continue;
    blocking = true;
    const std::string tag(name);
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", tag,
                count, a, names);
    if (cb) {
      cb(tag);
    } else {
      DisableTaggingCallback(tag);
    }
    // The default callback switches tagging off, and then a message about one particular tag would
    // be untrue; the general warning at the end is sent instead.
    if (client && !TaggingDisabled()) {
      SendEvent(client, ctx, "info",
                Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that "
                        "particular tag.",
                        tag));
    }
  }
  if (blocking && !TaggingDisabled()) return true;
  if (!blocking) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics", names, a);
    SetTaggingDisabled(true);
  }
  if (client) {
    SendEvent(client, ctx, "warn",
              "High distinct tag rate detected. Tag metrics disabled. Please contact Norvane for "
              "support.");
  }
  return true;
}

}  // namespace nv::analytics::tagrate
