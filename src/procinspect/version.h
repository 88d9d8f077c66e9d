// Version texts of three decimal numbers ("5.15.0") and their numeric ordering, plus the
// kernel release that decides whether network namespaces can be used.
// Plain values and pure functions apart from GetOsRelease (reads a file); thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace nv::procinspect {

// A version text: normally three decimal numbers of at most 9999 joined with ".".
struct Version {
  std::string text;

  // The three numbers, each zero-padded to `width` (4 when below 1), joined with ".":
  // 5.15.0 gives 0005.0015.0000. A text that is not exactly three numbers of at most 9999
  // contributes the numbers read before the fault and 0 for the rest.
  std::string Padded(int width = 4) const;
};

// Reads a release text such as "5.15.0-1051-aws": cut at the first character that is
// neither a digit nor ".", take at most three "."-separated numbers (each at most 9999),
// missing ones are 0. Error "invalid version string '<cut text>'" otherwise.
Result<Version> NewGeneric(std::string_view text);

// -1, 0 or 1 by comparing the padded texts byte-wise (so 10.0.0 is above 9.9.9).
int Compare(const Version& a, const Version& b);

// The contents of <proc_root>/sys/kernel/osrelease up to the first newline.
Result<std::string> GetOsRelease(std::string_view proc_root = "/proc");

}  // namespace nv::procinspect
