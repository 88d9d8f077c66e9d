// Test helpers: a throw-away directory tree shaped like the process file system, and a log
// output that records lines and lets a test wait for one. Test-only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace nv::procinspect::testing {

class ProcTree {
 public:
  ProcTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "procinspect-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

  // Writes `content` to root/rel, creating the folders on the way.
  void File(const std::string& rel, const std::string& content) {
    auto path = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A symbolic link root/rel -> target (the target need not exist).
  void Link(const std::string& rel, const std::string& target) {
    auto path = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
  }
  void Remove(const std::string& rel) {
    std::filesystem::remove_all(std::filesystem::path(root_) / rel);
  }

 private:
  std::string root_;
};

// Records every log line; installed for the life of the object at the given level.
class LogCapture : public log::Output {
 public:
  static std::shared_ptr<LogCapture> Install(int level = log::kDebug) {
    auto capture = std::make_shared<LogCapture>();
    log::SetOutput(capture);
    log::SetLevel(level);
    return capture;
  }
  static void Uninstall() {
    log::SetOutput(nullptr);
    log::SetLevel(log::kInfo);
  }

  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // True when some line contains `text`.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return HasLocked(text);
  }
  // Waits until some line contains `text`, or the deadline passes.
  bool WaitFor(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return HasLocked(text); });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  bool HasLocked(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace nv::procinspect::testing
