// Test helper: captures the process logger's lines (at DEBUG) while alive. Thread-safe.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace nv::log {

class CapturedLog {
 public:
  CapturedLog() : out_(std::make_shared<Sink>()) {
    SetOutput(out_);
    SetLevel(kDebug);
  }
  ~CapturedLog() {
    SetOutput(nullptr);
    SetLevel(kInfo);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(out_->mu);
    return out_->lines;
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
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> out_;
};

}  // namespace nv::log
