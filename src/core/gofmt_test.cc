/*
 * Pins the exact text that Sprintf, Sprint and Sprintln produce, which follows the conventions of
 * Go's fmt package. Most tests build a table of formatted and expected texts and hand it to Check;
 * the formatting runs while the table is built, before the first comparison. Wrong, absent and
 * surplus arguments are part of the contract: they are reported inside the output text.
 */
#include "core/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/gofmt_json.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

// Filled by position: the formatted text first, the expected text second.
struct Case {
  std::string got, want;
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All rows are compared on the same line below, so the expected text is what identifies a
    // failing row. EXPECT_EQ goes on after a failure, so one bad row does not hide the others.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// An own type printing through its members.
struct Point {
  int x, y;
  // Serves %v and %s, while GoString serves %#v: a Point of 1 and 2 gives (1,2) for the first and
  // geo.Point{X:1, Y:2} for the second.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
  std::string GoString() const { return Sprintf("geo.Point{X:%d, Y:%d}", x, y); }
  // Static, so the name can be read without a Point at hand; a vector of them reports its kind as
  // []geo.Point.
  static std::string TypeName() { return "geo.Point"; }
};

// A broad sample of the verbs. Under %v a float changes to exponent form once its decimal exponent
// reaches 6: 123456.7 stays plain, while 1000000.0 becomes 1e+06. Durations keep the smaller units
// after a larger one, even when they are zero, so 90 minutes is 1h30m0s. %q keeps a valid
// non-ASCII character but writes an invalid byte as \xff, and %+q escapes everything outside
// ASCII.
TEST(Sprintf, Verbs) {
  std::vector<std::string> list = {"a", "b c"};
  // Written with b first, yet the expected text has a first: map output follows key order.
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}};
  Check({
      {Sprintf("%s=%d", "x", 42), "x=42"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", m), "map[a:2 b:1]"},
      {Sprintf("%#v", list), "[]string{\"a\", \"b c\"}"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "\x01\x7f\xff\u00e9"), "\"\\x01\\x7f\\xff\u00e9\""},
      {Sprintf("%+q", "\u00e9\U0001f600"), "\"\\u00e9\\U0001f600\""},
      {Sprintf("%016x", uint64_t{0x86a4fd498c70095e}), "86a4fd498c70095e"},
      {Sprintf("%016x", uint64_t{1}), "0000000000000001"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%T %T %T", 1, "s", 2.5), "int string float64"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 123456.7), "123456.7"},
      {Sprintf("%v", 1e-05), "1e-05"},
      {Sprintf("%v", -2.5e-07), "-2.5e-07"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%-5s|", "ab"), "ab   |"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 5500ms), "5.5s"},
      {Sprintf("%v", 90min), "1h30m0s"},
      {Sprintf("%v", 1500ns), "1.5\u00b5s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("100%%"), "100%"},
  });
}

// The sign counts towards the width and zeros go after it, so -42 under %05d is -0042. A precision
// sets the least number of digits: -7 under %8.3d becomes -007 and is then padded with spaces, and
// zero under %.0d prints nothing. Hexadecimal uses sign and magnitude, giving -ff for -255. A char
// is a plain integer, so %v of 'x' is 120, and an invalid code under %c becomes U+FFFD.
TEST(Sprintf, Integers) {
  Check({
      {Sprintf("%d %v", int64_t{-7}, uint64_t{18446744073709551615u}), "-7 18446744073709551615"},
      {Sprintf("%x %X %#x", -255, 255, 255), "-ff FF 0xff"},
      {Sprintf("%o %#o %b", 8, 8, 5), "10 010 101"},
      {Sprintf("%05d|%-5d|%+d|% d", -42, 42, 5, 5), "-0042|42   |+5| 5"},
      {Sprintf("%.3d|%8.3d|%.0d|", 7, -7, 0), "007|    -007||"},
      {Sprintf("%c%c", 65, 0x1F600), "A\U0001F600"},
      {Sprintf("%c", -1), "\uFFFD"},
      {Sprintf("%q %q %q", 65, '\n', '\''), "'A' '\\n' '\\''"},
      {Sprintf("%q %+q", 0x1F600, 0x1F600), "'\U0001F600' '\\U0001f600'"},
      {Sprintf("%U %#U", 0x1F600, 65), "U+1F600 U+0041 'A'"},
      {Sprintf("%#v %#v", 5, uint8_t{255}), "5 0xff"},
      {Sprintf("%v", 'x'), "120"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {Sprintf("%v %v %v", 1e21, 1048576.0, 123456789.0), "1e+21 1.048576e+06 1.23456789e+08"},
      {Sprintf("%v %v", -0.0, 0.5), "-0 0.5"},
      {Sprintf("%v %v %v", std::nan(""), inf, -inf), "NaN +Inf -Inf"},
      {Sprintf("%f %.1f %f", inf, std::nan(""), 1.0 / 3), "+Inf NaN 0.333333"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%6.2f|%-8.3f|%05.1f", 3.14159, 3.14159, -2.5), "  3.14|3.142   |-02.5"},
      {Sprintf("%e %E", 123456.789, 123456.789), "1.234568e+05 1.234568E+05"},
      {Sprintf("%g %G %.3g %.3g", 1e-7, 1e-7, 1234.5678, 100.0), "1e-07 1E-07 1.23e+03 100"},
      {Sprintf("%x %X %x", 1.5, 1.5, 1.0), "0x1.8p+00 0X1.8P+00 0x1p+00"},
      {Sprintf("%+.1f %+v", 2.0, 1.5), "+2.0 +1.5"},
      {Sprintf("%#v", 1.0), "1"},
  });
  // Precisions past any fixed buffer: every digit is there, nothing is cut or invented.
  const std::string many = Sprintf("%.600f", 1e308);
  // 1e308 has 309 digits before the point, then come the point and 600 decimals: 910 characters.
  EXPECT_EQ(many.size(), 309u + 1 + 600);
  // A double this large is a whole number, so its decimals are all zeros.
  EXPECT_EQ(many.substr(309), "." + std::string(600, '0'));
  EXPECT_EQ(Sprintf("%.700e", 1.0), "1." + std::string(700, '0') + "e+00");
  // %G drops trailing zeros, so even a precision of 700 leaves 0.5.
  EXPECT_EQ(Sprintf("%.700G", 0.5), "0.5");
  EXPECT_EQ(Sprintf("%.300x", 1.0), "0x1." + std::string(300, '0') + "p+00");
}

TEST(Sprintf, TextsWidthAndPrecisionCountCharacters) {
  Check({
      {Sprintf("%5s|%-4s|", "\u00e9", "\u00e9"), "    \u00e9|\u00e9   |"},
      {Sprintf("%.2s|%.1q", "h\u00e9llo", "h\u00e9llo"), "h\u00e9|\"h\""},
      {Sprintf("  -%-27s %q\n", "api-token", "x"), "  -api-token                   \"x\"\n"},
      {Sprintf("%x|% x|%#x|%X", "hi!", "hi!", "hi", "hi"), "686921|68 69 21|0x6869|6869"},
      {Sprintf("%q", "it's"), "\"it's\""},
      {Sprintf("%+q", "tab\there"), "\"tab\\there\""},
      {Sprintf("%s|%q", std::vector<uint8_t>{'o', 'k'}, std::vector<uint8_t>{'o', 'k'}),
       "ok|\"ok\""},
  });
}

// Width and verb apply to the elements, not to the whole list, so a mismatch such as %s on
// integers is reported once per element. A byte vector is named []byte by %#v on its own, but
// []uint8 inside another list.
TEST(Sprintf, ListsAndMapsApplyTheVerbToEachElement) {
  std::vector<int> ints = {1, 2};
  std::vector<std::string> texts = {"ab", "c"};
  // Numeric order is -1, 9, 10, whereas sorting the keys as text would put 10 before 9.
  std::map<int, std::string> by_int = {{10, "a"}, {9, "b"}, {-1, "c"}};
  std::map<std::string, std::string> creds = {{"user", "u"}, {"pass", "****"}};
  std::vector<std::vector<uint8_t>> args = {{'a', 'b'}, {}};
  Check({
      {Sprintf("%3v|%d|%x", ints, ints, ints), "[  1   2]|[1 2]|[1 2]"},
      {Sprintf("%s|%q|%x", texts, texts, texts), "[ab c]|[\"ab\" \"c\"]|[6162 63]"},
      {Sprintf("%s", ints), "[%!s(int=1) %!s(int=2)]"},
      {Sprintf("%v", by_int), "map[-1:c 9:b 10:a]"},
      {Sprintf("%#v", creds), "map[string]string{\"pass\":\"****\", \"user\":\"u\"}"},
      {Sprintf("%q", creds), "map[\"pass\":\"****\" \"user\":\"u\"]"},
      {Sprintf("%#v", args), "[][]uint8{[]uint8{0x61, 0x62}, []uint8{}}"},
      {Sprintf("%v", args), "[[97 98] []]"},
      {Sprintf("%#v", std::vector<uint8_t>{1, 0xff}), "[]byte{0x1, 0xff}"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
  });
}

// An absent value prints as <nil> under %v and %T, but other verbs report a mismatch, such as
// %!s(<nil>). A duration is text under %s and a nanosecond count under %d, so 1500ms gives
// 1500000000.
TEST(Sprintf, KindsAbsentValuesErrorsAndOwnTypes) {
  std::optional<int> none, three = 3;
  Point p{1, 2};
  Check({
      {Sprintf("%T|%T|%T", std::vector<std::vector<uint8_t>>{},
               std::map<std::string, std::vector<std::string>>{}, Error("x")),
       "[][]uint8|map[string][]string|*errors.errorString"},
      {Sprintf("%T %T %T %T %T", nullptr, 1500ms, int64_t{1}, uint64_t{1}, true),
       "<nil> time.Duration int64 uint64 bool"},
      {Sprintf("%v|%d|%s|%T", none, three, none, none), "<nil>|3|%!s(<nil>)|<nil>"},
      {Sprintf("%s|%d", Error(), nullptr), "%!s(<nil>)|%!d(<nil>)"},
      {Sprintf("%s|%q|%d", Error("boom"), Error("boom"), Error("boom")),
       "boom|\"boom\"|%!d(*errors.errorString=&{boom})"},
      {Sprintf("%#v", Error("boom")), "&errors.errorString{s:\"boom\"}"},
      {Sprintf("%s|%d|%t", 1500ms, 1500ms, 1500ms),
       "1.5s|1500000000|%!t(time.Duration=1500000000)"},
      {Sprintf("%v %v %v %v", -1500ms, 2h, 1ns, 61s), "-1.5s 2h0m0s 1ns 1m1s"},
      {Sprintf("%v|%s|%#v|%T", p, p, p, p), "(1,2)|(1,2)|geo.Point{X:1, Y:2}|geo.Point"},
      {Sprintf("%v|%T", std::vector<Point>{p}, std::vector<Point>{p}), "[(1,2)]|[]geo.Point"},
      {Sprintf("%v", FmtArg::Typed("net.IP", "127.0.0.1")), "127.0.0.1"},
      {Sprintf("%T", FmtArg::Typed("net.IP", "127.0.0.1")), "net.IP"},
  });
}

// A mismatch shows the verb with the argument's type and value, and surplus arguments are listed
// at the end. A star takes its width from the arguments, and a negative one aligns left. An
// unusable width or precision is reported and consumed, after which the value still prints.
TEST(Sprintf, MismatchedArgumentsAndBadFormats) {
  Check({
      {Sprintf("%s %f %t", true, 1, "x"), "%!s(bool=true) %!f(int=1) %!t(string=x)"},
      {Sprintf("%d", 2.5), "%!d(float64=2.5)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%!"), "%!!(MISSING)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("a", nullptr), "a%!(EXTRA <nil>)"},
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
  });
}

TEST(Sprintf, JsonValues) {
  // 1048576 is written as an integer but must print as 1.048576e+06, because JsonFmtArg converts
  // numbers to double. The members come out sorted by name, not in the order written.
  auto doc = nlohmann::json::parse(R"({"a": [1, "x", true, null], "n": 1048576, "h": 0.5})");
  Check({
      {Sprintf("%v", JsonFmtArg(doc)), "map[a:[1 x true <nil>] h:0.5 n:1.048576e+06]"},
      {Sprintf("%#v", JsonFmtArg(doc["a"])), "[]interface {}{1, \"x\", true, interface {}(nil)}"},
      {Sprintf("%T %T %T %T %T %T", JsonFmtArg(doc), JsonFmtArg(doc["a"]), JsonFmtArg(doc["a"][0]),
               JsonFmtArg(doc["a"][1]), JsonFmtArg(doc["a"][2]), JsonFmtArg(doc["a"][3])),
       "object array number string boolean null"},
      {JsonTypeName(doc["h"]), "number"},
      {Sprintf("getRawCmdline: invalid component type %T", JsonFmtArg(nlohmann::json(5))),
       "getRawCmdline: invalid component type number"},
  });
}

// Sprint puts a space only where neither neighbour is a string, here between 1 and 2. Sprintln
// separates all operands, and its result has no line feed at the end.
TEST(Sprint, SpacesOnlyBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b");
}

}  // namespace
}  // namespace nv
