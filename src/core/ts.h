// Ts: the 32-bit time stamp (Unix seconds) of metric samples, API records and check-ins,
// and the helpers around it. Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace nv {
namespace ts {

// Seconds since 1970-01-01 00:00:00 UTC, reduced to 32 bits (wraps on 2106-02-07).
using Ts = uint32_t;

// The clock's current Unix time in whole seconds (fractions dropped), reduced to 32 bits.
Ts Now(const Clock& clock = RealClock());

// The point in time (UTC) of a time stamp.
::nv::Time Time(Ts t);

// A point within the n seconds that start at t, always the same for the same t and salt:
// t + (first 4 bytes, high first, of MD5 of the 4 bytes of t + salt, high first) mod n.
// n = 0 is a programming error and panics.
Ts RandomlyWithinNext(Ts t, uint32_t n, uint32_t salt = 0);

}  // namespace ts

using Ts = ts::Ts;

}  // namespace nv
