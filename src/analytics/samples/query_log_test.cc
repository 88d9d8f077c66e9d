/*
 * Checks the CSV format on strings first, then the file behaviour on real files. The format tests
 * pin the time zone, because time stamps are written in local time. The file tests build a private
 * folder, run one or more QueryLog objects over it and read the bytes back, or look at the
 * captured log lines when opening or writing is made to fail.
 */
#include "analytics/samples/query_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "analytics/samples/testing_event.h"
#include "log/testing_log.h"

namespace nv::analytics::samples {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::CountLines;
using testing::ScopedZone;

// 2024-01-02 03:04:05 UTC
const Time kT = Time(seconds(1'704'164'645));

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id and the test name keep tests running at the same time apart. Removing the folder
// first clears what an aborted run with the same process id may have left, so a test starts with
// no file.
fs::path TempDir() {
  auto dir =
      fs::temp_directory_path() / ("samples_query_log_" + std::to_string(getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(CsvFieldTest, QuotingRules) {
  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {"", ""},
      {"select 1", "select 1"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" leading space", "\" leading space\""},
      {"trailing space ", "trailing space "},
      {"\tleading tab", "\tleading tab"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {".\\", ".\\"},
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The "x" already in the buffer shows that AppendCsvField adds to its output and does not
    // replace it.
    std::string out = "x";
    AppendCsvField(out, c.field);
    EXPECT_EQ(out, "x" + c.want);
    // A field needs quotes exactly when its expected form differs from the input, so one table
    // checks both functions.
    EXPECT_EQ(CsvFieldNeedsQuotes(c.field), c.want != c.field);
  }
}

TEST(QueryLogRecordTest, TimeStampFormat) {
  struct Case {
    const char* tz;
    Time t;
    std::string want;
  } cases[] = {
      {"UTC", kT + std::chrono::milliseconds(500), "2024-01-02 03:04:05.5 +0000 UTC"},
      {"UTC", kT, "2024-01-02 03:04:05 +0000 UTC"},
      {"UTC", kT + nanoseconds(1), "2024-01-02 03:04:05.000000001 +0000 UTC"},
      {"UTC", kT + nanoseconds(120'000'000), "2024-01-02 03:04:05.12 +0000 UTC"},
      {"XYZ-2", kT + std::chrono::milliseconds(500), "2024-01-02 05:04:05.5 +0200 XYZ"},
      {"ABC+3:30", kT, "2024-01-01 23:34:05 -0330 ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // POSIX zone strings count hours west of UTC as positive. "XYZ-2" is therefore two hours east,
    // turning 03:04 into 05:04 +0200, and "ABC+3:30" is west, turning 03:04 into 23:34 of the day
    // before.
    ScopedZone zone(c.tz);
    EXPECT_EQ(QueryLogRecord(c.t, 42, "select ?", "select 1"), c.want + ",42,select ?,select 1\n");
  }
}

TEST(QueryLogRecordTest, FieldsAreQuotedWhereNeeded) {
  ScopedZone zone("UTC");
  // The identifier is the largest 64-bit value, which would print as -1 if it were treated as
  // signed.
  EXPECT_EQ(QueryLogRecord(kT, 18446744073709551615ull, "select a, b from t",
                           "select a, b from t where s = \"x\"\nand 1"),
            "2024-01-02 03:04:05 +0000 UTC,18446744073709551615,\"select a, b from t\","
            "\"select a, b from t where s = \"\"x\"\"\nand 1\"\n");
}

TEST(QueryLogTest, CreatesWithMode0640AndAppends) {
  ScopedZone zone("UTC");
  const fs::path dir = TempDir();
  const fs::path path = dir / "queries.csv";
  // A mask of 022 removes no bit of 0640, so the mode checked below does not depend on the
  // caller's umask. The mask belongs to the whole process and is put back after the first run.
  const mode_t old_mask = umask(022);
  {
    QueryLog q(path.string());
    ASSERT_TRUE(q.is_open());
    EXPECT_TRUE(q.Write(kT, 1, "select ?", "select 1"));
  }
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  {
    // A new run appends to what is there.
    QueryLog q(path.string());
    EXPECT_TRUE(q.Write(kT + seconds(1), 2, "select ?, ?", "select 1, 2"));
    // Visible at once: each record is one write, nothing is held back.
    EXPECT_EQ(ReadFile(path),
              "2024-01-02 03:04:05 +0000 UTC,1,select ?,select 1\n"
              "2024-01-02 03:04:06 +0000 UTC,2,\"select ?, ?\",\"select 1, 2\"\n");
  }
  fs::remove_all(dir);
}

TEST(QueryLogTest, OpenFailureIsReportedOnceAndRetried) {
  log::CapturedLog log;
  const fs::path dir = TempDir();
  // The parent folder does not exist, and O_CREAT makes only the file, so opening fails with
  // ENOENT.
  const fs::path path = dir / "missing" / "queries.csv";
  QueryLog q(path.string());
  EXPECT_FALSE(q.is_open());
  EXPECT_FALSE(q.Write(kT, 7, "select ?", "select 1"));
  EXPECT_FALSE(q.Write(kT, 8, "select ?", "select 1"));
  // The constructor and both writes each tried to open the file; three failures give one warning,
  // while each lost record gets its own debug line.
  EXPECT_EQ(
      CountLines(log, "WARN",
                 "Couldn't open query log: open " + path.string() + ": No such file or directory"),
      1);
  EXPECT_EQ(CountLines(log, "DEBUG", "Couldn't log query 7"), 1);
  EXPECT_EQ(CountLines(log, "DEBUG", "Couldn't log query 8"), 1);
  // Once the folder exists, the next record opens the file.
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(q.Write(kT, 9, "select ?", "select 1"));
  EXPECT_TRUE(q.is_open());
  EXPECT_NE(ReadFile(path).find(",9,select ?,select 1\n"), std::string::npos);
  fs::remove_all(dir);
}

TEST(QueryLogTest, WriteFailureIsLoggedAtDebugAndTheFileReopened) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  log::CapturedLog log;
  // This Linux device opens normally but fails writes with ENOSPC, which reaches the write error
  // path without a full disk.
  QueryLog q("/dev/full");
  ASSERT_TRUE(q.is_open());
  EXPECT_FALSE(q.Write(kT, 12345, "select ?", "select 1"));
  // The failed write closed the descriptor. The next Write opens the device again and fails at the
  // same place.
  EXPECT_FALSE(q.is_open());
  EXPECT_FALSE(q.Write(kT, 12346, "select ?", "select 1"));
  EXPECT_EQ(CountLines(log, "DEBUG", "Couldn't log query 12345"), 1);
  EXPECT_EQ(CountLines(log, "DEBUG", "Couldn't log query 12346"), 1);
  // Both opens succeeded, so the open warning must stay absent; only the writes failed.
  EXPECT_EQ(log.Count("Couldn't open"), 0);
}

}  // namespace
}  // namespace nv::analytics::samples
