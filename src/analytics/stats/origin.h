// Cleaning of the origin of a query sample (a host, an address, an address with a port,
// perhaps quoted) into a metric-name component. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nv::analytics::stats {

// Trims surrounding white space; then, while at least two characters remain and the text
// begins and ends with the same quote (", ' or `), removes that pair and trims again.
std::string unquoteAndTrim(std::string_view text);

// unquoteAndTrim; then the part inside "[...]" (an IPv6 address, without its port) or the
// part before the first ":" (dropping a port); then ScrubMetricNameComponent.
std::string ScrubOriginTag(std::string_view text);

}  // namespace nv::analytics::stats
