// Test doubles for the sender tests: a RawLog that keeps its lines (and can wait for them),
// and a Client that records writes and fails on request. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "telemetry/client.h"
#include "telemetry/raw_log.h"
#include "telemetry/test_sockets.h"

namespace nv::telemetry::testing {

class LinesLog : public RawLog {
 public:
  void Line(std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
    cv_.notify_all();
  }
  [[noreturn]] void FatalLine(std::string_view message) override {
    Line(message);
    throw std::runtime_error("fatal: " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits until at least n lines were written; false after the deadline.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordingClient : public Client {
 public:
  explicit RecordingClient(bool packet = true) : packet_(packet) {}
  std::string Addr() const override { return "rec:1"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override { resets++; }
  WriteResult Write(std::string_view data) override {
    writes.emplace_back(data);
    if (fail_next > 0) {
      fail_next--;
      return {0, Error("boom")};
    }
    if (short_next > 0) {
      short_next--;
      return {data.size() - 1, Error()};
    }
    return {data.size(), Error()};
  }

  std::vector<std::string> writes;
  int fail_next = 0;
  int short_next = 0;
  int resets = 0;

 private:
  bool packet_;
};

}  // namespace nv::telemetry::testing
