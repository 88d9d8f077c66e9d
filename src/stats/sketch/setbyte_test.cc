/*
 * Checks the CRC against fixed values and that equal byte strings reach the same key in the set
 * sketch.
 */
#include "stats/sketch/setbyte.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::stats::sketch::setbyte {
namespace {

TEST(Crc64, XzCheckValues) {
  struct Case {
    std::string bytes;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"123456789", 0x995DC9BBDF1939FA},
      {std::string("\0", 1), 0x1FADA17364673F59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Crc64(c.bytes), c.want);
  }
}

TEST(SetByteSketch, KeysByCrc) {
  Sketch s = NewSketch(100);
  EXPECT_EQ(s.Update("env=prod"), kNeverSeen);
  EXPECT_EQ(s.Update("env=prod"), kDefinitelySeen);
  EXPECT_EQ(s.Update("env=dev"), kNeverSeen);
  EXPECT_EQ(s.keys().Lookup(Crc64("env=prod")), kDefinitelySeen);
  // Size 100 gives rows of at least 149 slots, ceil(1000 / 7) being 143, so two recorded keys
  // leave nearly all of them empty.
  EXPECT_EQ(s.keys().Lookup(Crc64("env=test")), kNeverSeen);
  EXPECT_EQ(s.keys().used_lower(), 2u);
}

}  // namespace
}  // namespace nv::stats::sketch::setbyte
