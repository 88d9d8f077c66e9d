/*
 * Renders the sketch as debugging text, one line per row.
 */
#include "stats/sketch/lastseen32.h"

#include <vector>

#include "core/gofmt.h"

namespace nv::stats::sketch::lastseen32 {

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kRows; i++) {
    const uint32_t* row = rows_.Row(i);
    // Row i has moduli()[i] slots, so the copy ends there.
    std::vector<uint32_t> values(row, row + moduli()[i]);
    out += Sprintf("Modulus %d: %v\n", moduli()[i], values);
  }
  return out;
}

}  // namespace nv::stats::sketch::lastseen32
