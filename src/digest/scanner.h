// Lexical primitives of the SQL digester: recognisers for whitespace, words, numbers, hex
// runs, string literals and the word-value normaliser. They work on ASCII byte slices,
// never allocate, and the in-place ones only write inside the slice they are given.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "digest/char_class.h"

namespace nv::digest {

// Number of leading bytes of s in set (inline: the normaliser's inner loops call it).
inline size_t SkipIn(std::string_view s, const ByteClass& set) {
  size_t i = 0;
  while (i < s.size() && In(set, s[i])) i++;
  return i;
}

// Number of leading bytes of s in the space set.
inline size_t SkipWhitespace(std::string_view s) { return SkipIn(s, kSpaceSet); }
// Number of leading bytes of s not in the space set.
size_t SkipNonwhitespace(std::string_view s);
// Number of leading bytes of s in the alphanumeric set.
inline size_t SkipAlphanumeric(std::string_view s) { return SkipIn(s, kAlphanumericSet); }
// Number of leading decimal digits of s.
inline size_t SkipDigitLiteral(std::string_view s) { return SkipIn(s, kDigitSet); }
// Number of leading hexadecimal digits of s.
inline size_t SkipHexLiteral(std::string_view s) { return SkipIn(s, kHexDigitSet); }
// Number of trailing bytes of s that are hexadecimal digits or '?'.
size_t SkipHexLiteralSuffix(std::string_view s);
// Number of leading word bytes of s; '$' counts too except as the first byte.
size_t SkipWord(std::string_view s);
// True when s starts with one or more hex letters immediately followed by a digit.
bool HexLookahead(std::string_view s);
// Smallest offset in s of a byte of set, or -1.
ptrdiff_t IndexBytes(std::string_view s, std::string_view set);
// True for the operators that may stand between values: * + - / < = > %.
bool IsValueOperator(char c);

// Length of the string literal that opens at s[0] (quotes included). Adjacent literals
// separated only by whitespace, in the same quote or in alt_quote (0: none), count as one;
// an alternate quote swaps the roles of the two quotes. A literal without its closing
// quote runs to the end of s. With doubled_quote set, '' inside a '-quoted literal is skipped.
size_t SkipStringliteral(std::string_view s, char quote, char alt_quote, bool doubled_quote);

// Length of the number literal (optional sign, 0x/0b hex run, or decimal with fraction and
// exponent) at the start of s, or 0 when there is none. digest_so_far decides whether a
// leading '.' qualifies a name instead of starting a fraction.
size_t SkipNumberLiteral(std::string_view s, std::string_view digest_so_far);

struct WordScan {
  size_t length = 0;           // bytes scanned
  ptrdiff_t first_digit = -1;  // offset of the first digit, or -1
  ptrdiff_t hex_start = -1;    // start of the trailing unbroken run of [0-9a-f], or -1
};

// Scans a word of [0-9A-Za-z_:=], rewriting ':' and '=' to '_' and upper case to lower case
// in place, and reports where its digits and its trailing hexadecimal run start.
WordScan SkipWordPlus(char* s, size_t n);

// Normalises a word value in place and returns the length of the normalised prefix.
// cut_variable clear: lower-case, every byte outside [0-9a-z_] becomes '_' (none at the
// start, none right after another '_'). cut_variable set: the word is cut in front of its
// variable (numeric or hexadecimal) part, marked by a trailing '_' when something was cut.
size_t DigestValue(char* s, size_t n, bool cut_variable);

}  // namespace nv::digest
