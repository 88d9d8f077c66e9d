/*
 * Finds the process whose bindings cover a requested set, moves threads into its network
 * namespace, and ends the agent once that process is gone. EnableNamespaces comes first: until it
 * has stored a reference inode, ProcessBindings gives none and no named binding can match.
 * SetupNetNamespace scans the processes and passes a single match to JoinNetNamespace, which keeps
 * a descriptor of the namespace and starts the watchdog. Later requests use that descriptor,
 * either by switching their own thread and back or by handing the work to a runner thread. The
 * free functions at the end forward to one process-wide instance.
 */
#include "procinspect/net_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/exit.h"
#include "core/gofmt.h"
#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"
#include "procinspect/container_name.h"
#include "procinspect/proc_files.h"
#include "procinspect/socket_table.h"
#include "procinspect/version.h"

namespace nv::procinspect {
namespace {

// Numeric entries of the process directory above 1 (process 1 is the host's init).
std::vector<int> ListPids(const std::string& proc_root) {
  std::vector<int> pids;
  DIR* d = ::opendir(proc_root.c_str());
  // An unreadable directory gives an empty list, which SetupNetNamespace then reports as no match.
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // At most nine digits keeps std::stoi within int: 999999999 is below 2147483647, while ten
    // digits could overflow and throw.
    if (name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    int pid = std::stoi(std::string(name));
    if (pid > 1) pids.push_back(pid);
  }
  ::closedir(d);
  // Directory order is unspecified; sorting makes the scan and the logged list of matches
  // repeatable.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Switches the calling thread back to the namespace `saved` on its first call.
class NamespaceRestore {
 public:
  explicit NamespaceRestore(int saved) : saved_(saved) {}
  // A restore that was never called only closes the descriptor: the destroying thread may
  // not be the one that switched.
  ~NamespaceRestore() {
    if (saved_ >= 0) ::close(saved_);
  }
  // Must run on the thread that was switched, because setns moves the calling thread alone. The
  // descriptor is closed and set to -1 even when setns fails, so later calls, and the destructor,
  // do nothing.
  void Restore() {
    std::lock_guard<std::mutex> lock(mu_);
    if (saved_ < 0) return;
    if (::setns(saved_, CLONE_NEWNET) != 0) {
      log::Warnln("Cannot return to the previous net namespace:", std::strerror(errno));
    }
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::mutex mu_;
  int saved_;
};

}  // namespace

// The name set is read from options_, not from the moved-from parameter, so options_ must stay
// declared before local_host_names_ in the class.
NetNamespaces::NetNamespaces(NetNamespacesOptions options)
    : options_(std::move(options)),
      local_host_names_(options_.local_host_names ? *options_.local_host_names
                                                  : MachineLocalHostNames()) {}

NetNamespaces::~NetNamespaces() {
  // The runner was created with the joined descriptor, so it is destroyed before that descriptor
  // is closed.
  runner_.reset();
  int fd = joined_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void NetNamespaces::EnableNamespaces() {
  if (init_inode_.load() != 0) return;
  auto release = GetOsRelease(options_.proc_root);
  if (!release) return;
  auto version = NewGeneric(*release);
  if (!version || Compare(*version, Version{"3.0.0"}) < 0) return;
  uint64_t inode = NetNamespaceInode(options_.proc_root, options_.init_pid);
  if (inode == 0) {
    // Process 1 may belong to someone else (a container, a sandbox): the namespace the agent
    // was started in is then the one it calls its host's.
    int self = options_.self_pid != 0 ? options_.self_pid : static_cast<int>(::getpid());
    inode = NetNamespaceInode(options_.proc_root, self);
    if (inode != 0) {
      log::Printf(
          "Cannot inspect the net namespace of PID %d; using this process's (PID %d) as the "
          "host's",
          options_.init_pid, self);
    }
  }
  // If both lookups failed this stores 0, which leaves namespaces unusable and lets a later call
  // try again.
  init_inode_.store(inode);
}

Result<std::string> NetNamespaces::ContainerName(int pid) const {
  if (init_inode_.load() == 0) return Error("no NS support");
  return procinspect::ContainerName(options_.proc_root, pid, local_host_names_);
}

std::optional<Bindings> NetNamespaces::ProcessBindings(int pid, bool quiet) const {
  uint64_t init_inode = init_inode_.load();
  if (init_inode == 0) return std::nullopt;
  uint64_t inode = NetNamespaceInode(options_.proc_root, pid);
  // Inode 0 means the namespace could not be read; an inode equal to the reference means the
  // process shares the host's network and needs no namespace name.
  if (inode == 0 || inode == init_inode) return std::nullopt;

  auto name = ContainerName(pid);
  if (!name) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", name.error());
    return std::nullopt;
  }
  std::vector<std::string> addresses;
  for (const ListeningSocket& socket : ListeningSockets(options_.proc_root, pid)) {
    if (!quiet) {
      log::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, init_inode, socket.address);
    }
    addresses.push_back(socket.address);
  }
  return NormaliseBindings(addresses, *name);
}

bool NetNamespaces::SetupNetNamespace(const Bindings& bindings) {
  if (bindings.namespace_.empty()) {
    int joined = joined_pid_.load();
    if (joined == 0) return true;
    log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return false;
  }
  std::vector<int> matches;
  for (int pid : ListPids(options_.proc_root)) {
    // The process must cover the request, not the reverse: one listening on a:1 and a:2 matches a
    // request for a:1. Processes without bindings give none, which never covers a present value.
    // The scan is quiet because it visits processes that have nothing to do with the request.
    if (Contains(ProcessBindings(pid, true), std::optional<Bindings>(bindings))) {
      matches.push_back(pid);
    }
  }
  if (matches.size() == 1) return JoinNetNamespace(matches[0], true);
  if (matches.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", bindings.String(), matches.size(), matches);
    return false;
  }
  log::Warnln("SetupNetNamespace cannot match bindings", bindings.String());
  return false;
}

bool NetNamespaces::JoinNetNamespace(int pid, bool verbose) {
  // Held through the whole join, so two threads cannot both see joined_pid_ as 0 and record
  // different processes or start two watchdogs.
  std::lock_guard<std::mutex> lock(mu_);
  int joined = joined_pid_.load();
  // Joining the same process again is allowed and switches the calling thread too; the recording
  // below is skipped then.
  if (joined != 0 && joined != pid) {
    throw Panic("setupNetNamespace: tried to join a 2nd namespace");
  }
  std::string path = PidDir(options_.proc_root, pid) + "/ns/net";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // CLONE_NEWNET makes the kernel refuse a descriptor that is not a network namespace.
  if (::setns(fd, CLONE_NEWNET) != 0) {
    log::Warnln("Cannot join net namespace of PID", pid);
    ::close(fd);
    return false;
  }
  if (verbose) log::Println("Joined net namespace of PID", pid);
  if (joined == 0) {
    // Later requests enter the namespace through this descriptor, which stays valid even
    // if the process's /proc entry goes away before the watchdog ends the agent.
    joined_fd_.store(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    joined_pid_.store(pid);
    StartWatchdog(pid);
  }
  ::close(fd);
  return true;
}

void NetNamespaces::StartWatchdog(int pid) {
  Clock* clock = options_.clock != nullptr ? options_.clock : &RealClock();
  std::function<void(int)> exit = options_.exit;
  if (!exit) exit = [](int status) { Exit(status); };
  // The task gets copies of the path, the durations and the exit function, so it does not refer to
  // this object. The clock is held by address and must outlive the task.
  Go("pidWatchdog", [root = options_.proc_root, pid, clock, interval = options_.watchdog_interval,
                     delay = options_.exit_delay, exit = std::move(exit)] {
    RunPidWatchdog(root, pid, *clock, interval, delay, exit);
  });
}

void RunPidWatchdog(std::string proc_root, int pid, Clock& clock, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds exit_delay, const std::function<void(int)>& exit) {
  log::Debugf("%s", Sprint("pidWatchdog(", pid, ")"));
  // Sleeps before the first check. With the defaults of 5 and 10 seconds, exit is called roughly
  // 10 to 15 seconds after the process disappears, depending on where in the interval that
  // happens.
  do {
    clock.SleepFor(interval);
  } while (NetNamespaceInode(proc_root, pid) != 0);
  log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
  clock.SleepFor(exit_delay);
  exit(0);
}

std::function<void()> NetNamespaces::SetDefaultNetNamespace() {
  int target = joined_fd_.load();
  if (target < 0) return [] {};
  // Remember where this thread is, so that the request leaves it as it found it.
  int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) {
    log::Warnln("Cannot open own net namespace:", std::strerror(errno));
    return [] {};
  }
  // The descriptor of the old namespace has to be opened before this call; afterwards the same
  // path would lead to the joined one. thread-self is used because threads of one process can be
  // in different namespaces.
  if (::setns(target, CLONE_NEWNET) != 0) {
    log::Warnln("Cannot join net namespace of PID", joined_pid_.load());
    ::close(saved);
    return [] {};
  }
  // std::function needs a copyable callable and NamespaceRestore holds a mutex, so it is shared.
  // All copies of the returned function act on one object, and the switch back happens at most
  // once.
  auto restore = std::make_shared<NamespaceRestore>(saved);
  return [restore] { restore->Restore(); };
}

Error NetNamespaces::RunInNetNamespace(const std::function<void()>& fn) {
  int target = joined_fd_.load();
  if (target < 0) {
    fn();
    return Error();
  }
  NetNamespaceRunner* runner;
  {
    // The lock covers creation only and is released before Run, so a long request does not block
    // joins or other requests here. The raw pointer stays valid because runner_ is reset only in
    // the destructor, which must not overlap with requests.
    std::lock_guard<std::mutex> lock(mu_);
    if (!runner_) runner_ = std::make_unique<NetNamespaceRunner>(target);
    runner = runner_.get();
  }
  return runner->Run(fn);
}

NetNamespaces& ProcessNetNamespaces() {
  // Never destroyed: the watchdog and late requests may use it while the process exits.
  static auto* instance = new NetNamespaces();
  return *instance;
}

void EnableNamespaces() { ProcessNetNamespaces().EnableNamespaces(); }

bool SetupNetNamespace(const Bindings& bindings) {
  return ProcessNetNamespaces().SetupNetNamespace(bindings);
}

std::function<void()> SetDefaultNetNamespace() {
  return ProcessNetNamespaces().SetDefaultNetNamespace();
}

Error RunInNetNamespace(const std::function<void()>& fn) {
  return ProcessNetNamespaces().RunInNetNamespace(fn);
}

}  // namespace nv::procinspect
