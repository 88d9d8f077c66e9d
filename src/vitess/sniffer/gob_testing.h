// Test and benchmark helper: just enough of a gob encoder to write type definitions and
// values by hand. Header-only; not for production use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nv::vitess::sniffer::gob_testing {

inline std::string U(uint64_t v) {
  if (v < 0x80) return std::string(1, static_cast<char>(v));
  std::string be;
  for (; v; v >>= 8) be.insert(be.begin(), static_cast<char>(v & 0xff));
  return std::string(1, static_cast<char>(-static_cast<int8_t>(be.size()))) + be;
}
inline std::string I(int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  return U(u);
}
inline std::string S(const std::string& s) { return U(s.size()) + s; }
inline std::string Msg(const std::string& body) { return U(body.size()) + body; }

// The definition message of a struct type with (name, type id) fields.
inline std::string StructDef(int64_t id, const std::string& name,
                             const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string b =
      I(-id) + U(3) + U(1) + U(1) + S(name) + U(1) + I(id) + U(0) + U(1) + U(fields.size());
  for (const auto& [n, t] : fields) b += U(1) + S(n) + U(1) + I(t) + U(0);
  return Msg(b + U(0) + U(0));
}
inline std::string SliceDef(int64_t id, int64_t elem) {
  return Msg(I(-id) + U(2) + U(1) + U(1) + S("[]x") + U(1) + I(id) + U(0) + U(1) + I(elem) + U(0) +
             U(0));
}

inline constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6,
                         kInterface = 8;

}  // namespace nv::vitess::sniffer::gob_testing
