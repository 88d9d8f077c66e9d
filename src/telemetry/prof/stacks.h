// Snapshots of the process's threads from /proc/self/task, and the stacks of every thread,
// taken by asking each thread with a private real-time signal for its own backtrace.
// Thread-safe: dumps are serialised by a process-wide lock.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace nv::telemetry::prof {

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;   // /proc/self/task/<tid>/comm
  std::string wchan;  // where the kernel has it waiting ("0" when running)
  long long voluntary_switches = 0;
  long long involuntary_switches = 0;
};

// Every thread of the process.
std::vector<ThreadInfo> ListThreads();

// "tasks profile: N threads", then per thread a "thread <tid> <name>" line and its frames,
// symbolised where the binary exports names (link with -rdynamic).
std::string DumpAllStacks();

// Installs the signal handler and warms up the unwinder (its first use loads a library,
// which is not safe inside a handler). Called by DumpAllStacks; cheap after the first call.
void PrepareStackDumps();

}  // namespace nv::telemetry::prof
