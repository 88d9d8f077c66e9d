// Formatting of arbitrary bytes: texts from the outside (query-log fields, statement text)
// reach Sprintf as operands, and a format must never crash on any operand. The first byte
// chooses how the rest splits into a format and a text operand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/gofmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % (size);
  std::string format(reinterpret_cast<const char*>(data + 1), cut > 0 ? cut - 1 : 0);
  std::string text(reinterpret_cast<const char*>(data + cut), size - cut);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  std::vector<std::string> list = {text, format};
  (void)nv::Sprintf(format, text, static_cast<int64_t>(size), 1.5, bytes, list);
  (void)nv::Sprintf("%q %+q %x %.3s %-9s %#v", text, text, text, text, text, bytes);
  (void)nv::Quote(text, true);
  return 0;
}
