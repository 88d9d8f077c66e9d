/*
 * Tests the query-log decoder from the bottom up: first the field conversions, then the tables
 * that name actions and layouts, then whole lines run through a LineDecoder. The conversion tests
 * list input texts with the value or refusal expected. The line tests build a line, replace single
 * fields by position and read the returned event together with the captured log messages. They pin
 * the time zone first, because end times are read as local time. Decoders are often reused within
 * a test, since the event, the cached hours and the record of warnings already given live in the
 * decoder.
 */
#include "vitess/querylog/decode.h"

#include <gtest/gtest.h>

#include "digest/digester.h"
#include "digest/query_id.h"
#include "vitess/querylog/test_lines.h"

namespace nv::vitess::querylog {
namespace {

using testing::Line;
using testing::Messages;

// timegm reads the broken-down time as UTC whatever zone is set, so expected values do not shift
// with the zone under test. The nanoseconds are added afterwards and always move forward, also
// before 1970: 1969-12-31 23:59:59 is -1 s, and with 500'000'000 it becomes -0.5 s.
Time Utc(int y, int mo, int d, int h, int mi, int s, int64_t nanos = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Time(std::chrono::seconds(timegm(&tm))) + Duration(nanos);
}

TEST(TrimQuotesAndSpaces, Forms) {
  struct Case {
    std::string in;
    char quote;
    std::string want;
  };
  // A closing quote is removed only after an opening one was, so abc" keeps its quote while "abc
  // loses it. In the last case the line feed ends the text, so neither the space nor the quote
  // before it counts as being at the end, and x" stays with its space and line feed.
  const Case cases[] = {
      {"", '"', ""},
      {" \t ", '"', ""},
      {"\"\"", '"', ""},
      {"\"", '"', ""},
      {"  \"  ", '"', ""},
      {"\" abc \"", '"', "abc"},
      {"\tabc ", '"', "abc"},
      {"\"abc", '"', "abc"},
      {"abc\"", '"', "abc\""},
      {"'app'", '\'', "app"},
      {"'app'", '"', "'app'"},
      {"\"a \\\"b\\\" c\"", '"', "a \\\"b\\\" c"},  // escapes stay
      {"\"\"\n", '"', "\"\n"},                      // a line feed is not trimmed
      {"\"x\" \n", '"', "x\" \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimQuotesAndSpaces(c.in, c.quote), c.want);
  }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fbob \n"), "bob");
  // U+00A0 stands in front and U+3000 behind. The literals are split because a hexadecimal escape
  // takes every hex digit that follows: \xA0 written directly before bob would swallow the first
  // b.
  EXPECT_EQ(TrimSpace("\xC2\xA0"
                      "bob"
                      "\xE3\x80\x80"),
            "bob");
  // U+2003 followed by U+0085: a text made only of white space becomes empty.
  EXPECT_EQ(TrimSpace("\xE2\x80\x83\xC2\x85"), "");
  // A0 here is a continuation byte with no lead byte, and C2 is a lead byte with nothing after it.
  // Trimming must recognise whole characters, not single bytes, or it would cut into such text.
  EXPECT_EQ(TrimSpace("\xA0"
                      "bob\xC2"),
            "\xA0"
            "bob\xC2");  // broken UTF-8 is not space
}

TEST(ParseSeconds, Forms) {
  struct Case {
    std::string in;
    std::optional<int64_t> want_ns;
  };
  // The limits come from 64-bit nanoseconds, which end near 9.22e18: 9000000000 s is 9.0e18 and
  // fits, 9300000000 s is 9.3e18 and does not. The value 123456789.123456789 must come out
  // exactly, although a double of that size is only accurate to about 15 ns. 0x1p-2 is 1 times 2
  // to the power -2, a quarter of a second.
  const Case cases[] = {
      {"0.001234", 1'234'000},
      {"0.000000", 0},
      {"1", 1'000'000'000},
      {"1.", 1'000'000'000},
      {".5", 500'000'000},
      {"0.999999999", 999'999'999},
      {"123456789.123456789", 123'456'789'123'456'789},
      {"1.0000000019", 1'000'000'001},  // beyond nanoseconds: cut
      {"1e-3", 1'000'000},
      {"+2.5", 2'500'000'000},
      {"-0.5", -500'000'000},
      {"0x1p-2", 250'000'000},
      {"9000000000", 9'000'000'000'000'000'000},
      {"", std::nullopt},
      {".", std::nullopt},
      {"abc", std::nullopt},
      {"1.5s", std::nullopt},
      {" 1", std::nullopt},
      {"--1", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"1e300", std::nullopt},  // beyond the duration type
      {"1e400", std::nullopt},
      {"9300000000", std::nullopt},
      {"0x1.8", std::nullopt},  // hexadecimal needs its exponent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSeconds(c.in);
    // This has to stop the test on a mismatch, because the branch below dereferences want_ns as
    // soon as got holds a value.
    ASSERT_EQ(got.has_value(), c.want_ns.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want_ns);
    }
  }
}

// 4294967295 is 2^32 - 1 and the next number is refused rather than wrapped. Leading zeros are
// accepted; signs, separators, trailing spaces and an empty text are not.
TEST(ParseRowsAffected, ThirtyTwoBitsAtMost) {
  EXPECT_EQ(ParseRowsAffected("0"), 0u);
  EXPECT_EQ(ParseRowsAffected("007"), 7u);
  EXPECT_EQ(ParseRowsAffected("4294967295"), 4294967295u);
  for (const char* bad : {"4294967296", "99999999999999999999999", "", "-1", "+1", "1_0", "1 "})
    EXPECT_FALSE(ParseRowsAffected(bad).has_value()) << bad;
}

TEST(LocalTimeParser, FormsInUtc) {
  // With the zone set to UTC, local wall time and the instants built by Utc() are the same. It is
  // set before the parser is used, since the parser keeps the offsets of the hours it has looked
  // up.
  testing::ScopedTZ tz("UTC");
  LocalTimeParser p;
  struct Case {
    std::string in;
    std::optional<Time> want;
  };
  // Only the hour may have a single digit; month and day need two and the year four. Digits after
  // the ninth of a fraction are dropped, but a point with no digit behind it is refused. Dates are
  // checked against the calendar: 29 February exists in 2024 and not in 2023. The first four texts
  // lie in the same hour, so the later ones can be answered from the cached offset.
  const Case cases[] = {
      {"2024-03-05 07:08:09.001334", Utc(2024, 3, 5, 7, 8, 9, 1'334'000)},
      {"2024-03-05 07:08:09", Utc(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 7:08:09.5", Utc(2024, 3, 5, 7, 8, 9, 500'000'000)},
      {"2024-03-05 07:08:09.123456789123", Utc(2024, 3, 5, 7, 8, 9, 123'456'789)},
      {"2024-02-29 23:59:59", Utc(2024, 2, 29, 23, 59, 59)},
      {"1970-01-01 00:00:00", Utc(1970, 1, 1, 0, 0, 0)},
      {"1969-12-31 23:59:59.5", Utc(1969, 12, 31, 23, 59, 59, 500'000'000)},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-00-10 00:00:00", std::nullopt},
      {"2024-03-00 00:00:00", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"2024-03-05 07:60:00", std::nullopt},
      {"2024-03-05 07:08:60", std::nullopt},
      {"2024-03-05 07:08:09.", std::nullopt},
      {"2024-03-05 07:08:09Z", std::nullopt},
      {"2024-03-05 07:08:09 ", std::nullopt},
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-3-05 07:08:09", std::nullopt},
      {"24-03-05 07:08:09", std::nullopt},
      {"2024-03-05 007:08:09", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"", std::nullopt},
      {"0001-01-01 00:00:00", std::nullopt},  // beyond the clock type
      {"9999-12-31 23:59:59", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(p.Parse(c.in), c.want);
  }
}

// The local time of a Unix time, as the parser's text.
std::string LocalText(std::time_t t) {
  // The hour is written with two digits, exactly as the test below formats its input, so comparing
  // the two strings tells whether an instant shows a given wall time.
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Every few minutes (and the edges of every hour) across both changes of zones with daylight
// saving time, in an order that makes the hour cache switch back and forth: a wall time that
// exists gives the earliest instant that shows it; a skipped one gives the instant that shows
// it once the offset after the change is applied.
TEST(LocalTimeParser, DaylightSavingChanges) {
  // The rules are POSIX zone strings. In 2024 the first zone changes by an hour on 10 March and 3
  // November, the second by half an hour on 7 April and 6 October, so days 1 to 14 of the four
  // months cover each change. The half-hour zone matters because its shift falls inside a clock
  // hour, where one offset for the whole hour would be wrong. UTC has no change and serves as the
  // plain case.
  for (const char* zone :
       {"EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "UTC"}) {
    SCOPED_TRACE(zone);
    testing::ScopedTZ tz(zone);
    // Each zone gets a new parser, since cached offsets belong to the zone in which they were
    // computed.
    LocalTimeParser p;
    int ambiguous = 0, skipped = 0;
    for (int mo : {3, 4, 10, 11}) {
      for (int d = 1; d <= 14; d++) {
        for (int h = 0; h < 24; h++) {
          for (int mi = 0; mi < 60; mi += 5) {
            for (int s : {0, 59}) {
              // Each time is followed by the same minute of the hour before, for example 02:05:00
              // and then 01:05:00, so the parser keeps alternating between two hours. For hour 0
              // the partner is 23:00 of the same date.
              for (int hh : {h, (h + 23) % 24}) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:%02d:%02d", mo, d, hh, mi, s);
                auto got = p.Parse(buf);
                ASSERT_TRUE(got.has_value()) << buf;
                const std::time_t t =
                    std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch())
                        .count();
                // Converting the result back decides which kind of wall time it was. An existing
                // one comes back unchanged. A skipped one does not: 02:30 on 10 March in the first
                // zone, read with the later offset of -4 h, is 06:30 UTC, which is still before
                // the change at 07:00 UTC and shows as 01:30.
                if (LocalText(t) == buf) {
                  // The earlier instant of a repeated wall time (the shifts are 1 h, 30 min).
                  ASSERT_NE(LocalText(t - 3600), buf) << "later instant chosen";
                  ASSERT_NE(LocalText(t - 1800), buf) << "later instant chosen";
                  // The wall time is ambiguous when the instant one shift later shows the same
                  // text. In the first zone 01:30 on 3 November is 05:30 UTC and again 06:30 UTC;
                  // the parser must give 05:30, and adding 3600 s finds the repeat.
                  if (LocalText(t + 3600) == buf || LocalText(t + 1800) == buf) ambiguous++;
                } else {
                  // Skipped wall time: read with the offset after the change.
                  std::tm after{};
                  // A skipped time resolves to an instant less than one shift before the change,
                  // so two hours later is certainly past it and gives the new offset.
                  std::time_t later = t + 7200;
                  localtime_r(&later, &after);
                  std::tm utc{};
                  std::time_t shifted = t + after.tm_gmtoff;
                  // Adding the offset and formatting as UTC gives the wall clock as it would read
                  // with that offset: 06:30 UTC minus 4 h is 02:30, the text that was parsed.
                  gmtime_r(&shifted, &utc);
                  char want[32];
                  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &utc);
                  ASSERT_STREQ(want, buf);
                  skipped++;
                }
              }
            }
          }
        }
      }
    }
    // Without these counts the loops would also pass if no tested time ever touched a change. UTC
    // is left out because it has neither repeated nor skipped times.
    if (std::string(zone) != "UTC") {
      EXPECT_GT(ambiguous, 0);
      EXPECT_GT(skipped, 0);
    }
  }
}

// The two kinds of negative answer differ: kNone means a known action that is passed over
// silently, an empty optional means an unknown one that is logged. Names must match exactly,
// including case, trailing spaces and a line feed.
TEST(LookupAction, Tables) {
  EXPECT_EQ(LookupAction(false, "Execute"), Decoder::kVtgate);
  EXPECT_EQ(LookupAction(true, "Execute"), Decoder::kVttablet);
  EXPECT_EQ(LookupAction(false, "StreamExecute"), std::nullopt);
  EXPECT_EQ(LookupAction(true, "StreamExecute"), Decoder::kVttablet);
  for (bool tablet : {false, true}) {
    for (const char* a : {"Prepare", "Begin", "Commit", "Rollback"})
      EXPECT_EQ(LookupAction(tablet, a), Decoder::kNone) << a;
    for (const char* a : {"execute", "Execute ", "", "\n", "Begin\n"})
      EXPECT_EQ(LookupAction(tablet, a), std::nullopt) << a;
  }
}

class DecodeTest : public ::testing::Test {
 protected:
  // End times are local, so the whole fixture runs in UTC, which lets the tests compare timestamps
  // with Utc(). Members are built before the test body, hence before any decoder in it.
  testing::ScopedTZ tz_{"UTC"};
  log::CapturedLog log_;
};

TEST_F(DecodeTest, ExecutedStatementsOfBothKinds) {
  for (bool tablet : {false, true}) {
    SCOPED_TRACE(tablet ? "vttablet" : "vtgate");
    LineDecoder d(tablet);
    const QuerylogEvent* e = d.Decode(Line(tablet));
    ASSERT_NE(e, nullptr);
    digest::Digester digester;
    // The expected digest comes from a separate Digester that is given the statement with its
    // literal already replaced by a question mark. The test therefore does not depend on how the
    // digest is spelled, only on both texts leading to the same one.
    const std::string want_digest(digester.Digest("select * from t where a = ?").digest);
    EXPECT_EQ(e->Digest(), want_digest);
    EXPECT_EQ(e->QueryID(), digest::QueryId(want_digest));
    EXPECT_EQ(e->Verb(), "select");
    EXPECT_EQ(e->Text(), "select * from t where a = 5");
    EXPECT_FALSE(e->DigestIsTruncated());
    EXPECT_EQ(e->Origin(), tablet ? "127.0.0.1:50412" : "10.0.0.5:51234");
    EXPECT_EQ(e->User(), "appuser");
    EXPECT_EQ(e->GetDuration(), Duration(1'234'000));
    EXPECT_EQ(e->Timestamp(), Utc(2024, 3, 5, 7, 8, 9, 1'334'000));
    EXPECT_EQ(e->AffectedRows(), 1u);
    EXPECT_EQ(e->Error(), "");
    EXPECT_EQ(e->Action(), "query");
    EXPECT_EQ(e->Database(), "");
    EXPECT_EQ(e->ConnectionId(), "");
    EXPECT_EQ(e->ExaminedRows(), 0u);
    EXPECT_EQ(e->LockTime(), Duration(0));
    EXPECT_FALSE(e->SlowQueryFlag());
    EXPECT_FALSE(e->TextIsEmpty());
    EXPECT_TRUE(e->Tags().empty());
    // StreamExecute: decoded on a vttablet, unknown on a vtgate.
    const std::string stream = Line(tablet, {}, "StreamExecute");
    if (tablet) {
      EXPECT_NE(d.Decode(stream), nullptr);
    } else {
      EXPECT_EQ(d.Decode(stream), nullptr);
    }
  }
  // The log covers both server kinds, yet only the vtgate pass may warn, because StreamExecute is
  // in the vttablet table.
  auto warns = Messages(log_, "WARN");
  ASSERT_EQ(warns.size(), 1u);
  // rfind with position 0 is a prefix test. The arguments are counted without the action, so a
  // line of 18 fields has 17, and 0x31, 0x30, 0x2e are the bytes of "10.", the start of the
  // origin.
  EXPECT_EQ(warns[0].rfind("ignoring unknown action \"StreamExecute\", 17 args: [][]uint8{"
                           "[]uint8{0x31, 0x30, 0x2e, ",
                           0),
            0u)
      << warns[0];
  // The line feed is not stripped before splitting, so it appears as the last argument, 0xa.
  EXPECT_TRUE(warns[0].ends_with("[]uint8{0xa}}")) << warns[0];
}

TEST_F(DecodeTest, FieldRules) {
  struct Case {
    const char* name;
    bool tablet;
    std::map<int, std::string> with;
    std::string want_user, want_origin, want_error;
    int64_t want_duration_ns = 1'234'000;
    bool want_slow = false;
    std::string want_text = "select * from t where a = 5";
  };
  // The map keys count arguments from 0 without the action. A vtgate user is taken from argument
  // 1, then from argument 3, and is blank_user when both are blank; a vttablet has only argument
  // 3. An origin is cut at the first ":/" on a vttablet alone, so h:1:/a:/b becomes h:1. An error
  // text containing "unsupported" in any case gives VT_UNSUPPORTED, other non-empty texts give
  // VT_UNKNOWN. Slow starts at exactly one second.
  const Case cases[] = {
      {"gate user from arg 1", false, {{1, " bob\xC2\xA0\r "}}, "bob", "10.0.0.5:51234", ""},
      {"gate user fallback", false, {{1, "  "}, {3, " 'app' "}}, "app", "10.0.0.5:51234", ""},
      {"gate blank user", false, {{1, ""}, {3, "''"}}, "blank_user", "10.0.0.5:51234", ""},
      {"tablet user", true, {{3, "'app'"}}, "app", "127.0.0.1:50412", ""},
      {"tablet blank user", true, {{3, "  "}}, "blank_user", "127.0.0.1:50412", ""},
      {"tablet origin whole", true, {{0, "10.1.1.1:3306"}}, "appuser", "10.1.1.1:3306", ""},
      {"tablet origin first :/", true, {{0, "h:1:/a:/b"}}, "appuser", "h:1", ""},
      {"gate origin not cut", false, {{0, "h:1:/a"}}, "appuser", "h:1:/a", ""},
      {"error empty quotes", false, {{15, "\"\""}}, "appuser", "10.0.0.5:51234", ""},
      {"error unsupported",
       false,
       {{15, "\"vtgate: UnSupported query\""}},
       "appuser",
       "10.0.0.5:51234",
       "VT_UNSUPPORTED"},
      {"error other", false, {{15, "\"syntax error\""}}, "appuser", "10.0.0.5:51234", "VT_UNKNOWN"},
      {"tablet error",
       true,
       {{17, "\"UNSUPPORTED\""}},
       "appuser",
       "127.0.0.1:50412",
       "VT_UNSUPPORTED"},
      {"one second is slow",
       false,
       {{6, "1.000000"}},
       "appuser",
       "10.0.0.5:51234",
       "",
       1'000'000'000,
       true},
      {"just below is not",
       false,
       {{6, "0.999999999"}},
       "appuser",
       "10.0.0.5:51234",
       "",
       999'999'999,
       false},
      {"statement in spaces",
       false,
       {{11, "  \"select  1\" "}, {12, "map[ ]"}},
       "appuser",
       "10.0.0.5:51234",
       "",
       1'234'000,
       false,
       "select  1"},
      {"non-UTF-8 text",
       false,
       {{11, "\"select '\xff\xfe' from t\""}},
       "appuser",
       "10.0.0.5:51234",
       "",
       1'234'000,
       false,
       "select '\xff\xfe' from t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDecoder d(c.tablet);
    const QuerylogEvent* e = d.Decode(Line(c.tablet, c.with));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->User(), c.want_user);
    EXPECT_EQ(e->Origin(), c.want_origin);
    EXPECT_EQ(e->Error(), c.want_error);
    EXPECT_EQ(e->GetDuration().count(), c.want_duration_ns);
    EXPECT_EQ(e->SlowQueryFlag(), c.want_slow);
    EXPECT_EQ(e->Text(), c.want_text);
  }
  // None of these values is a decoding problem, not even the bytes that are not UTF-8, so no line
  // may cause a warning.
  EXPECT_TRUE(Messages(log_, "WARN").empty());
}

TEST_F(DecodeTest, LinesWithoutEventAndTheirMessages) {
  struct Case {
    const char* name;
    bool tablet;
    std::string line;
    std::vector<std::string> want_debug, want_warn;
  };
  const std::string unable_gate = "unable to decode action \"Execute\", 17 args: ";
  const Case cases[] = {
      {"begin is silent", false, "Begin\tx\t'y'\n", {}, {}},
      {"commit is silent", true, "Commit\t\n", {}, {}},
      // The line feed belongs to the last field: an action alone on its line is not known.
      {"action with its line feed",
       true,
       "Commit\n",
       {},
       {"ignoring unknown action \"Commit\\n\", 0 args: [][]uint8{}"}},
      {"empty line", false, "\n", {}, {"ignoring unknown action \"\\n\", 0 args: [][]uint8{}"}},
      {"unknown action",
       true,
       "Frobnicate\t\xff\n",
       {},
       {"ignoring unknown action \"Frobnicate\", 1 args: [][]uint8{[]uint8{0xff, 0xa}}"}},
      {"non-ASCII action",
       false,
       "Ex\xc3\xa9\n",
       {},
       {"ignoring unknown action \"Ex\\u00e9\\n\", 0 args: [][]uint8{}"}},
      {"short vtgate line",
       false,
       "Execute\ta\t\n",
       {},
       {"decodeExecuteActionVtgate: 2 < 16 args : [][]uint8{[]uint8{0x61}, []uint8{0xa}}",
        "unable to decode action \"Execute\", 2 args: [][]uint8{[]uint8{0x61}, []uint8{0xa}}"}},
      {"short vttablet line",
       true,
       "StreamExecute\tb\n",
       {},
       {"decodeExecuteActionVttablet: 1 < 18 args : [][]uint8{[]uint8{0x62, 0xa}}",
        "unable to decode action \"StreamExecute\", 1 args: [][]uint8{[]uint8{0x62, 0xa}}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog log;
    LineDecoder d(c.tablet);
    EXPECT_EQ(d.Decode(c.line), nullptr);
    EXPECT_EQ(Messages(log, "DEBUG"), c.want_debug);
    EXPECT_EQ(Messages(log, "WARN"), c.want_warn);
  }
}

TEST_F(DecodeTest, BadFieldsDropTheLineWithTheirDebugMessage) {
  struct Case {
    const char* name;
    bool tablet;
    std::map<int, std::string> with;
    std::string want_debug;
  };
  // A bad value drops the whole line instead of leaving a field empty. The cause is named at
  // DEBUG, while the warning shows only the line's arguments. The bytes d9 a9 are U+0669, a digit
  // outside ASCII: it is not accepted as a digit and is printed escaped.
  const Case cases[] = {
      {"rows above 32 bits", false, {{14, "4294967296"}}, "invalid rowsAffected \"4294967296\""},
      {"tablet rows", true, {{15, "-1"}}, "invalid rowsAffected \"-1\""},
      {"bad end time", false, {{5, "2024-03-05 07:08"}}, "invalid tsEnd \"2024-03-05 07:08\""},
      {"absurd date", true, {{5, "0000-01-01 00:00:00"}}, "invalid tsEnd \"0000-01-01 00:00:00\""},
      {"non-ASCII date",
       false,
       {{5, "2024-03-05 07:08:0\xd9\xa9"}},
       "invalid tsEnd \"2024-03-05 07:08:0\\u0669\""},
      {"bad duration", false, {{6, "fast"}}, "invalid duration \"fast\""},
      {"absurd duration", true, {{6, "1e300"}}, "invalid duration \"1e300\""},
      {"NaN duration", false, {{6, "NaN"}}, "invalid duration \"NaN\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog log;
    LineDecoder d(c.tablet);
    const std::string line = Line(c.tablet, c.with);
    EXPECT_EQ(d.Decode(line), nullptr);
    EXPECT_EQ(Messages(log, "DEBUG"), std::vector<std::string>{c.want_debug});
    auto warns = Messages(log, "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind(std::string("unable to decode action \"Execute\", ") +
                                 (c.tablet ? "19" : "17") + " args: [][]uint8{[]uint8{",
                             0),
              0u)
        << warns[0];
    // The neighbours decode as before.
    EXPECT_NE(d.Decode(Line(c.tablet)), nullptr);
  }
}

TEST_F(DecodeTest, SameFamilyForDifferentLiteralsAndTagsFromComments) {
  LineDecoder d(false);
  const QuerylogEvent* e = d.Decode(Line(false, {{11, "\"select * from t where a = 17\""}}));
  ASSERT_NE(e, nullptr);
  // The identifier and the digest are copied here because the next Decode call reuses the same
  // event and overwrites what e points to.
  const uint64_t id = e->QueryID();
  const std::string digest(e->Digest());
  e = d.Decode(Line(false, {{11, "\"select * from t where a = 'x'\""}}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->QueryID(), id);
  EXPECT_EQ(e->Digest(), digest);
  // The tag comes from the comment inside the statement, and its value is lowered in case: Billing
  // is stored as billing.
  e = d.Decode(Line(false, {{11, "\"select /* app=Billing */ 1 from t\""}}));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Tags().size(), 1u);
  EXPECT_EQ(e->Tags()[0], (Tag{"app", "billing"}));
  // Tags do not linger on the next event.
  e = d.Decode(Line(false));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Tags().empty());
}

// A line of many fields: only the first ones are kept, the rest are counted.
TEST_F(DecodeTest, ManyFieldsAndHugeStatements) {
  // The line has over 5000 fields while the decoder keeps 24. The statement is argument 8, well
  // within those, so it is still found; the fields beyond only add to the count.
  LineDecoder d(true);
  auto args = testing::TabletArgs();
  args.back() = "x";
  for (int i = 0; i < 5000; i++) args.push_back("y");
  const QuerylogEvent* e = d.Decode(testing::Join("Execute", args));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text(), "select * from t where a = 5");
  std::string big = "\"insert into t values ";
  // Each round adds 12 characters, so the statement grows to about 600,000. The decoder that has
  // just read the line of many fields must take it without cutting it.
  for (int i = 0; i < 50000; i++) big += "(1, 'abc'), ";
  big += "(2, 'x')\"";
  e = d.Decode(Line(true, {{8, big}}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Verb(), "insert");
  // Only the two enclosing quotes are missing from the text.
  EXPECT_EQ(e->Text().size(), big.size() - 2);
}

}  // namespace
}  // namespace nv::vitess::querylog

namespace nv::vitess::querylog {
namespace {

TEST(RecogniseLayout, FieldCountAndEnd) {
  struct Case {
    bool tablet;
    size_t nfields;
    std::string last;
    Layout want;
  };
  // The last field is what follows the final tab, so a lone line feed or nothing at all means that
  // the line ends in a tab. The count alone does not settle the layout: 18 vtgate fields with a
  // value at the end are unknown, and 22 fields mean v16 on a vtgate without the tab but v23 on a
  // vttablet with it.
  const Case cases[] = {
      {false, 18, "\n", Layout::kGateV3},        {false, 18, "", Layout::kGateV3},
      {false, 18, "\"x\"\n", Layout::kUnknown},  {false, 21, "\n", Layout::kGateV7},
      {false, 24, "\"ks\"\n", Layout::kGateV15}, {false, 24, "\n", Layout::kUnknown},
      {false, 22, "\"ks\"\n", Layout::kGateV16}, {false, 22, "\n", Layout::kUnknown},
      {false, 25, "\"\"\n", Layout::kGateV21},   {false, 26, "\"\"\n", Layout::kGateV23},
      {false, 20, "\n", Layout::kUnknown},       {false, 17, "\"\"\n", Layout::kUnknown},
      {true, 20, "\n", Layout::kTabletV3},       {true, 21, "\n", Layout::kTabletV11},
      {true, 22, "\n", Layout::kTabletV23},      {true, 21, "\"\"\n", Layout::kUnknown},
      {true, 18, "\n", Layout::kUnknown},        {true, 23, "\n", Layout::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nfields) + (c.tablet ? " tablet " : " gate ") + c.last);
    EXPECT_EQ(RecogniseLayout(c.tablet, c.nfields, c.last), c.want);
  }
}

// Expects names such as "v15" and reads the number after the first letter. Each threshold is the
// first release of a layout, so the comparisons must run from the newest down; v15 has a vtgate
// layout of its own.
Layout LayoutOf(bool tablet, const std::string& release) {
  const int n = std::stoi(release.substr(1));
  if (tablet)
    return n >= 23 ? Layout::kTabletV23 : n >= 11 ? Layout::kTabletV11 : Layout::kTabletV3;
  if (n >= 23) return Layout::kGateV23;
  if (n >= 21) return Layout::kGateV21;
  if (n >= 16) return Layout::kGateV16;
  if (n == 15) return Layout::kGateV15;
  return n >= 7 ? Layout::kGateV7 : Layout::kGateV3;
}

// Every release's line of both kinds: each value from its real place, the error of a tablet
// from field 19 from v11 on (field 18 then holds the response size), samples filled.
TEST_F(DecodeTest, EveryReleaseLayoutOfBothKinds) {
  for (const auto& r : testing::ReleaseLines()) {
    SCOPED_TRACE(std::string(r.release) + (r.tablet ? " vttablet" : " vtgate"));
    const int release = std::stoi(std::string(r.release).substr(1));
    LineDecoder d(r.tablet);
    const QuerylogEvent* e = d.Decode(r.line);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(d.last_layout(), LayoutOf(r.tablet, r.release)) << LayoutName(d.last_layout());
    EXPECT_EQ(e->Origin(), r.tablet ? "10.0.0.5:51234" : "10.0.1.12:41234");
    EXPECT_EQ(e->User(), "app");
    EXPECT_EQ(e->Timestamp(), Utc(2024, 3, 5, 7, 8, 9, 1'334'000));
    EXPECT_EQ(e->GetDuration(), Duration(1'234'000));
    EXPECT_EQ(e->AffectedRows(), 3u);
    EXPECT_EQ(e->Error(), "");
    EXPECT_FALSE(e->DigestIsTruncated());
    // Numbers as the servers print them; strings and tuples masked, and from v20 on the mask
    // counts a tuple's values for every kind of value.
    EXPECT_EQ(e->Text(), release >= 20 ? "select * from corder where customer_id = \"7\" and sku "
                                         "= \"0 bytes\" and qty in :\"2 bytes\""
                                       : "select * from corder where customer_id = \"7\" and sku "
                                         "= \"6 bytes\" and qty in :\"2 items\"");
    // Positions count the action as field 0 here, one more than the argument numbers used with
    // Line(): the vtgate error is argument 15 there and field 16 here.
    const size_t error_field = r.tablet ? (release >= 11 ? 19 : 18) : 16;
    struct ErrorCase {
      std::string text, want;
    };
    // All error texts go through the same decoder, so an earlier error must not remain in the
    // event. Checking the row count again shows that the neighbouring fields kept their places.
    for (const auto& ec :
         {ErrorCase{"\"\"", ""},
          ErrorCase{"\"target: commerce.0.primary: vttablet: rpc error: code = "
                    "InvalidArgument desc = Unsupported: x (CallerID: app)\"",
                    "VT_UNSUPPORTED"},
          ErrorCase{"\"Duplicate entry '5' for key 'PRIMARY' (errno 1062)\"", "VT_UNKNOWN"}}) {
      SCOPED_TRACE(ec.text);
      e = d.Decode(testing::WithField(r.line, error_field, ec.text));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Error(), ec.want);
      EXPECT_EQ(e->AffectedRows(), 3u);
    }
    // Field 17 is the transaction id and 18 the response size. Had the error been read from field
    // 18, the text 99 would come out as VT_UNKNOWN.
    if (r.tablet && release >= 11) {
      // Transaction id and response size are no error.
      e = d.Decode(testing::WithField(testing::WithField(r.line, 17, "12345"), 18, "99"));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Error(), "");
    }
  }
  EXPECT_TRUE(Messages(log_, "WARN").empty());
}

// The lines Vitess' own unit tests expect: their method "test" is no action of the tables;
// as executed statements they decode in their layout.
TEST_F(DecodeTest, VitessOwnTestLines) {
  struct Want {
    std::string text;
    Layout layout;
  };
  // Keyed by the names that VitessTestLines() gives. A name missing here makes at() throw, so a
  // line added there needs an entry here.
  const std::map<std::string, Want> want = {
      {"vtgate v9", {"sql1", Layout::kGateV7}},
      {"vtgate v23", {"sql1 /* LOG_THIS_QUERY */", Layout::kGateV23}},
      {"vttablet v9", {"sql", Layout::kTabletV3}},
      {"vttablet v15", {"sql", Layout::kTabletV11}},
  };
  for (const auto& t : testing::VitessTestLines()) {
    SCOPED_TRACE(t.name);
    LineDecoder d(t.tablet);
    log::CapturedLog log;
    EXPECT_EQ(d.Decode(t.line), nullptr);
    auto warns = Messages(log, "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("ignoring unknown action \"test\"")) << warns[0];
    // Only the action is exchanged, so the remaining fields are decoded exactly as Vitess' tests
    // expect them to be written.
    const QuerylogEvent* e = d.Decode(testing::WithField(t.line, 0, "Execute"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(d.last_layout(), want.at(t.name).layout);
    EXPECT_EQ(e->Text(), want.at(t.name).text);
    EXPECT_EQ(e->Origin(), "");
    EXPECT_EQ(e->User(), "blank_user");
    EXPECT_EQ(e->Timestamp(), Utc(2017, 1, 1, 1, 2, 4, 1000));
    EXPECT_EQ(e->GetDuration(), Duration(1'000'001'000));
    EXPECT_EQ(e->AffectedRows(), 0u);
    EXPECT_EQ(e->Error(), "");
    // Still the one warning from the unknown action: the second decoding added none.
    EXPECT_EQ(Messages(log, "WARN").size(), 1u);
  }
}

// A line of no known layout is read by the oldest positions, and said so once per layout.
TEST_F(DecodeTest, UnknownLayoutsWarnOncePerLayout) {
  std::string gate_v4, tablet_v23;
  for (const auto& r : testing::ReleaseLines()) {
    if (std::string(r.release) == "v4" && !r.tablet) gate_v4 = r.line;
    if (std::string(r.release) == "v23" && r.tablet) tablet_v23 = r.line;
  }
  // One more field before the end, and a v23 tablet line with a further field.
  const std::string gate19 = gate_v4.substr(0, gate_v4.size() - 1) + "extra\t\n";
  // The field replaced is the last one, index 18, and the new text brings four fields in its
  // place, so 19 become 22. With a trailing tab that is no vtgate layout, as v16 has 22 fields
  // without one.
  const std::string gate22tab = testing::WithField(gate19, 18, "x\t\"y\"\t\"z\"\t");
  const std::string tablet23 = tablet_v23.substr(0, tablet_v23.size() - 1) + "\"more\"\t\n";
  // The record of reported layouts belongs to each decoder, so both must live through all the
  // rounds.
  LineDecoder gate(false), tablet(true);
  // Three rounds with known and unknown lines mixed: each unknown layout may warn only in the
  // first round, and a known line in between must not reset that.
  for (int i = 0; i < 3; i++) {
    const QuerylogEvent* e = gate.Decode(gate19);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(gate.last_layout(), Layout::kUnknown);
    EXPECT_EQ(e->AffectedRows(), 3u);
    EXPECT_EQ(e->Error(), "");
    ASSERT_NE(gate.Decode(gate22tab), nullptr);
    ASSERT_NE(gate.Decode(gate_v4), nullptr);  // known layouts stay silent
    e = tablet.Decode(tablet23);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->AffectedRows(), 3u);
    // Field 18 by the old positions: the response size, taken for an error text.
    EXPECT_EQ(e->Error(), "VT_UNKNOWN");
  }
  EXPECT_EQ(Messages(log_, "WARN"),
            (std::vector<std::string>{
                "unknown query-log layout (vtgate, 19 fields, ends in a tab): read with the "
                "v4-v10 field positions; reported once per layout",
                "unknown query-log layout (vtgate, 22 fields, ends in a tab): read with the "
                "v4-v10 field positions; reported once per layout",
                "unknown query-log layout (vttablet, 23 fields, ends in a tab): read with the "
                "v4-v10 field positions; reported once per layout"}));
}

TEST_F(DecodeTest, BindVariablesThatCannotBeReadKeepThePlaceholders) {
  std::string gate_v19;
  for (const auto& r : testing::ReleaseLines())
    if (std::string(r.release) == "v19" && !r.tablet) gate_v19 = r.line;
  const std::string statement =
      "select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3";
  // One decoder serves all the cases, because it remembers which reasons it has already reported.
  // The order of the cases therefore matters: the second one expects silence only because the
  // first has the same reason.
  LineDecoder d(false);
  struct Case {
    std::string bind_variables;
    std::vector<std::string> want_warn;
  };
  // The text breaks off inside a type name and has no closing bracket, as when a field was cut at
  // a length limit.
  const std::string cut = R"(map[vtg1:type:INT64 value:"7" vtg2:type:VARCH)";
  const Case cases[] = {
      {cut,
       {"bind variables not readable (cut off): \"map[vtg1:type:INT64 value:\\\"7\\\" "
        "vtg2:type:VARCH\"; sample text left with its placeholders"}},
      {cut, {}},  // once per reason
      {"[REDACTED]", {}},
      {R"({"vtg1": type:INT64})",
       {"bind variables not readable (not a JSON object): \"{\\\"vtg1\\\": type:INT64}\"; "
        "sample text left with its placeholders"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind_variables);
    // The log is new for each case while the decoder is not, so want_warn holds just what this
    // line added at WARN level.
    log::CapturedLog log;
    const QuerylogEvent* e = d.Decode(testing::WithField(gate_v19, 13, c.bind_variables));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text(), statement);
    // A sample left with its placeholders is marked as truncated, although the statement itself is
    // complete.
    EXPECT_TRUE(e->DigestIsTruncated());
    EXPECT_EQ(e->Error(), "");
    EXPECT_EQ(Messages(log, "WARN"), c.want_warn);
  }
}

}  // namespace
}  // namespace nv::vitess::querylog
