/*
 * Pins the known checksums to literal digest prefixes, so a change of byte order or of a text
 * fails.
 */
#include "supervise/checksum.h"

#include <gtest/gtest.h>

namespace nv::supervise {
namespace {

TEST(ErrorChecksumTest, FirstEightBytesOfMd5BigEndian) {
  const auto& known = ErrorChecksums();
  EXPECT_EQ(known.unknown_prepared_statement, 0x4cf73f7d53fb0056u);
  EXPECT_EQ(known.login, 0xd56b699830e77ba5u);
  EXPECT_EQ(known.malformed_query, 0xd4b19dbe58d566cau);
  EXPECT_EQ(known.empty, 0xd41d8cd98f00b204u);
  // The cached value and a fresh computation must agree.
  EXPECT_EQ(ErrorChecksum("malformed query"), known.malformed_query);
}

}  // namespace
}  // namespace nv::supervise
