/*
 * Reads thread details from /proc/self/task and collects stacks one thread at a time. The dumping
 * thread publishes a slot in g_slot, signals the target thread and polls until the handler has
 * filled the slot. The handler only records raw addresses; turning them into names allocates
 * memory, so the dumping thread does that afterwards.
 */
#include "telemetry/prof/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/gofmt.h"

namespace nv::telemetry::prof {
namespace {

constexpr int kMaxFrames = 64;

struct Slot {
  void* frames[kMaxFrames];
  int count = 0;
  std::atomic<bool> done{false};
};

// The slot the signalled thread fills. A slot whose thread never answered is left behind
// (not freed), so that a late handler cannot write into freed memory.
std::atomic<Slot*> g_slot{nullptr};

// A function and not a constant, because the C library works out SIGRTMIN at run time.
int StackSignal() { return SIGRTMIN + 4; }

void OnStackSignal(int) {
  // The signal can land between a failed call and the code that reads its errno, so the
  // interrupted thread must get its value back.
  int saved = errno;
  Slot* slot = g_slot.load(std::memory_order_acquire);
  if (slot) {
    slot->count = backtrace(slot->frames, kMaxFrames);
    // Stored last, with release order: a reader that sees true through an acquire load also sees
    // the count and the frames.
    slot->done.store(true, std::memory_order_release);
  }
  errno = saved;
}

// Reads to the end of the stream without asking for a size, which /proc files do not report. A
// file that cannot be opened gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Falls back in three steps: symbol and offset, then binary file and offset, then the bare
// address. An address 0x1010 in a symbol that starts at 0x1000 prints as name+0x10.
std::string Symbolise(void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) && info.dli_sname) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // C symbols are not mangled, so demangling fails and the raw name is used. The name is copied
    // before the buffer is freed.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    auto offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    return Sprintf("%s+0x%x", name, offset);
  }
  if (info.dli_fname) {
    auto offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    return Sprintf("%s+0x%x", info.dli_fname, offset);
  }
  return Sprintf("0x%x", reinterpret_cast<uintptr_t>(addr));
}

}  // namespace

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadInfo t;
    t.tid = static_cast<pid_t>(std::atoi(e->d_name));
    std::string base = std::string("/proc/self/task/") + e->d_name;
    t.name = ReadSmallFile(base + "/comm");
    t.wchan = ReadSmallFile(base + "/wchan");
    // A thread may end while it is being listed. Its files then fail to open and its entry stays,
    // with empty names and zero counts.
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        t.voluntary_switches = std::atoll(line.c_str() + line.find(':') + 1);
      } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        t.involuntary_switches = std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
    out.push_back(std::move(t));
  }
  closedir(dir);
  return out;
}

void PrepareStackDumps() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    // System calls that the signal interrupts are resumed where the kernel can do so, instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

std::string DumpAllStacks() {
  // g_slot has room for one request, so two dumps must not overlap.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  PrepareStackDumps();
  std::vector<ThreadInfo> threads = ListThreads();
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out = Sprintf("tasks profile: %d threads\n", threads.size());
  for (const ThreadInfo& t : threads) {
    void* frames[kMaxFrames];
    int count = 0;
    if (t.tid == self) {
      count = backtrace(frames, kMaxFrames);
    } else {
      auto* slot = new Slot;
      g_slot.store(slot, std::memory_order_release);
      bool answered = false;
      // Fails when the thread has ended since it was listed; the wait is then skipped.
      if (syscall(SYS_tgkill, getpid(), t.tid, StackSignal()) == 0) {
        // The limit is per thread: five silent threads make a dump about one second longer.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // The flag is tested before the time, so an answer that arrives during the last sleep
        // still counts.
        while (!(answered = slot->done.load(std::memory_order_acquire)) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      // Cleared before the slot is deleted, so that a handler starting later finds null and writes
      // nothing.
      g_slot.store(nullptr, std::memory_order_release);
      if (answered) {
        count = slot->count;
        std::copy(slot->frames, slot->frames + count, frames);
        delete slot;
      }
    }
    out += Sprintf("\nthread %d %s\n", t.tid, t.name);
    if (count == 0) out += "  (no answer)\n";
    for (int i = 0; i < count; i++) out += Sprintf("  #%d %s\n", i, Symbolise(frames[i]));
  }
  return out;
}

}  // namespace nv::telemetry::prof
