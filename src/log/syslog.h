// A client of the local system log daemon: an Output that sends every line as one message
// "<6>Mmm dd hh:mm:ss tag[pid]: line" (facility kern, severity info) over a Unix datagram
// socket, or a stream socket when the daemon offers only that. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "log/log.h"

namespace nv::log {

// Facility kern (0), severity info (6).
inline constexpr int kSyslogPriority = 6;

class SyslogOutput : public Output {
 public:
  // Connects to the daemon socket at `path` (datagram first, then stream).
  static Result<std::shared_ptr<SyslogOutput>> Dial(std::string path, std::string tag);
  ~SyslogOutput() override;

  // Sends one message, connecting first when the last send failed. A failed message is not
  // sent again.
  Error Send(std::string_view line);
  void Write(std::string_view line) override { (void)Send(line); }
  // The daemon stamps its own time.
  bool WantsTimeHeader() const override { return false; }

 private:
  SyslogOutput(std::string path, std::string tag) : path_(std::move(path)), tag_(std::move(tag)) {}
  Error Connect();                             // mu_ held
  Error SendOnce(const std::string& message);  // mu_ held

  std::mutex mu_;
  const std::string path_;
  const std::string tag_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace nv::log
