#include "telemetry/raw_log.h"

#include <time.h>

#include <string>

#include "core/exit.h"
#include "log/log.h"

namespace nv::telemetry {
namespace {

// Writes through the logger's current output: its date and time header when the output
// wants one, the message, a line feed; no level name and no process id.
class ProcessRawLogImpl : public RawLog {
 public:
  void Line(std::string_view message) override {
    auto out = log::CurrentOutput();
    std::string line;
    line.reserve(message.size() + 24);
    if (out->WantsTimeHeader()) {
      time_t now = time(nullptr);
      struct tm tm;
      localtime_r(&now, &tm);
      char buf[32];
      line.append(buf, strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm));
    }
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    out->Write(line);
  }
  [[noreturn]] void FatalLine(std::string_view message) override {
    Line(message);
    Exit(1);
  }
};

}  // namespace

RawLog& ProcessRawLog() {
  static auto* log = new ProcessRawLogImpl;
  return *log;
}

}  // namespace nv::telemetry
