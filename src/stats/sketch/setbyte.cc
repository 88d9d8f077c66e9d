/*
 * Computes the key with liblzma; the starting CRC is 0, so empty bytes give 0.
 */
#include "stats/sketch/setbyte.h"

#include <lzma.h>

namespace nv::stats::sketch::setbyte {

uint64_t Crc64(std::string_view bytes) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

}  // namespace nv::stats::sketch::setbyte
