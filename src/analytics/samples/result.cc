/*
 * Prints flags through the accessors, so a bit masked by another stays out: kImportant with
 * kUnimportant gives "[IMPORTANT]".
 */
#include "analytics/samples/result.h"

namespace nv::analytics::samples {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // The bracket is already in `out`, so a size of 1 means no name yet.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

}  // namespace nv::analytics::samples
