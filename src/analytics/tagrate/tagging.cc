/*
 * Keeps the switch in one relaxed atomic: callers need just the flag's value, not ordering with
 * other memory.
 */
#include "analytics/tagrate/tagging.h"

#include <atomic>

namespace nv::analytics::tagrate {
namespace {
std::atomic<bool> g_tagging_disabled{false};
}  // namespace

bool TaggingDisabled() { return g_tagging_disabled.load(std::memory_order_relaxed); }

void SetTaggingDisabled(bool disabled) {
  g_tagging_disabled.store(disabled, std::memory_order_relaxed);
}

}  // namespace nv::analytics::tagrate
