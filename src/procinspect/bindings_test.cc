/*
 * Checks how lists of bind addresses are parsed, compared, matched and normalised, by comparing
 * results with expected text forms. The parse tables render the optional result with String, so a
 * refused input shows up as an empty text. Comparison and coverage go through the functions that
 * take optionals, which lets std::nullopt stand beside real values. The test with name lookup
 * depends on the resolver of the machine it runs on; the others use literal addresses.
 */
#include "procinspect/bindings.h"

#include <gtest/gtest.h>

namespace nv::procinspect {
namespace {

TEST(ParseBindings, TextForms) {
  struct Case {
    const char* text;
    const char* want;  // String() of the result; "" for none
  } cases[] = {
      {"web@(10.0.0.5:80)", "web@(10.0.0.5:80)"},
      {"10.0.0.5:80", "10.0.0.5:80"},
      {"127.0.0.1:15000,0:15001,[::1]:15002", "127.0.0.1:15000,[::]:15001,[::1]:15002"},
      {"HN=0123456789ab@([0:0::1]:80,::ffff:10.1.2.3:81)",
       "HN=0123456789ab@([::1]:80,10.1.2.3:81)"},
      {"web@(10.0.0.5:80", ""},     // no closing parenthesis
      {"@(10.0.0.5:80)", ""},       // empty namespace
      {"a@(b@(10.0.0.5:80))", ""},  // two "@("
      {"web@10.0.0.5:80", ""},      // "@" without "("
      {"web@()", ""},               // no address
      {"web@(10.0.0.5:80,)", ""},   // an empty address fails the whole list
      {"", ""},
      {"localhost:80", ""},  // a name needs resolution
      {"10.0.0.5:65536", ""},
      {"10.0.0.5:80, 10.0.0.6:80", ""},  // no trimming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(String(ParseBindings(c.text, false)), c.want);
  }
}

TEST(ParseBindings, ResolvesNamesAndSortsTheWholeList) {
  auto b = ParseBindings("ns@(localhost:80,10.0.0.9:1,127.0.0.1:79)", true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->namespace_, "ns");
  // At least three, not exactly three: localhost may resolve to ::1 as well as 127.0.0.1.
  ASSERT_GE(b->bind.size(), 3u);
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end()));
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "127.0.0.1:80"), b->bind.end())
      << b->String();
  // The order is that of strings, not of numbers: "10." sorts before "127" because '0' is less
  // than '2', and a bracketed IPv6 address sorts after both because '[' follows the digits. The
  // first entry is therefore the same whether or not localhost also gives ::1.
  EXPECT_EQ(b->bind.front(), "10.0.0.9:1");

  EXPECT_FALSE(ParseBindings("ns@(no-such-host.invalid:80)", true).has_value());
}

TEST(Bindings, EqualComparesTextForms) {
  auto a = ParseBindings("web@(10.0.0.5:80)", false);
  // Port 0080 is normalised to 80 during parsing, so the two text forms agree.
  EXPECT_TRUE(Equal(a, ParseBindings("web@(10.0.0.5:0080)", false)));
  EXPECT_FALSE(Equal(a, ParseBindings("10.0.0.5:80", false)));
  EXPECT_FALSE(Equal(a, std::nullopt));
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
}

TEST(Bindings, ContainsChecksNamespaceAndEveryAddress) {
  const char* x = "10.0.0.1:1";
  const char* y = "10.0.0.2:2";
  const char* z = "10.0.0.3:3";
  const char* w = "10.0.0.4:4";
  // Takes the namespace first, the reverse of the field order in Bindings, and skips parsing, so
  // the lists reach Contains exactly as written.
  auto make = [](std::string ns, std::vector<std::string> bind) {
    return std::optional<Bindings>(Bindings{std::move(bind), std::move(ns)});
  };
  struct Case {
    const char* name;
    std::optional<Bindings> a, b;
    bool want;
  } cases[] = {
      {"both none", std::nullopt, std::nullopt, true},
      {"a none", std::nullopt, make("n", {x}), false},
      {"b none", make("n", {x}), std::nullopt, false},
      {"subset", make("n", {x, y, z}), make("n", {y}), true},
      {"not a member", make("n", {x, y, z}), make("n", {w}), false},
      {"a shorter", make("n", {y}), make("n", {x, y}), false},
      {"same list", make("n", {x, y}), make("n", {x, y}), true},
      {"same set, other order", make("n", {x, y}), make("n", {y, x}), true},
      {"same size, other address", make("n", {x, y}), make("n", {x, w}), false},
      {"other namespace", make("n", {x, y}), make("m", {x}), false},
      {"host namespace against named", make("", {x, y}), make("n", {x}), false},
      {"host namespaces", make("", {x, y}), make("", {x}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contains(c.a, c.b), c.want);
  }
}

TEST(NormaliseBindings, DropsWhatDoesNotNormalise) {
  // The unusable text in the middle is dropped without failing the list, unlike in ParseBindings,
  // and the remaining two keep their order.
  auto b = NormaliseBindings({"127.0.0.1:80", "junk", "[::]:81"}, "HN=0123456789ab");
  EXPECT_EQ(String(b), "HN=0123456789ab@(127.0.0.1:80,[::]:81)");
  EXPECT_FALSE(NormaliseBindings({"junk"}, "HN=0123456789ab").has_value());
  EXPECT_FALSE(NormaliseBindings({}, "HN=0123456789ab").has_value());
}

}  // namespace
}  // namespace nv::procinspect
