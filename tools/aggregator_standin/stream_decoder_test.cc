#include "stream_decoder.h"

#include <gtest/gtest.h>

namespace nv::standin {
namespace {

using telemetry::Observation;

std::vector<uint8_t> Buffer(std::initializer_list<Observation> obs) {
  std::vector<Observation> v(obs);
  std::vector<uint8_t> buf(508);
  auto enc = telemetry::EncodeObservationsBinbuf(v, buf);
  buf.resize(enc.size);
  return buf;
}

TEST(StreamDecoderTest, BuffersSplitAnywhere) {
  std::vector<uint8_t> stream = Buffer({{1, "a.b", 1.5, 'g', 10}, {1, "c", 2, 'c', 10}});
  std::vector<uint8_t> second = Buffer({{2, "d", 1500, 't', 11}});
  stream.insert(stream.end(), second.begin(), second.end());
  // Every chunk size from single bytes to the whole stream at once.
  for (size_t chunk = 1; chunk <= stream.size(); chunk++) {
    SCOPED_TRACE(chunk);
    StreamDecoder dec;
    std::vector<DecodedObservation> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      size_t n = std::min(chunk, stream.size() - at);
      ASSERT_TRUE(dec.Feed(std::span(stream.data() + at, n), out).ok());
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(dec.pending(), 0u);
    EXPECT_EQ(FormatPoint(out[0]), "host=1 ts=10 a.b 1.5 g");
    EXPECT_EQ(FormatPoint(out[1]), "host=1 ts=10 c 2 c");
    EXPECT_EQ(FormatPoint(out[2]), "host=2 ts=11 d 1500 t");
  }
}

TEST(StreamDecoderTest, MalformedStream) {
  StreamDecoder dec;
  std::vector<DecodedObservation> out;
  std::vector<uint8_t> bad = {0, 3, 0, 0};
  EXPECT_FALSE(dec.Feed(bad, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(DecodeDatagramTest, BinaryAndText) {
  std::vector<DecodedObservation> out;
  ASSERT_TRUE(DecodeDatagram(Buffer({{7, "x", 3, 'g', 12}}), out).ok());
  std::string text = "5 a 1.5us t\nb 2 c\n";
  ASSERT_TRUE(DecodeDatagram(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out).ok());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(FormatPoint(out[0]), "host=7 ts=12 x 3 g");
  EXPECT_EQ(FormatPoint(out[1]), "host=5 ts=- a 1500 t");
  EXPECT_EQ(FormatPoint(out[2]), "host=0 ts=- b 2 c");
  std::string junk = "not a line\nc 1 g\n";
  out.clear();
  EXPECT_FALSE(DecodeDatagram(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), out).ok());
  EXPECT_EQ(out.size(), 1u);  // the good line is kept
}

}  // namespace
}  // namespace nv::standin
