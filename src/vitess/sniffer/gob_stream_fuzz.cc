// Fuzz target: the sniffer's sample stream. Any byte stream must end in an error (never a
// crash, hang or unbounded allocation); tight limits make the bounds reachable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vitess/sniffer/gob_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read chunk size, so messages split across reads are covered.
  size_t chunk = size > 0 ? (data[0] % 8) + 1 : 1;
  if (size > 0 && data[0] >= 0xf0) chunk = SIZE_MAX;
  nv::vitess::sniffer::MemorySource source(input, chunk);
  nv::vitess::sniffer::GobLimits limits;
  limits.max_message = 64 << 10;
  nv::vitess::sniffer::SampleDecoder decoder(source, limits);
  for (int records = 0; records < 100000; records++) {
    nv::api::QuerySample sample;
    if (!decoder.Next(sample).ok()) break;
  }
  return 0;
}
