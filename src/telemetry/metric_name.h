// Helpers that turn free text (agent names, subscription names, table names, hosts) into
// components of dot-separated metric names. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nv::telemetry {

// Keeps a-z, 0-9 and '?', lowers A-Z, and turns every other byte into '_', never writing '_'
// at the start or right after another '_' ("Foo.Bar--baz" -> "foo_bar_baz", "..x" -> "x",
// "x." -> "x_").
std::string ScrubMetricNameComponent(std::string_view text);

// Replaces every maximal run of ASCII digits with one '?' ("tbl_2024_05" -> "tbl_?_?").
std::string DigestNumbers(std::string_view text);

}  // namespace nv::telemetry
