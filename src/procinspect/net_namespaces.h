// Network namespaces of monitored processes: whether namespaces can be used, the bindings
// of a process that lives in another namespace, joining that namespace (once per process),
// the watchdog that ends the agent when the joined process disappears, and running
// requests inside the joined namespace.
// Thread-safe. EnableNamespaces and SetupNetNamespace belong to start-up; the rest may be
// called from any thread afterwards.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "procinspect/bindings.h"
#include "procinspect/netns_runner.h"

namespace nv::procinspect {

struct NetNamespacesOptions {
  // Root of the process file system.
  std::string proc_root = "/proc";
  // The process whose network namespace is the host's own.
  int init_pid = 1;
  // This process (0: the real one). Its namespace is the reference when init_pid's cannot be
  // read, as in a container or sandbox whose process 1 belongs to someone else.
  int self_pid = 0;
  // Names that mean this host; the machine's (MachineLocalHostNames) when absent.
  std::optional<std::set<std::string>> local_host_names;
  // Watchdog: its clock (the real one when null), how often it looks, how long it waits
  // before ending the process, and how it ends it (nv::Exit when empty).
  Clock* clock = nullptr;
  std::chrono::nanoseconds watchdog_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds exit_delay = std::chrono::seconds(10);
  std::function<void(int)> exit;
};

class NetNamespaces {
 public:
  explicit NetNamespaces(NetNamespacesOptions options = {});
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Records the network namespace inode of the init process when the kernel release is at
  // least 3.0.0; when the init process's namespace cannot be read, this process's namespace
  // stands in (logged once). Does nothing once the inode is known; any other failure leaves
  // namespaces unusable.
  void EnableNamespaces();
  // The init process's namespace inode; 0 while namespaces are unusable.
  uint64_t InitInode() const { return init_inode_.load(); }
  // The process whose namespace was joined; 0 if none.
  int JoinedPid() const { return joined_pid_.load(); }

  // The container name of `pid`; "no NS support" while namespaces are unusable.
  Result<std::string> ContainerName(int pid) const;

  // The bindings of a process in another network namespace: its container name and its
  // listening TCP addresses. None for a process in the host's namespace, without usable
  // namespaces, or when the name or every address is missing. `quiet` silences the
  // per-process warnings and debug lines.
  std::optional<Bindings> ProcessBindings(int pid, bool quiet) const;

  // Joins the network namespace of the one process whose bindings cover `bindings`, for the
  // calling thread. Bindings without a namespace succeed unless a namespace was joined.
  // Blocks on the scan of every process. False (with a warning) when not exactly one
  // process matches or the join fails.
  bool SetupNetNamespace(const Bindings& bindings);

  // Switches the calling thread into the network namespace of `pid`. The first successful
  // join records the process and starts its watchdog. Throws Panic when another process's
  // namespace was joined before.
  bool JoinNetNamespace(int pid, bool verbose);

  // Puts the calling thread into the joined namespace and returns the function that puts it
  // back where it was (call it once, on the same thread, when the request is done). A task
  // is its own thread here, so the request stays on the switched thread in between; threads
  // it starts meanwhile (a resolver) inherit the namespace. Without a joined namespace
  // nothing changes and the function does nothing.
  std::function<void()> SetDefaultNetNamespace();

  // Runs fn on a thread that lives inside the joined namespace and waits for it; without a
  // joined namespace fn runs on the calling thread. Exceptions from fn reach the caller.
  // Returns an error, without running fn, when no thread could enter the namespace.
  Error RunInNetNamespace(const std::function<void()>& fn);

 private:
  void StartWatchdog(int pid);

  const NetNamespacesOptions options_;
  const std::set<std::string> local_host_names_;
  std::atomic<uint64_t> init_inode_{0};
  std::atomic<int> joined_pid_{0};
  std::atomic<int> joined_fd_{-1};  // the joined namespace, kept open for later requests
  std::mutex mu_;                   // serialises joins and the runner's creation
  std::unique_ptr<NetNamespaceRunner> runner_;
};

// The watchdog body: logs at DEBUG, checks every `interval` whether `pid` still has a network
// namespace, and when it is gone warns, waits `exit_delay` and calls exit(0). Blocks until
// then; runs on its own task.
void RunPidWatchdog(std::string proc_root, int pid, Clock& clock, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds exit_delay, const std::function<void(int)>& exit);

// The process-wide instance (real /proc, process 1, real clock, nv::Exit).
NetNamespaces& ProcessNetNamespaces();

// ProcessNetNamespaces().EnableNamespaces() and friends.
void EnableNamespaces();
bool SetupNetNamespace(const Bindings& bindings);
std::function<void()> SetDefaultNetNamespace();
Error RunInNetNamespace(const std::function<void()>& fn);

}  // namespace nv::procinspect
