/*
 * Checks the length, alphabet and distinctness of random identifiers.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace nv::uuid {
namespace {

TEST(Uuid, RandIsLowerCaseHexOfTheGivenLength) {
  struct Case {
    size_t length, chars;
  };
  for (const Case& c : {Case{4, 8}, Case{16, 32}, Case{0, 0}, Case{64, 128}}) {
    SCOPED_TRACE(c.length);
    // Length 16 goes through the default argument, so the default itself is tested.
    std::string s = c.length == 16 ? Rand() : Rand(c.length);
    EXPECT_EQ(s.size(), c.chars);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  // A set drops duplicates, so fewer than 100 entries would mean that two of the 100 identifiers
  // were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 100u) << "random identifiers repeat";
}

}  // namespace
}  // namespace nv::uuid
