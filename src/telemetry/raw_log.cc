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
  void LineAt(std::string_view message, SourceLocation where) override {
    log::WriteRaw(message, where);
  }
  [[noreturn]] void FatalLineAt(std::string_view message, SourceLocation where) override {
    log::RawLogger().Fatalln(log::Operand(message, where));
  }
};

}  // namespace

RawLog& ProcessRawLog() {
  static auto* log = new ProcessRawLogImpl;
  return *log;
}

}  // namespace nv::telemetry
