// The container name of a process, read from its environment (HOSTNAME) or its control
// groups (docker, lxc): "HN=" + 12 lower-case hexadecimal digits, or "LX=" + an LXC name.
// Stateless and thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nv::procinspect {

// The container name of `pid` under `proc_root`, first success wins: environ HOSTNAME, the
// docker devices cgroup, the lxc devices cgroup. On failure the error text holds every
// reason, separated by "; ". An LXC name that is one of `local_host_names` is refused.
Result<std::string> ContainerName(std::string_view proc_root, int pid,
                                  const std::set<std::string>& local_host_names);

// The HOSTNAME rule alone on the raw contents of an environ file (NUL-separated).
Result<std::string> ContainerNameFromEnviron(std::string_view environ);

// The docker rule alone on the contents of a cgroup file.
Result<std::string> ContainerNameFromDockerCgroup(std::string_view cgroup);

// The lxc rule alone on the contents of a cgroup file.
Result<std::string> ContainerNameFromLxcCgroup(std::string_view cgroup,
                                               const std::set<std::string>& local_host_names);

}  // namespace nv::procinspect
