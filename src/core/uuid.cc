/*
 * Fills a buffer from getrandom and spells each byte as two hexadecimal digits, high half first,
 * so 0x3F becomes "3f".
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/panic.h"

namespace nv::uuid {

std::string Rand(size_t length) {
  std::vector<unsigned char> buf(length);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the rest is requested again; length 0 skips
  // the loop and gives an empty string.
  while (got < length) {
    ssize_t n = getrandom(buf.data() + got, length - got, 0);
    if (n < 0) {
      // A signal interrupted the call; got is unchanged, so the same range is retried.
      if (errno == EINTR) continue;
      throw Panic("uuid: cannot read the system's random source");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace nv::uuid
