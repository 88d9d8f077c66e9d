// Path helpers of start-up: the {RUNDIR} placeholder of configured paths and the placeholders
// of the credentials-file path. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nv::runtime {

// Cleans a slash-separated path: duplicate "/" collapsed, "." dropped, ".." resolved.
std::string CleanPath(std::string_view path);

// Replaces the first `placeholder` in `path` by `replacement`, joining the parts as path
// elements and cleaning the result; the path is returned unchanged when the placeholder is
// empty or absent ("{RUNDIR}/x/y" with "/var/run/norvane" gives "/var/run/norvane/x/y").
std::string ReplacePathPart(std::string_view path, std::string_view placeholder,
                            std::string_view replacement);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view placeholder,
                                              std::string_view replacement);

// Replaces every "%h" by the host id in decimal, then every "%t" by the host type.
std::string ExpandCredentialsPath(std::string path, uint64_t host, std::string_view host_type);

}  // namespace nv::runtime
