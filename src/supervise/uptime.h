// A coarse process uptime: whole seconds, starting at 1, advanced once a second by a task.
// Cheap to read from any task (atomic).
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace nv::supervise {

// Seconds since the counter started, counting from 1.
uint32_t Uptime();

// Starts the task that advances the counter every second of `clock`. Only the first call
// starts it; the clock must live as long as the process.
void StartUptimeCounter(Clock& clock = RealClock());

}  // namespace nv::supervise
