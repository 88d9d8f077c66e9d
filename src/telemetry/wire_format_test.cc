/*
 * Pins down the two encodings of an observation, the binary frame and the text line, by exact
 * expected output. The binary tests go through Encode, which hands the encoder a buffer as large
 * as the limit and cuts it to what was written, so limit and returned size are checked together.
 * Decoding is tested on the encoder's own output, then on copies of it that were cut short or
 * patched. The text tests parse each line back.
 */
#include "telemetry/wire_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/panic.h"

namespace nv::telemetry {
namespace {

// Returns just the bytes written. count receives how many leading observations they hold, which
// may be fewer than were passed.
std::vector<uint8_t> Encode(std::span<const Observation> obs, size_t limit, size_t* count) {
  std::vector<uint8_t> buf(limit);
  BinbufEncoding enc = EncodeObservationsBinbuf(obs, buf);
  *count = enc.count;
  buf.resize(enc.size);
  return buf;
}

TEST(BinbufTest, ExactBytes) {
  Observation obs[] = {
      {0x0102030405060708, "ab", 1.5, kTypeGauge, 0x11223344},
      {99, "c", -2, kTypeCount, 7},  // host and time stamp come from the first observation
  };
  size_t count = 0;
  std::vector<uint8_t> got = Encode(obs, 508, &count);
  // The length covers the whole frame, itself included: 16 header bytes, 12 for the first
  // observation and 11 for the second make 39. An observation costs 10 bytes plus its name.
  std::vector<uint8_t> want = {
      0x00, 0x27, 0x00, 0x02,                          // length 39, 2 observations
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
      0x11, 0x22, 0x33, 0x44,                          // time stamp
      0x3f, 0xf8, 0,    0,    0,    0,    0,    0,    'g', 2, 'a', 'b',  // 1.5
      0xc0, 0x00, 0,    0,    0,    0,    0,    0,    'c', 1, 'c',       // -2
  };
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(got, want);
}

TEST(BinbufTest, SizeLimits) {
  std::string name20(20, 'n');
  std::vector<Observation> obs(40, Observation{1, name20, 1, kTypeGauge, 2});
  size_t count = 0;
  // 16 + 16 * 30 = 496 bytes; a 17th would make 526.
  EXPECT_EQ(Encode(obs, 508, &count).size(), 496u);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(Encode(obs, 496, &count).size(), 496u);
  EXPECT_EQ(count, 16u);
  // One byte short of 16 observations. Only whole ones are written, so 15 remain.
  Encode(obs, 495, &count);
  EXPECT_EQ(count, 15u);
  // Not even the first observation fits.
  EXPECT_TRUE(Encode(obs, 45, &count).empty());
  EXPECT_EQ(count, 0u);
  // No observations means no bytes at all, not a bare 16-byte header.
  EXPECT_TRUE(Encode({}, 508, &count).empty());
}

TEST(BinbufTest, NameTooLongForOneByteStopsTheBuffer) {
  // The name length is stored in one byte, so 255 is the longest possible. The limit of 7735
  // leaves ample room, so the name alone stops the encoder.
  std::string ok(255, 'a'), too_long(256, 'b');
  Observation obs[] = {{1, ok, 1, kTypeGauge, 2}, {1, too_long, 2, kTypeGauge, 2}};
  size_t count = 0;
  std::vector<uint8_t> buf = Encode(obs, 7735, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buf.size(), 16u + 10 + 255);
  EXPECT_TRUE(Encode(std::span<const Observation>(obs).subspan(1), 7735, &count).empty());
}

TEST(BinbufTest, DecodeRoundTripAndMalformed) {
  Observation obs[] = {{42, "x.y", 3.25, kTypeTime, 1700000000}, {42, "z", 0, kTypeTotal, 0}};
  size_t count = 0;
  std::vector<uint8_t> buf = Encode(obs, 508, &count);
  auto decoded = DecodeBinbuf(buf);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].name, "x.y");
  EXPECT_EQ((*decoded)[0].value, 3.25);
  EXPECT_EQ((*decoded)[0].type, kTypeTime);
  EXPECT_EQ((*decoded)[1].host, 42u);
  // It went in as 0; the frame carries one time stamp, that of the first observation.
  EXPECT_EQ((*decoded)[1].timestamp, 1700000000u);
  EXPECT_EQ(BinbufFrameLength(buf), buf.size());

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short", std::vector<uint8_t>(buf.begin(), buf.begin() + 10)},
      {"truncated", std::vector<uint8_t>(buf.begin(), buf.end() - 1)},
      {"count too high",
       [&] {
         auto b = buf;
         // The low byte of the count. A third observation would start where the data ends.
         b[3] = 3;
         return b;
       }()},
      {"name past end",
       [&] {
         auto b = buf;
         // The first observation's name length, after 8 value bytes and the type; 200 runs past
         // the 40-byte frame.
         b[16 + 9] = 200;
         return b;
       }()},
      {"bytes left over",
       [&] {
         auto b = buf;
         b[3] = 1;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeBinbuf(c.bytes).has_value());
  }
}

TEST(TextLineTest, Lines) {
  // Host 0 is left out of the line, and 1500 becomes 1.5us, so time values count nanoseconds. The
  // time stamp is not written and hence not compared.
  struct Case {
    Observation obs;
    std::string want;
  } cases[] = {
      {{0, "host.status.x", 1500, kTypeTime, 9}, "host.status.x 1.5us t"},
      {{17, "a.b", 42, kTypeCount, 9}, "17 a.b 42 c"},
      {{18446744073709551615ull, "a", 0.1, kTypeGauge, 9}, "18446744073709551615 a 0.1 g"},
      {{0, "d", -3.5, kTypeTotal, 9}, "d -3.5 d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string line;
    AppendTextLine(c.obs, line);
    EXPECT_EQ(line, c.want);
    auto parsed = ParseTextLine(line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.obs.host);
    EXPECT_EQ(parsed->name, c.obs.name);
    EXPECT_DOUBLE_EQ(parsed->value, c.obs.value);
    EXPECT_EQ(parsed->type, c.obs.type);
  }
}

TEST(TextLineTest, UnknownTypePanics) {
  std::string line;
  try {
    AppendTextLine({0, "a", 1, 'x', 0}, line);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unimplemented type x");
  }
}

TEST(TextLineTest, PlainFloat) {
  // The output has no exponent and only the digits needed to identify the double:
  // 12345678901234567890 gets zeros after its 17th digit.
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1.25e-10, "0.000000000125"},
      {1e21, "1000000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {123456.789, "123456.789"},
      {-2.5e6, "-2500000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendPlainFloat(c.v, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TextLineTest, ParseRejectsMalformed) {
  // Here "a 15 t" lacks the unit of a time value, and the host in "x a 1 g" is not a number.
  for (const char* line : {"", "a", "a 1", "a 1 gg", "a x g", "a 15 t", "x a 1 g", " 1 g"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseTextLine(line).has_value());
  }
}

}  // namespace
}  // namespace nv::telemetry
