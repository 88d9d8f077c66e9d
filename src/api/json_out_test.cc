/*
 * Pins the exact text that the JSON writer produces, since its output is compared with literal
 * strings. The float and string tests run tables of cases through FormatJsonFloat and
 * AppendJsonString, while the last test drives one JsonOut through a whole document to check
 * commas, nesting and value kinds together.
 */
#include "api/json_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nv::api {
namespace {

// The pairs 1e20/1e21 and 1e-6/1e-7 sit on either side of the switch to exponent form.
// 12345678901234567890.0 needs 17 digits to round-trip, and three zeros pad it to its full length.
TEST(JsonOutTest, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {100.0, "100"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.234e-10, "1.234e-10"},
      {12345678901234567890.0, "12345678901234567000"},
      {123456.7, "123456.7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonFloat(c.v), c.want);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // A fresh writer for each value, because JsonOut keeps just its first error and would report
    // NaN for the infinities too.
    JsonOut o;
    o.Float(bad);
    ASSERT_FALSE(o.error().ok());
    EXPECT_TRUE(o.error().message().starts_with("json: unsupported value: "));
  }
}

TEST(JsonOutTest, StringEscapes) {
  struct Case {
    // A std::string, so the last case can hold its NUL: the length 5 covers "nul", the NUL and
    // "x", where a plain literal would stop after "nul".
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // kept as UTF-8
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut sequence at the end
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonOutTest, StructureBase64AndAnyValues) {
  JsonOut o;
  o.BeginObject();
  o.Key("b"), o.Bytes("select 1");
  o.Key("b1"), o.Bytes("a");
  o.Key("b2"), o.Bytes("ab");
  o.Key("n"), o.UintAsString(18446744073709551615ull);
  o.Key("l"), o.BeginArray(), o.Int(-1), o.Bool(true), o.Null(), o.EndArray();
  o.Key("raw"), o.Raw(R"({"x":1})");
  o.Key("none"), o.Raw("");
  // The parsed keys z, a, m come out as a, m, z, and 2.50 as 2.5.
  o.Key("any"), o.Any(nlohmann::json::parse(R"({"z":1,"a":[2.50,"<"],"m":{}})"));
  o.EndObject();
  EXPECT_EQ(
      o.str(),
      R"({"b":"c2VsZWN0IDE=","b1":"YQ==","b2":"YWI=","n":"18446744073709551615",)"
      R"("l":[-1,true,null],"raw":{"x":1},"none":null,"any":{"a":[2.5,"\u003c"],"m":{},"z":1}})");
}

}  // namespace
}  // namespace nv::api
