/*
 * Tests the command at three levels: parsing and JSON output through direct calls, the reader and
 * writer on real descriptors, and the built program through the shell. Digest settings are
 * process-wide, so tests that change them use a fixture that resets them. Input and output files
 * have fixed names in the test directory and are overwritten by each use, so tests that share a
 * directory and a file name must not run at the same time.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "digest/escaped_line.h"
#include "digest/settings.h"

namespace nv::digest::cli {
namespace {

class CliTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so changed settings do not reach the next test.
  void TearDown() override { ResetSettings(); }
};

// Compares whole messages, so a change of wording in the option parser or in the regular
// expression errors shows up here. The cases with a bad expression fail after settings have been
// partly installed; the next successful parse starts with a reset.
TEST_F(CliTest, BadOptionsGiveClearErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus=1"}, "unknown option \"--bogus=1\" (see --help)"},
      {{"--max-digest-length=abc"},
       "invalid value \"abc\" for --max-digest-length: not an integer"},
      {{"--max-digest-length"},
       "option --max-digest-length needs a value (--max-digest-length=...)"},
      {{"--digest-hex-in-object-names=maybe"},
       "invalid boolean value \"maybe\" for --digest-hex-in-object-names"},
      {{"--tag-delimiters=abc"},
       "invalid value \"abc\" for --tag-delimiters: invalid number of delimiters"},
      {{"--strip-columns-regexp=a("}, "Invalid strip-columns-regexp regexp \"a(\" : missing ): a("},
      {{"--strip-columns-regexp-update=["},
       "Invalid strip-columns-regexp-update regexp \"[\" : missing ]: ["},
      {{"--digest-protect-regexp=(?<x>a)"},
       "Invalid digest-protect-regexp regexp \"(?<x>a)\" : invalid perl operator: (?<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = ParseAndApply(c.args);
    // Must stop the test here, since error() is read next and there is none on success.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(CliTest, OptionsInstallSettings) {
  // Covers several rules at once: a length below 1 becomes 65000, a single delimiter character is
  // completed with a space, and a given denylist replaces the default, which makes "uuid" allowed
  // again.
  auto r = ParseAndApply({"--max-digest-length=-1", "--digest-hex-in-object-names=false",
                          "--digest-stopwords=from,where",
                          "--tag-delimiters=:", "--tag-blacklist=a,b", "--escaped", "x.sql", "-"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->escaped);
  EXPECT_EQ(r->files, (std::vector<std::string>{"x.sql", "-"}));
  EXPECT_EQ(MaxDigestLength(), 65000);
  EXPECT_EQ(GlobalFlags(), kFlagMySQL | kFlagKeepHexInNames);
  EXPECT_EQ(Stopwords(), (std::vector<std::string>{"from", "where"}));
  EXPECT_EQ(TagDelimiters().String(), ": ");
  EXPECT_FALSE(TagAllowed("a"));
  EXPECT_TRUE(TagAllowed("uuid"));

  // Without arguments the defaults must return in full, with nothing left over from the call
  // above.
  r = ParseAndApply({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(MaxDigestLength(), 2048);
  EXPECT_EQ(GlobalFlags(), kFlagMySQL);
  EXPECT_FALSE(TagAllowed("uuid"));
}

TEST_F(CliTest, JsonLine) {
  Digester d;
  std::string out;
  // The quote inside the backquoted name must be escaped in the output, and the tag value comes
  // out in lower case.
  AppendJsonLine(d.Digest("/* app=Shop */ SELECT `a\"b` FROM t WHERE x = 1"), &out);
  // An empty statement still gets a complete line with every key.
  AppendJsonLine(d.Digest(""), &out);
  EXPECT_EQ(out,
            "{\"id\":\"9cb63236190bd290\",\"digest\":\"select `a\\\"b` from t where x=?\","
            "\"verb\":\"select\",\"tags\":[{\"name\":\"app\",\"value\":\"shop\"}],"
            "\"truncated\":false}\n"
            "{\"id\":\"d41d8cd98f00b204\",\"digest\":\"\",\"verb\":\"\",\"tags\":[],"
            "\"truncated\":false}\n");
}

TEST_F(CliTest, JsonStringEscapes) {
  // Every byte outside printable ASCII is \u00XX, '"' and '\\' are backslashed, wherever they
  // fall in the text (first, last, back to back).
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"", "\"\\\"\""},
      {"\\x\\", "\"\\\\x\\\\\""},
      {std::string("\0\x1f\x7f\x80\xff", 5), "\"\\u0000\\u001f\\u007f\\u0080\\u00ff\""},
      {"a\tb\nc\"d", "\"a\\u0009b\\u000ac\\\"d\""},
      {" ~", "\" ~\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Tag tags[] = {{c.text, c.text}};
    // Filled by hand instead of by a Digester, so that the text reaches the escaper unchanged in
    // all four places.
    DigestView v;
    v.digest = c.text;
    v.verb = c.text;
    v.tags = tags;
    v.truncated = true;
    std::string out;
    AppendJsonLine(v, &out);
    // The id changes with the digest text, so it is cut off and only the rest of the line is
    // compared.
    const std::string id = out.substr(0, out.find(",\"digest\""));
    EXPECT_EQ(out.substr(id.size()), ",\"digest\":" + c.want + ",\"verb\":" + c.want +
                                         ",\"tags\":[{\"name\":" + c.want + ",\"value\":" + c.want +
                                         "}],\"truncated\":true}\n");
  }
}

// Writes `text` to a fresh file and returns a descriptor open on it for reading.
int FileWith(const std::string& text) {
  const std::string path = ::testing::TempDir() + "/lines.txt";
  {
    // The inner scope closes and flushes the stream before the file is opened for reading.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(LineReaderTest, LinesAcrossBlockBoundaries) {
  const std::string long_line(5000, 'x');
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r", {"a\r", "b\r"}},
      {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}},
      {"s\n" + long_line + "\nt\n" + long_line, {"s", long_line, "t", long_line}},
  };
  // Sizes 1 and 3 put block boundaries inside nearly every case, 64 is far shorter than the long
  // line, and 1 MiB holds each input whole. With size 1 the buffer must double up to 8192 before
  // 5000 bytes and their '\n' fit.
  for (size_t block : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "block " << block << " input size " << c.in.size());
      const int fd = FileWith(c.in);
      ASSERT_GE(fd, 0);
      LineReader in(fd, block);
      // Owned copies, because each view is only valid until the following Next call.
      std::vector<std::string> got;
      std::string_view line;
      while (in.Next(&line)) got.emplace_back(line);
      EXPECT_FALSE(in.failed());
      EXPECT_FALSE(in.Next(&line));  // stays at the end
      EXPECT_EQ(got, c.want);
      ::close(fd);
    }
  }
}

TEST(LineReaderTest, ReadErrorIsReported) {
  // A directory can be opened for reading but not read, which gives a read error without a special
  // device.
  const int fd = ::open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader in(fd);
  std::string_view line;
  EXPECT_FALSE(in.Next(&line));
  EXPECT_TRUE(in.failed());  // EISDIR
  ::close(fd);
}

TEST(BufferedWriterTest, FailedWriteIsKept) {
  // Opening this device works, but each write to it fails as if the disk were full.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  BufferedWriter out(fd, 4);
  out.buffer()->append("hello");
  out.Written();  // over the threshold: written, and fails with ENOSPC
  EXPECT_TRUE(out.buffer()->empty());
  out.buffer()->append("x");
  // False although the buffer held only new text: the earlier failure is remembered and no write
  // is tried.
  EXPECT_FALSE(out.Flush());
  ::close(fd);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(CliTest, CommandExitStatusAndOutput) {
  const char* bin_dir = std::getenv("NV_BIN_DIR");
  const std::string bin = bin_dir ? std::string(bin_dir) + "/nv-digest" : NV_DIGEST_BIN;
  const std::string dir = ::testing::TempDir();
  {
    std::ofstream in(dir + "/in.txt");
    in << "select 1\\nfrom t\n";
  }
  // Standard error goes to the same file, so the comparison below also proves that nothing was
  // printed there.
  std::string cmd = bin + " --escaped " + dir + "/in.txt > " + dir + "/out.txt 2>&1";
  // system returns a wait status, from which the exit code has to be extracted.
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  EXPECT_EQ(ReadAll(dir + "/out.txt"),
            "{\"id\":\"7a630065187ce7e5\",\"digest\":\"select ? from t\",\"verb\":\"select\","
            "\"tags\":[],\"truncated\":false}\n");
  // The output is far below the flush threshold, so the failure appears only when the buffer is
  // finally written out; it must still give status 1 and a message.
  cmd = bin + " " + dir + "/in.txt > /dev/full 2> " + dir + "/err.txt";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
  EXPECT_EQ(ReadAll(dir + "/err.txt"), "nv-digest: write error: No space left on device\n");
  cmd = bin + " --tag-delimiters=abc < /dev/null > " + dir + "/err.txt 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  EXPECT_EQ(ReadAll(dir + "/err.txt"),
            "nv-digest: invalid value \"abc\" for --tag-delimiters: invalid number of "
            "delimiters\n");
}

// The command over many lines (several output blocks, escapes, tags, raw bytes, a last line
// without '\n', the same file twice) prints exactly the library's lines for the decoded text.
TEST_F(CliTest, CommandStreamsLikeTheLibrary) {
  const char* bin_dir = std::getenv("NV_BIN_DIR");
  const std::string bin = bin_dir ? std::string(bin_dir) + "/nv-digest" : NV_DIGEST_BIN;
  const std::string dir = ::testing::TempDir();
  // These are lines as they stand in the file, still escaped: the doubled backslash in the second
  // decodes to one, and \n in the third to a real newline.
  const std::string samples[] = {
      "SELECT * FROM t WHERE id = 42",
      "/* app=Shop,user=\\\\x */ UPDATE `a\"b` SET c = 'it\\'s' WHERE d IN (1, 2)",
      "select 1\\nfrom t\\r",
      std::string("insert into \x80\xff values (\"\x01\")"),
      "",
      "select '" + std::string(3000, 'z') + "'",
  };
  std::string in_text, want;
  Digester d;
  for (int i = 0; i < 2000; i++) {
    const std::string& s = samples[i % std::size(samples)];
    in_text += s;
    if (i != 1999) in_text += "\n";
    std::string decoded = s;
    // Decodes every line, while the command skips those without a backslash; equal output shows
    // that the shortcut changes nothing.
    UnescapeLine(&decoded);
    AppendJsonLine(d.Digest(decoded), &want);
  }
  // This is twice BufferedWriter's default threshold of 65536, so shrinking the samples fails here
  // instead of quietly losing the case of several output blocks.
  ASSERT_GT(want.size(), size_t{1} << 17);
  {
    std::ofstream in(dir + "/many.txt", std::ios::binary);
    in << in_text;
  }
  std::string cmd =
      bin + " --escaped " + dir + "/many.txt - < " + dir + "/many.txt > " + dir + "/many.out 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  // The first input ends without '\n', so this also shows that its last line is not joined to the
  // first line of standard input.
  EXPECT_EQ(ReadAll(dir + "/many.out"), want + want);
}

}  // namespace
}  // namespace nv::digest::cli
