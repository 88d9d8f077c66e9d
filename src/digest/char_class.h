// Fixed byte classes of the SQL scanner: 256-entry membership tables built at compile time.
// Lookups are a single indexed load, so the scanner's inner loops stay branch-light.
// Immutable data; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nv::digest {

using ByteClass = std::array<bool, 256>;

namespace internal {

constexpr ByteClass MakeClass(std::string_view members) {
  ByteClass t{};
  for (char c : members) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr ByteClass MakeRange(ByteClass t, int lo, int hi) {
  for (int c = lo; c <= hi; c++) t[c] = true;
  return t;
}

}  // namespace internal

inline constexpr ByteClass kSpaceSet = [] {
  ByteClass t = internal::MakeRange(ByteClass{}, 0x00, 0x20);
  t[0xA0] = true;
  return t;
}();
inline constexpr ByteClass kDigitSet = internal::MakeRange(ByteClass{}, '0', '9');
inline constexpr ByteClass kHexLetterSet =
    internal::MakeRange(internal::MakeRange(ByteClass{}, 'A', 'F'), 'a', 'f');
inline constexpr ByteClass kHexDigitSet = internal::MakeRange(kHexLetterSet, '0', '9');
inline constexpr ByteClass kUpperSet = internal::MakeRange(ByteClass{}, 'A', 'Z');
inline constexpr ByteClass kLowerSet = internal::MakeRange(ByteClass{}, 'a', 'z');
inline constexpr ByteClass kLetterSet = internal::MakeRange(kUpperSet, 'a', 'z');
inline constexpr ByteClass kAlphanumericSet = internal::MakeRange(kLetterSet, '0', '9');
inline constexpr ByteClass kWordSet = [] {
  ByteClass t = kAlphanumericSet;
  t['_'] = true;
  return t;
}();
inline constexpr ByteClass kSignSet = internal::MakeClass("+-");
// Bytes that end a VALUES/FIELD row list once a row has closed.
inline constexpr ByteClass kRowEndSet = [] {
  ByteClass t = kWordSet;
  for (char c : std::string_view("\"#%*+-/;<=>`")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Membership test that takes a char without sign-extension surprises.
inline bool In(const ByteClass& set, char c) { return set[static_cast<unsigned char>(c)]; }

// Lower-cases one byte of the upper set; every other byte is returned unchanged.
inline char ToLower(char c) { return In(kUpperSet, c) ? static_cast<char>(c + 32) : c; }

}  // namespace nv::digest
