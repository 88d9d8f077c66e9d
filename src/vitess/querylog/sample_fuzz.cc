// libFuzzer target for the sample text and digest of a logged statement: the input is the
// statement, a NUL byte, then the bind variables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vitess/querylog/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::vitess::querylog;
  static SampleDigester digester;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view statement = in.substr(0, nul);
  std::string_view bind = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  SampleAndDigest r = digester.Build(statement, bind);
  // An incomplete sample is the statement as logged; a complete one stays within its bound.
  if (!r.complete && r.sample != statement) std::abort();
  if (r.sample.size() > 2 * (statement.size() + bind.size()) + 4096) std::abort();
  if (statement.find(":vtg") == std::string_view::npos && r.sample != statement) std::abort();
  return 0;
}
