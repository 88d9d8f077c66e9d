/*
 * Turns a command line into process-wide digest settings, and lines of SQL into lines of JSON.
 * ParseAndApply reads every option into locals before it touches the settings, though regular
 * expressions are checked only as they are installed. DigestLines is the main loop: LineReader
 * hands out views into its block, escaped lines are decoded into a scratch string, and each digest
 * is formatted straight into BufferedWriter's buffer. That buffer is written out once it reaches
 * its threshold, so the caller must call Flush at the end, which also reports write failures.
 */
#include "cli.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/gofmt.h"
#include "core/result.h"
#include "digest/escaped_line.h"
#include "digest/query_id.h"
#include "digest/settings.h"

namespace nv::digest::cli {

namespace {

// An empty value gives no items, but empty items inside a list are kept: "a,,b" gives three and
// "a," gives "a" and "".
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // Without a further comma the length is npos - start, which substr cuts to what is left.
    out.emplace_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts the same spellings as Go's strconv.ParseBool; other mixes of case, such as "tRUE", are
// errors.
Result<bool> ParseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return Error(Sprintf("invalid boolean value %q for --%s", v, name));
}

// Bytes written as they are inside a JSON string: printable ASCII except '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; c++) t[c] = c != '"' && c != '\\';
  return t;
}();

void AppendJsonString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) run++;
    out->append(s.data() + i, run - i);
    if (run == s.size()) break;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
    const unsigned char c = static_cast<unsigned char>(s[run]);
    if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', static_cast<char>(c)};
      out->append(pair, 2);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(esc, 6);
    }
    i = run + 1;
  }
  out->push_back('"');
}

// Appends id as 16 lower-case hexadecimal digits.
void AppendHex16(uint64_t id, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  // Fills from the right, lowest four bits first, so leading zeros are kept: 0x1f becomes fourteen
  // zeros and "1f".
  for (int i = 15; i >= 0; i--, id >>= 4) digits[i] = kHex[id & 0xF];
  out->append(digits, 16);
}

}  // namespace

std::string Usage() {
  return R"(Usage: nv-digest [options] [file ...]

Reads SQL statements, one per line, from the files (or standard input, also "-") and
prints one JSON line per statement:
  {"id":"<16 hex digits>","digest":"...","verb":"...","tags":[{"name":"...","value":"..."}],"truncated":false}
"id" is the first 8 bytes of the MD5 of the digest, big-endian.

Options (the agent's names and defaults):
  --escaped                           lines use \\ for a backslash, \n for a newline, \r for a
                                      carriage return
  --max-digest-length=N               max length of query text to be digested (default 2048;
                                      below 1 or above 65000 means 65000)
  --digest-hex-in-object-names=BOOL   digest hex values in object names (default true)
  --digest-stopwords=W1,W2            words that cut the digest after them (default empty)
  --strip-columns-regexp=RE           strip column lists of INSERT, SELECT and UPDATE when
                                      the digest matches RE (default empty: off)
  --strip-columns-regexp-insert=RE    the same for INSERT only (overrides the former)
  --strip-columns-regexp-select=RE    the same for SELECT only
  --strip-columns-regexp-update=RE    the same for UPDATE only
  --digest-protect-regexp=RE          keep literals matching RE in names; "*" keeps all
  --tag-delimiters=CHARS              separator and split characters of comment tags
                                      (default "= ")
  --tag-denylist=T1,T2                tag names to ignore (default uuid; alias --tag-blacklist)
  --tag-allowlist=T1,T2               when set, only these tag names are kept
  --help                              print this text

Bad options end the program with status 2.
)";
}

// An option error returns before ResetSettings and leaves the earlier settings as they were; a bad
// regular expression is found later, when part of the new ones is already in place. A repeated
// list option replaces the earlier list, defaults included.
Result<Options> ParseAndApply(const std::vector<std::string>& args) {
  Options o;
  int max_length = kDefaultMaxDigestLength;
  bool hex_in_names = true;
  std::string strip_all, strip_insert, strip_select, strip_update, protect;
  DelimitersType delimiters;
  std::vector<std::string> denylist = {"uuid"}, allowlist, stopwords;
  bool only_files = false;

  for (const std::string& arg : args) {
    if (only_files || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    std::string_view body = arg;
    // One dash or two are accepted, so -escaped equals --escaped.
    body.remove_prefix(body.size() > 1 && body[1] == '-' ? 2 : 1);
    // Only the first '=' separates name and value: "--tag-delimiters==:" gives the value "=:".
    size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    const std::string value(has_value ? body.substr(eq + 1) : std::string_view());
    // Tells a missing value from an empty one: "--tag-denylist=" is accepted and clears the
    // default uuid, while "--tag-denylist" is an error.
    auto need_value = [&]() -> Error {
      if (!has_value) return Error(Sprintf("option --%s needs a value (--%s=...)", name, name));
      return Error();
    };
    if (name == "help" || name == "h") {
      o.help = true;
    } else if (name == "escaped") {
      // A bare flag means true. The value must follow '=', because in "--escaped false" the second
      // word is taken as a file name.
      auto b = ParseBool(name, has_value ? value : "true");
      if (!b.has_value()) return b.error();
      o.escaped = *b;
    } else if (name == "digest-hex-in-object-names") {
      auto b = ParseBool(name, has_value ? value : "true");
      if (!b.has_value()) return b.error();
      hex_in_names = *b;
    } else if (name == "max-digest-length") {
      if (Error e = need_value(); !e.ok()) return e;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), max_length);
      // The end check rejects trailing text such as "12x", and overflow arrives as an error code
      // with the same message. Negative numbers pass here; their range is handled by
      // SetMaxDigestLength.
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Error(Sprintf("invalid value %q for --max-digest-length: not an integer", value));
      }
    } else if (name == "digest-stopwords") {
      if (Error e = need_value(); !e.ok()) return e;
      stopwords = SplitList(value);
    } else if (name == "strip-columns-regexp") {
      if (Error e = need_value(); !e.ok()) return e;
      strip_all = value;
    } else if (name == "strip-columns-regexp-insert") {
      if (Error e = need_value(); !e.ok()) return e;
      strip_insert = value;
    } else if (name == "strip-columns-regexp-select") {
      if (Error e = need_value(); !e.ok()) return e;
      strip_select = value;
    } else if (name == "strip-columns-regexp-update") {
      if (Error e = need_value(); !e.ok()) return e;
      strip_update = value;
    } else if (name == "digest-protect-regexp") {
      if (Error e = need_value(); !e.ok()) return e;
      protect = value;
    } else if (name == "tag-delimiters") {
      if (Error e = need_value(); !e.ok()) return e;
      if (Error e = delimiters.Set(value); !e.ok()) {
        return Error(Sprintf("invalid value %q for --tag-delimiters: %v", value, e));
      }
    } else if (name == "tag-denylist" || name == "tag-blacklist") {
      if (Error e = need_value(); !e.ok()) return e;
      denylist = SplitList(value);
    } else if (name == "tag-allowlist") {
      if (Error e = need_value(); !e.ok()) return e;
      allowlist = SplitList(value);
    } else {
      return Error(Sprintf("unknown option %q (see --help)", arg));
    }
  }

  // Starts from the defaults, so a second call in one process inherits nothing from the first.
  ResetSettings();
  SetMaxDigestLength(max_length);
  // The option and the flag have opposite senses: true adds nothing, false adds
  // kFlagKeepHexInNames.
  SetGlobalFlags(hex_in_names ? kFlagMySQL : kFlagMySQL | kFlagKeepHexInNames);
  SetStopwords(stopwords);
  SetTagDelimiters(delimiters);
  SetDenylistedTags(denylist);
  SetAllowlistedTags(allowlist);
  // The general expression goes in before the per-verb ones, which override it for their verb.
  if (Error e = SetColumnStripRegexp(strip_all); !e.ok()) {
    return Error(Sprintf("Invalid strip-columns-regexp regexp %q : %v", strip_all, e));
  }
  const struct {
    const char* verb;
    const std::string& value;
  } per_verb[] = {{"insert", strip_insert}, {"select", strip_select}, {"update", strip_update}};
  for (const auto& pv : per_verb) {
    // Empty counts as not given, so the general expression stays in force for this verb.
    if (pv.value.empty()) continue;
    if (Error e = SetColumnStripRegexp(pv.value, {pv.verb}); !e.ok()) {
      return Error(Sprintf("Invalid strip-columns-regexp-%s regexp %q : %v", pv.verb, pv.value, e));
    }
  }
  if (Error e = SetPreserveLiteralRegexp(protect); !e.ok()) {
    return Error(Sprintf("Invalid digest-protect-regexp regexp %q : %v", protect, e));
  }
  return o;
}

void AppendJsonLine(const DigestView& v, std::string* out) {
  out->append("{\"id\":\"");
  // The id depends on the digest text alone: statements that differ only in tags share it.
  AppendHex16(QueryId(v.digest), out);
  out->append("\",\"digest\":");
  AppendJsonString(v.digest, out);
  out->append(",\"verb\":");
  AppendJsonString(v.verb, out);
  out->append(",\"tags\":[");
  for (size_t i = 0; i < v.tags.size(); i++) {
    if (i > 0) out->push_back(',');
    out->append("{\"name\":");
    AppendJsonString(v.tags[i].Name, out);
    out->append(",\"value\":");
    AppendJsonString(v.tags[i].Value, out);
    out->push_back('}');
  }
  out->append("],\"truncated\":");
  out->append(v.truncated ? "true" : "false");
  out->append("}\n");
}

// The block size is at least 1, because Fill grows the buffer by doubling and zero would stay
// zero.
LineReader::LineReader(int fd, size_t block_size)
    : fd_(fd), buf_(block_size > 0 ? block_size : 1) {}

// With "ab\ncd" in the block, the first call returns "ab" and sets begin_ to 3. The second finds
// no '\n', sets scanned_ to 2 and calls Fill; the search then resumes after "cd" instead of
// repeating it. scanned_ counts from begin_, so it stays right when Fill moves the bytes.
bool LineReader::Next(std::string_view* line) {
  for (;;) {
    const size_t from = begin_ + scanned_;
    const void* nl = from < end_ ? std::memchr(buf_.data() + from, '\n', end_ - from) : nullptr;
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      *line = std::string_view(buf_.data() + begin_, at - begin_);
      begin_ = at + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = end_ - begin_;
    if (eof_ || failed_ || !Fill()) {
      // After a read error the unfinished line is dropped. At the end of the input, nothing left
      // means the text ended in '\n', so no extra empty line is made.
      if (failed_ || begin_ == end_) return false;
      *line = std::string_view(buf_.data() + begin_, end_ - begin_);  // last line, no '\n'
      begin_ = end_;
      scanned_ = 0;
      return true;
    }
  }
}

bool LineReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Still full after the move means one line fills the whole buffer. It has to grow here, since a
  // read of zero bytes would return 0 and look like the end of the input.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
    } else {
      eof_ = true;
    }
    return false;
  }
}

BufferedWriter::BufferedWriter(int fd, size_t flush_at) : fd_(fd), flush_at_(flush_at) {
  // The threshold is tested after an append, so the buffer runs past it; the spare room avoids a
  // reallocation for ordinary lines.
  buf_.reserve(flush_at_ + 4096);
}

bool BufferedWriter::Flush() {
  size_t done = 0;
  while (!failed_ && done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Emptied after a failure too, so that output which can no longer be written does not pile up.
  buf_.clear();
  return !failed_;
}

bool DigestLines(LineReader* in, bool escaped, Digester* digester, BufferedWriter* out) {
  // Kept outside the loop so that its storage is reused from line to line.
  std::string decoded;
  std::string_view line;
  while (in->Next(&line)) {
    std::string_view text = line;
    // A line without a backslash has nothing to decode and is digested in place, without a copy.
    if (escaped && line.find('\\') != std::string_view::npos) {
      decoded.assign(line);
      UnescapeLine(&decoded);
      text = decoded;
    }
    AppendJsonLine(digester->Digest(text), out->buffer());
    out->Written();
  }
  // Reports reading only; a failed write shows in the caller's Flush.
  return !in->failed();
}

}  // namespace nv::digest::cli
