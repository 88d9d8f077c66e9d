// A child process for the supervision tests: each mode sets up one real exit path.
//   panic-flood     a supervised task panics about 100 times a second (exit 2 expected)
//   stuck-event     shutdown with a backend that never answers; prints "ready" and waits
//                   for a signal (exit 0 after 5.5 s expected)
//   cleanup-panic   shutdown started by SelfInterrupt with a clean-up that panics
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/exit.h"
#include "core/panic.h"
#include "log/log.h"
#include "supervise/robust.h"
#include "supervise/shutdown.h"
#include "supervise/signals.h"

namespace {

class StuckNotifier : public nv::supervise::ShutdownNotifier {
 public:
  nv::Error SendShutdownEvent(uint64_t, const std::string&) override {
    for (;;) pause();
  }
};

class QuickNotifier : public nv::supervise::ShutdownNotifier {
 public:
  nv::Error SendShutdownEvent(uint64_t host, const std::string& message) override {
    nv::log::Printf("event for host %d: %s", host, message);
    return nv::Error();
  }
};

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "panic-flood") {
    nv::supervise::GoRobust("flood", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      throw nv::Panic("flood");
    });
    WaitForever();
  }
  if (mode == "stuck-event") {
    static StuckNotifier notifier;
    nv::supervise::HandleStandardSignals(notifier, 42, "nv-test", "1.2.3",
                                         [](int, nv::supervise::CleanupProgress&) { return true; });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    WaitForever();
  }
  if (mode == "cleanup-panic") {
    static QuickNotifier notifier;
    nv::supervise::HandleStandardSignals(notifier, 42, "nv-test", "1.2.3",
                                         [](int, nv::supervise::CleanupProgress& progress) -> bool {
                                           progress.Set("closing queues");
                                           throw nv::Panic("cleanup exploded");
                                         });
    if (!nv::supervise::SelfInterrupt()) nv::Exit(9);
    WaitForever();
  }
  if (mode == "early-signal") {
    nv::supervise::CatchEarlySignals([](int signal) {
      nv::log::Println("early", nv::supervise::SignalName(signal));
      nv::Exit(0);
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    WaitForever();
  }
  if (mode == "early-then-standard") {
    nv::supervise::CatchEarlySignals([](int) { nv::Exit(7); });
    static QuickNotifier notifier;
    nv::supervise::HandleStandardSignals(notifier, 42, "nv-test", "1.2.3",
                                         [](int, nv::supervise::CleanupProgress&) { return true; });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    WaitForever();
  }
  std::fputs("unknown mode\n", stderr);
  nv::Exit(64);
}
