#include "digest/escaped_line.h"

namespace nv::digest {

void UnescapeLine(std::string* line) {
  std::string& s = *line;
  size_t w = 0;
  for (size_t r = 0; r < s.size(); r++) {
    const char c = s[r];
    if (c == '\\' && r + 1 < s.size()) {
      const char n = s[r + 1];
      if (n == '\\' || n == 'n' || n == 'r') {
        s[w++] = n == '\\' ? '\\' : (n == 'n' ? '\n' : '\r');
        r++;
        continue;
      }
    }
    s[w++] = c;
  }
  s.resize(w);
}

}  // namespace nv::digest
