/*
 * Feeds hand-built gob streams to SampleDecoder and checks the records and the exact error text
 * that ends them. DecodeAll drives the first two tests by calling Next until it fails, so even a
 * well-formed stream is expected to finish with "EOF". The last test calls Next itself, because it
 * compares allocation counts between batches of records from one decoder.
 */
#include "vitess/sniffer/gob_decoder.h"

#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/memory.h"
#include "vitess/sniffer/gob_testing.h"

namespace nv::vitess::sniffer {
namespace {

using namespace gob_testing;

// Returns the error that stopped the decoding and keeps the records before it if out is given. A
// new QuerySample per round lets it be moved away.
Error DecodeAll(const std::string& stream, std::vector<api::QuerySample>* out = nullptr,
                GobLimits limits = {}) {
  MemorySource src(stream);
  SampleDecoder dec(src, limits);
  for (;;) {
    api::QuerySample s;
    Error err = dec.Next(s);
    if (!err.ok()) return err;
    if (out) out->push_back(std::move(s));
  }
}

TEST(GobDecoder, DocumentedExampleAndFieldsByName) {
  // The Point{22, 33} example of the format's documentation: no field is known, the record
  // decodes empty, then the stream ends.
  const unsigned char point[] = {0x1f, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 0x50, 0x6f, 0x69,
                                 0x6e, 0x74, 0x01, 0xff, 0x82, 0x00, 0x01, 0x02, 0x01, 0x01,
                                 0x58, 0x01, 0x04, 0x00, 0x01, 0x01, 0x59, 0x01, 0x04, 0x00,
                                 0x00, 0x00, 0x07, 0xff, 0x82, 0x01, 0x2c, 0x01, 0x42, 0x00};
  // The first message has 0x1f, 31 bytes. Its ff 81 is the number 129, read as the signed id -65,
  // so it defines type 65. The second has 7 bytes and starts with ff 82, that is 130 or the id 65
  // itself, so it is a value.
  std::vector<api::QuerySample> got;
  EXPECT_EQ(
      DecodeAll(std::string(reinterpret_cast<const char*>(point), sizeof point), &got).message(),
      "EOF");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, 0u);

  // Fields in another order, with unknown ones between, are matched by name; a second
  // record reuses the definition.
  std::string stream = StructDef(65, "S",
                                 {{"Extra", kInt},
                                  {"Ts", kInt},
                                  {"Junk", kInterface},
                                  {"Latency", kFloat},
                                  {"Query", kUint},
                                  {"Truncated", kBool},
                                  {"User", kBytes}});
  // 17.0 is FE 31 40 on the wire.
  stream += Msg(I(65) + U(1) + I(-5) + U(1) + I(1700000000) + U(1) + U(0) + U(1) + "\xfe\x31\x40" +
                U(1) + U(0xffffffffffffffff) + U(1) + U(1) + U(1) + S("bob") + U(0));
  // A first delta of 5 leads from -1 to field 4, which is Query; the fields passed over are simply
  // absent.
  stream += Msg(I(65) + U(5) + U(42) + U(0));
  got.clear();
  EXPECT_EQ(DecodeAll(stream, &got).message(), "EOF");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ts, 1700000000u);
  EXPECT_EQ(got[0].latency, 17.0);
  EXPECT_EQ(got[0].query, 0xffffffffffffffffu);
  EXPECT_TRUE(got[0].truncated);
  EXPECT_EQ(got[0].user, "bob");
  EXPECT_EQ(got[1].query, 42u);
  EXPECT_EQ(got[1].user, "");  // each record starts afresh
}

TEST(GobDecoder, MalformedStreamsEndWithTheirError) {
  // Field 1 refers to type 66, which is not defined here. Its name is unknown to the decoder, so
  // that matters only in cases that send a value for it, and those append a definition of 66.
  const std::string rec = StructDef(65, "S", {{"Ts", kInt}, {"Rules", 66}, {"Text", kString}});
  // Some numbers behind the cases: f7 is -9, one byte more than a count may have; fa announces six
  // bytes, and 01 with five zeros is 2 to the power 40. In the self-nesting case each of the 40
  // ones is a list holding one list, so the depth limit of 32 is hit before they run out.
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
    // Lowered in a few cases so that a short stream reaches the limit. With max_type_bytes at
    // rec.size(), rec alone fits, since its length prefix is not counted, and the next definition
    // goes over.
    GobLimits limits = {};
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"end inside the count", "\xfe\x01", "unexpected EOF"},
      {"end inside a message", "\x05\x02", "unexpected EOF"},
      {"definitions and no value", rec, "unexpected EOF"},
      {"count of nine bytes", "\xf7", "gob: encoded unsigned integer out of range"},
      {"empty message", std::string(1, '\0'), "gob: empty message"},
      {"message over the limit", std::string("\xfa\x01\x00\x00\x00\x00\x00", 7),
       "gob: message of 1099511627776 bytes exceeds the limit of 1048576"},
      {"reserved type id", Msg(I(-5) + U(0)), "gob: duplicate type received"},
      {"type defined twice", rec + rec, "gob: duplicate type received"},
      {"unknown value type", Msg(I(70) + U(0)), "gob: unknown type id 70"},
      {"value that is not a record", Msg(I(kInt) + U(0) + I(3)),
       "gob: record type 2 is not a struct"},
      {"field number past the last", rec + Msg(I(65) + U(4) + U(0)),
       "gob: field number out of range"},
      {"string longer than the message", rec + Msg(I(65) + U(3) + U(100) + "abc"),
       "gob: length 100 exceeds the message"},
      {"Ts out of range", rec + Msg(I(65) + U(1) + I(int64_t{1} << 33) + U(0)),
       "gob: value for \"Ts\" out of range"},
      {"negative Ts", rec + Msg(I(65) + U(1) + I(-1) + U(0)), "gob: value for \"Ts\" out of range"},
      {"known name of another type", StructDef(65, "S", {{"Ts", kString}}) + Msg(I(65) + U(0)),
       "gob: field S.Ts of type string cannot be read"},
      {"unknown field of an undefined type",
       StructDef(65, "S", {{"X", 90}}) + Msg(I(65) + U(1) + U(0) + U(0)),
       "gob: unknown type id 90"},
      {"non-nil interface",
       StructDef(65, "S", {{"X", kInterface}}) + Msg(I(65) + U(1) + S("main.T") + U(0)),
       "gob: interface values are not supported"},
      {"slice count beyond the message", rec + SliceDef(66, kInt) + Msg(I(65) + U(2) + U(200)),
       "gob: length 200 exceeds the message"},
      {"self-nesting past the depth limit",
       SliceDef(66, 66) + StructDef(65, "S", {{"Rules", 66}}) +
           Msg(I(65) + U(1) + std::string(40, '\x01') + std::string(1, '\0') + U(0)),
       "gob: nesting deeper than 32"},
      {"too many types", rec + SliceDef(66, kInt) + SliceDef(67, kInt), "gob: more than 2 types",
       GobLimits{.max_types = 2}},
      {"type definitions too large", rec + SliceDef(66, kInt),
       "gob: type definitions exceed " + std::to_string(rec.size()) + " bytes",
       GobLimits{.max_type_bytes = rec.size()}},
      {"decoded list over the limit",
       SliceDef(66, kString) + StructDef(65, "S", {{"FailedRules", 66}}) +
           Msg(I(65) + U(1) + U(3) + S("a") + S("b") + S("c") + U(0)),
       "gob: list of 3 elements exceeds the limit", GobLimits{.max_elements = 2}},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, as the loop shares one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAll(c.stream, nullptr, c.limits).message(), c.want);
  }
}

TEST(GobDecoder, RecordsCostOnlyThemselves) {
  if (!test_memory::kMeasuresMemory) GTEST_SKIP() << "allocations are not counted here";
  // A record with a long text, a list of rules and a map; 1110 of them in one stream.
  std::string stream =
      SliceDef(66, 67) + StructDef(67, "R", {{"ID", kString}}) +
      Msg(I(-68) + U(4) + U(1) + U(1) + S("m") + U(1) + I(68) + U(0) + U(1) + I(kString) + U(1) +
          I(kBytes) + U(0) + U(0)) +
      StructDef(65, "S", {{"Text", kBytes}, {"FailedRules", 66}, {"Internal", 68}});
  // The long texts exceed what a std::string usually holds inside itself, so they need heap memory
  // and show up in the count.
  const std::string value =
      Msg(I(65) + U(1) + S(std::string(300, 'q')) + U(1) + U(2) + U(1) + S(std::string(40, 'r')) +
          U(0) + U(0) + U(1) + U(1) + S("key") + S(std::string(50, 'v')) + U(0));
  // Exactly the 10, 100 and 1000 records decoded below, so no call reaches the end of the stream.
  for (int i = 0; i < 1110; i++) stream += value;
  MemorySource src(stream);
  SampleDecoder dec(src);
  api::QuerySample s;
  // A failed ASSERT_TRUE leaves only this lambda, not the test.
  auto decode = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_TRUE(dec.Next(s).ok());
  };
  // Warms up first: these calls read the type definitions, build the plans and grow msg_ to the
  // record size. Such one-time allocations would otherwise spoil the comparison of the two later
  // batches.
  decode(10);
  uint64_t a = test_memory::Allocations();
  decode(100);
  uint64_t b = test_memory::Allocations();
  // Ten times the previous batch, so memory that grew with the number of records would break the
  // exact ratio checked below.
  decode(1000);
  uint64_t c = test_memory::Allocations();
  EXPECT_EQ(s.text, std::string(300, 'q'));
  ASSERT_EQ(s.failed_rules.size(), 2u);
  EXPECT_EQ(s.internal.at("key"), std::string(50, 'v'));
  // The text, the rule list and its two ids, the map node with its key and value: nothing
  // else, and the same for every record.
  EXPECT_EQ(c - b, 10 * (b - a));
  // The ratio alone would accept a constant waste per record, so this also caps the cost at seven
  // allocations for each of the 100.
  EXPECT_LE(b - a, 100u * 7);
}

}  // namespace
}  // namespace nv::vitess::sniffer
