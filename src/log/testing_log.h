// Test helper: captures the process logger's lines while alive, at DEBUG unless another level
// is given, with the time header unless asked without (for exact lines); restores the
// default output and INFO when destroyed. Every test that reads log lines uses it.
// Thread-safe.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace nv::log {

class CapturedLog {
 public:
  struct Options {
    int level = kDebug;
    bool time_header = true;
  };
  CapturedLog() : CapturedLog(Options{}) {}
  explicit CapturedLog(Options options) : out_(std::make_shared<Sink>(options.time_header)) {
    SetOutput(out_);
    SetLevel(options.level);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {
    SetOutput(nullptr);
    SetLevel(kInfo);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(out_->mu);
    return out_->lines;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lock(out_->mu);
    return std::exchange(out_->lines, {});
  }
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  // Lines containing the text.
  int Count(const std::string& text) const {
    auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  struct Sink : Output {
    explicit Sink(bool time_header) : time_header(time_header) {}
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    bool WantsTimeHeader() const override { return time_header; }
    const bool time_header;
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> out_;
};

}  // namespace nv::log
