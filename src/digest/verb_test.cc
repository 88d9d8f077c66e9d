/*
 * Table test of GetVerb covering skipped prefixes, digests without a verb and the bytes that end
 * or void a word.
 */
#include "digest/verb.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::digest {
namespace {

TEST(VerbTest, GetVerb) {
  struct Case {
    // An underscore may continue a verb but not start one, so "insert_x" counts and "_foo" does
    // not.
    std::string digest, want;
  } cases[] = {
      {"select a from t", "select"},
      {"(select a) union (select b)", "select"},
      {"/*!? set names utf? */", ""},
      {"/*!? set names utf? */ select ?", "select"},
      {"", ""},
      {"/*!? set", ""},  // unterminated version comment
      {"  insert_x into", "insert_x"},
      {"_foo", ""},
      {"?", ""},
      {"show\xc3 x", ""},  // a byte above 126 right after the word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(GetVerb(c.digest), c.want);
  }
}

}  // namespace
}  // namespace nv::digest
