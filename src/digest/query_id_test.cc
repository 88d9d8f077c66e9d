#include "digest/query_id.h"

#include <gtest/gtest.h>

namespace nv::digest {
namespace {

TEST(QueryIdTest, FirstEightBytesOfMd5BigEndian) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e, MD5("select ?") checked with md5sum.
  EXPECT_EQ(QueryId(""), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(QueryIdHex(QueryId("")), "d41d8cd98f00b204");
  EXPECT_EQ(QueryIdHex(QueryId("select ?")), "1fe1379fe2a31b8d");
  EXPECT_EQ(QueryIdHex(0x1), "0000000000000001");
}

}  // namespace
}  // namespace nv::digest
