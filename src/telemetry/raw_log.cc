#include "telemetry/raw_log.h"

#include "log/log.h"

namespace nv::telemetry {
namespace {

// The process logger's raw output: date and time header, no level name or process id.
class ProcessRawLogImpl : public RawLog {
 public:
  void Line(std::string_view message) override { log::WriteRaw(message); }
  [[noreturn]] void FatalLine(std::string_view message) override {
    log::RawLogger().Fatalln(message);
  }
};

}  // namespace

RawLog& ProcessRawLog() {
  static auto* log = new ProcessRawLogImpl;
  return *log;
}

}  // namespace nv::telemetry
