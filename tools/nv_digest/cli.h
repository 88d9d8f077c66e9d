// The nv-digest command: option parsing into the process-wide digest settings, the escaped
// line format of statement files, the JSON line printed for each statement, and the block
// reader and buffered writer the command streams through.
// Not thread-safe: options are applied once, before any digest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "digest/digester.h"

namespace nv::digest::cli {

struct Options {
  bool help = false;
  bool escaped = false;
  std::vector<std::string> files;  // empty: standard input; "-" also means standard input
};

// Parses the command line (without the program name) and installs the digest settings with
// the agent's option names and defaults. Errors name the offending option.
Result<Options> ParseAndApply(const std::vector<std::string>& args);

// The usage text printed by --help.
std::string Usage();

// Appends the JSON line (with its newline) for one statement's digest.
void AppendJsonLine(const DigestView& v, std::string* out);

// Reads lines from a file descriptor in large blocks, without copying them. A line is what
// lies before a '\n' (the '\n' dropped, a '\r' kept); a last line without '\n' counts, an
// empty input has no lines. The block grows to hold a line longer than it.
class LineReader {
 public:
  explicit LineReader(int fd, size_t block_size = size_t{1} << 20);

  // The next line, a view valid until the next call; false at the end of the input or after a
  // read error (then failed() is true).
  bool Next(std::string_view* line);
  bool failed() const { return failed_; }

 private:
  bool Fill();  // reads more after end_, moving the unread part to the front first

  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0;    // start of the unread part
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after begin_ known to hold no '\n'
  bool eof_ = false;
  bool failed_ = false;
};

// The command's output: one buffer, written to a file descriptor in pieces of at least
// `flush_at` bytes and at Flush(). A failed write is kept: later writes are skipped.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd, size_t flush_at = size_t{1} << 16);

  // The buffer to append to; call Written() after appending.
  std::string* buffer() { return &buf_; }
  void Written() {
    if (buf_.size() >= flush_at_) Flush();
  }
  // Writes out what is buffered; false if this or an earlier write failed.
  bool Flush();

 private:
  int fd_;
  size_t flush_at_;
  std::string buf_;
  bool failed_ = false;
};

// Digests every line of `in` (decoding the escaped format when `escaped`) and appends its JSON
// line to `out`. False on a read error; the lines before it are written.
bool DigestLines(LineReader* in, bool escaped, Digester* digester, BufferedWriter* out);

}  // namespace nv::digest::cli
