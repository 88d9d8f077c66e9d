/*
 * Compresses the whole input in one zlib call into a buffer sized for the worst case, then trims
 * it to the bytes produced.
 */
#include "api/gzip.h"

#include <zlib.h>

namespace nv::api {

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 + 16: the largest window with the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: invalid compression level: " + std::to_string(level));
  }
  // Must follow deflateInit2, whose settings the bound depends on; with this much room a single
  // Z_FINISH call can complete.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  out.resize(n);
  return out;
}

}  // namespace nv::api
