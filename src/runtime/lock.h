// The single-instance lock: an exclusive advisory lock on a file named after the agent and
// its host, held for the life of the process, so a second instance of the same agent on the
// same host refuses to start. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace nv::runtime {

// True when __NV_SUPERVISOR is set to a non-empty value (the agent runs under its supervisor,
// which does the locking). The first call logs "IsSupervisorChild %v" at DEBUG.
bool IsSupervisorChild();

// Creates `dir` (and its parents, 0755), opens or creates dir/name read-only (0400) and takes
// an exclusive non-blocking lock on it. The descriptor stays open for the life of the
// process. A directory that cannot be created ends the process through a fatal log ("error
// creating locking directory (%s): %s", status 1); any other failure is returned.
Error LockProcess(const std::string& dir, const std::string& name);

// Takes an exclusive non-blocking lock on an open descriptor.
Error LockFileNoBlock(int fd);

}  // namespace nv::runtime
