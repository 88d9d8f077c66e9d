/*
 * Finds the verb in one forward scan that steps over the prefix, then returns the word after it as
 * a slice of the input.
 */
#include "digest/verb.h"

#include "digest/char_class.h"

namespace nv::digest {

std::string_view GetVerb(std::string_view d) {
  size_t i = 0;
  const size_t n = d.size();
  while (i < n) {
    char c = d[i];
    if (In(kSpaceSet, c) || c == '(') {
      i++;
      continue;
    }
    if (c == '/' && n - i >= 3 && d[i + 1] == '*' && d[i + 2] == '!') {
      size_t close = d.find("*/", i + 3);
      if (close == std::string_view::npos) return {};
      i = close + 2;
      continue;
    }
    break;
  }
  size_t j = i;
  while (j < n && (In(kLowerSet, d[j]) || (j > i && d[j] == '_'))) j++;
  if (j == i) return {};
  // A byte above 126 directly after the word voids it, while a lower one such as '?' merely ends
  // it.
  if (j<n&& static_cast<unsigned char>(d[j])> 126) return {};
  return d.substr(i, j - i);
}

}  // namespace nv::digest
