/*
 * Checks the three digest forms against fixed values, including an empty input and a text with a
 * zero byte inside.
 */
#include "core/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace nv {
namespace {

TEST(Md5, KnownDigests) {
  struct Case {
    std::string in, hex;
    uint64_t first8;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", 0xd41d8cd98f00b204},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", 0x900150983cd24fb0},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b", 0x70350f6027bce371},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Md5Hex(c.in), c.hex);
    EXPECT_EQ(Md5Uint64BigEndian(c.in), c.first8);
    // Hex digits 30 and 31 are the last byte: 7e for the empty input.
    EXPECT_EQ(Md5(c.in)[15], std::stoul(c.hex.substr(30), nullptr, 16));
  }
}

}  // namespace
}  // namespace nv
