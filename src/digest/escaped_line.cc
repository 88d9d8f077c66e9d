#include "digest/escaped_line.h"

#include <cstring>

namespace nv::digest {

void UnescapeLine(std::string* line) {
  std::string& s = *line;
  const size_t n = s.size();
  size_t r = s.find('\\');
  if (r == std::string::npos) return;
  size_t w = r;
  while (r < n) {
    // s[r] is a backslash.
    const char next = r + 1 < n ? s[r + 1] : '\0';
    if (next == '\\' || next == 'n' || next == 'r') {
      s[w++] = next == '\\' ? '\\' : (next == 'n' ? '\n' : '\r');
      r += 2;
    } else {
      s[w++] = '\\';
      r++;
    }
    // Move the run up to the next backslash in one piece.
    const void* found = r < n ? std::memchr(s.data() + r, '\\', n - r) : nullptr;
    const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - s.data()) : n;
    if (w != r) std::memmove(s.data() + w, s.data() + r, end - r);
    w += end - r;
    r = end;
  }
  s.resize(w);
}

}  // namespace nv::digest
