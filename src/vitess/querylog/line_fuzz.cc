// libFuzzer target for the query-log line path: the first input byte picks the server kind,
// the rest is stream bytes cut into lines as the reader does, each decoded and fed to the
// per-second clock. No input may crash, hang or yield an event without a family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "vitess/querylog/line_batch.h"
#include "vitess/querylog/pipeline.h"

namespace nv::vitess::querylog {
namespace {

class Checker : public EventConsumer, public SamplerReport {
 public:
  void Add(const analytics::QueryEvent& e, Time) override {
    if (e.QueryID() == 0 || e.Digest().size() > 70000) std::abort();
  }
  void Interval(Time) override {}
  void Minute(Time) override {}
  void EndOfBatch() override {}
  void Ok() override {}
  void TsDecreased(const Error&) override {}
};

}  // namespace
}  // namespace nv::vitess::querylog

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::vitess::querylog;
  if (size == 0) return 0;
  nv::log::SetLevel(nv::log::kFatal);
  static Checker checker;
  LinePipeline pipeline((data[0] & 1) != 0, checker, checker);
  LineBatch batch;
  batch.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  batch.ForEachLine([&](std::string_view line) { pipeline.Line(line, nv::Time()); });
  return 0;
}
