#include "vitess/querylog/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "digest/query_id.h"
#include "log/log.h"

namespace nv::vitess::querylog {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimSpacesTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the Unicode white-space character (UTF-8, beyond ASCII) that s starts with
// (at_end false) or ends with (at_end true), or 0.
size_t UnicodeSpace(std::string_view s, bool at_end) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

bool ContainsUnsupported(std::string_view s) {
  constexpr std::string_view kWord = "unsupported";
  for (size_t i = 0; i + kWord.size() <= s.size(); i++) {
    size_t k = 0;
    for (; k < kWord.size(); k++) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
    }
    if (k == kWord.size()) return true;
  }
  return false;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The local time zone's offset from UTC (seconds east) at a Unix time, or none.
std::optional<int64_t> OffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

// Unix seconds of a local wall-clock time given as seconds since 1970-01-01 00:00:00 of the
// wall clock. A wall time that occurs twice (the clock set back) is the earlier instant; one
// that does not occur (the clock set forward) is read with the offset after the change. The
// result depends only on the zone's rules, never on earlier conversions.
std::optional<int64_t> LocalToUnix(int64_t wall) {
  auto guess = OffsetAt(wall);
  if (!guess) return std::nullopt;
  // The offsets in effect around the instant: a change of offset nearby shows in one of them.
  const int64_t near = wall - *guess;
  auto before = OffsetAt(near - 3 * 3600), at = OffsetAt(near), after = OffsetAt(near + 3 * 3600);
  if (!before || !at || !after) return std::nullopt;
  std::optional<int64_t> best;
  for (int64_t offset : {*before, *at, *after}) {
    const int64_t candidate = wall - offset;
    auto actual = OffsetAt(candidate);
    if (actual && *actual == offset && (!best || candidate < *best)) best = candidate;
  }
  if (best) return best;
  return wall - *after;
}

// Unix seconds that the clock type holds with room to spare.
constexpr int64_t kMaxEpochSeconds = 9'200'000'000LL;

// Every argument of the line (the fields after the action) as bytes, for the warnings.
std::vector<std::vector<uint8_t>> Args(std::string_view line) {
  std::vector<std::vector<uint8_t>> args;
  size_t tab = line.find('\t');
  while (tab != std::string_view::npos) {
    size_t begin = tab + 1;
    tab = line.find('\t', begin);
    std::string_view f = line.substr(begin, tab == std::string_view::npos ? tab : tab - begin);
    args.emplace_back(f.begin(), f.end());
  }
  return args;
}

}  // namespace

std::string_view TrimQuotesAndSpaces(std::string_view field, char quote) {
  std::string_view s = TrimSpacesTabs(field);
  if (s.empty() || s.front() != quote) return s;
  if (s.size() == 1) return {};
  s.remove_prefix(1);
  if (s.back() == quote) s.remove_suffix(1);
  return TrimSpacesTabs(s);
}

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    if (!s.empty() && IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
    } else if (size_t n = UnicodeSpace(s, false)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
    } else if (size_t n = UnicodeSpace(s, true)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

std::optional<Duration> ParseSeconds(std::string_view text) {
  // Plain decimals with up to nine digits on each side: exact integer arithmetic.
  {
    size_t i = 0;
    int64_t whole = 0;
    size_t wd = 0;
    while (i < text.size() && IsDigit(text[i]) && wd < 10)
      whole = whole * 10 + (text[i++] - '0'), wd++;
    int64_t frac = 0;
    size_t fd = 0;
    bool point = i < text.size() && text[i] == '.';
    if (point) {
      i++;
      while (i < text.size() && IsDigit(text[i]) && fd < 10)
        frac = frac * 10 + (text[i++] - '0'), fd++;
    }
    if (i == text.size() && wd + fd > 0 && wd <= 9 && fd <= 9) {
      for (size_t k = fd; k < 9; k++) frac *= 10;
      return Duration(whole * 1'000'000'000 + frac);
    }
  }
  // Everything else a floating-point reader accepts: signs, exponents, hexadecimal.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  std::from_chars_result r;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    r = std::from_chars(s.data() + 2, s.data() + s.size(), v, std::chars_format::hex);
    // A hexadecimal float needs its binary exponent.
    if (r.ec == std::errc() &&
        std::string_view(s.data() + 2, r.ptr - s.data() - 2).find_first_of("pP") ==
            std::string_view::npos)
      return std::nullopt;
  } else {
    r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  double ns = v * 1e9;
  if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) return std::nullopt;
  return Duration(static_cast<int64_t>(ns));
}

std::optional<uint64_t> ParseRowsAffected(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

std::optional<Time> LocalTimeParser::Parse(std::string_view t) {
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; k++) v = v * 10 + (t[pos + k] - '0');
    return v;
  };
  auto digits = [&](size_t pos, size_t n) {
    if (pos + n > t.size()) return false;
    for (size_t k = 0; k < n; k++)
      if (!IsDigit(t[pos + k])) return false;
    return true;
  };
  // YYYY-MM-DD H:MM:SS or YYYY-MM-DD HH:MM:SS
  if (!digits(0, 4) || t.size() < 10 || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
      !digits(8, 2) || t.size() < 11 || t[10] != ' ' || !digits(11, 1))
    return std::nullopt;
  size_t hour_digits = digits(12, 1) ? 2 : 1;
  size_t p = 11 + hour_digits;
  if (p >= t.size() || t[p] != ':' || !digits(p + 1, 2) || p + 3 >= t.size() || t[p + 3] != ':' ||
      !digits(p + 4, 2))
    return std::nullopt;
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, hour_digits), minute = num(p + 1, 2), second = num(p + 4, 2);
  p += 6;
  int64_t nanos = 0;
  if (p < t.size()) {
    if (t[p] != '.' || p + 1 >= t.size() || !IsDigit(t[p + 1])) return std::nullopt;
    size_t k = p + 1, n = 0;
    for (; k < t.size() && IsDigit(t[k]); k++, n++) {
      if (n < 9) nanos = nanos * 10 + (t[k] - '0');
    }
    if (k != t.size()) return std::nullopt;
    for (; n < 9; n++) nanos *= 10;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;

  const int64_t hour_wall = DaysFromCivil(year, month, day) * 86400 + hour * 3600;
  if (hour_wall > kMaxEpochSeconds || hour_wall < -kMaxEpochSeconds) return std::nullopt;
  const int64_t key = ((static_cast<int64_t>(year) * 16 + month) * 32 + day) * 24 + hour;
  const Hour* h = nullptr;
  for (const Hour& c : hours_)
    if (c.key == key) h = &c;
  if (h == nullptr) {
    auto start = LocalToUnix(hour_wall);
    auto end = LocalToUnix(hour_wall + 3599);
    if (!start || !end) return std::nullopt;
    Hour& slot = hours_[next_];
    next_ = (next_ + 1) % hours_.size();
    slot.key = key;
    slot.offset = hour_wall - *start;
    slot.uniform = slot.offset == hour_wall + 3599 - *end;
    h = &slot;
  }
  const int64_t wall = hour_wall + minute * 60 + second;
  int64_t epoch;
  if (h->uniform) {
    epoch = wall - h->offset;
  } else {
    auto exact = LocalToUnix(wall);
    if (!exact) return std::nullopt;
    epoch = *exact;
  }
  if (epoch > kMaxEpochSeconds || epoch < -kMaxEpochSeconds) return std::nullopt;
  return Time(std::chrono::seconds(epoch)) + Duration(nanos);
}

namespace {

// The line ends in a tab: its last field holds nothing but the line feed.
bool EndsInTab(std::string_view last) { return last.empty() || last == "\n"; }

}  // namespace

Layout RecogniseLayout(bool tablet, size_t nfields, std::string_view last) {
  const bool tab = EndsInTab(last);
  if (tablet) {
    if (!tab) return Layout::kUnknown;
    switch (nfields) {
      case 20:
        return Layout::kTabletV3;
      case 21:
        return Layout::kTabletV11;
      case 22:
        return Layout::kTabletV23;
      default:
        return Layout::kUnknown;
    }
  }
  switch (nfields) {
    case 18:
      return tab ? Layout::kGateV3 : Layout::kUnknown;
    case 21:
      return tab ? Layout::kGateV7 : Layout::kUnknown;
    case 22:
      return tab ? Layout::kUnknown : Layout::kGateV16;
    case 24:
      return tab ? Layout::kUnknown : Layout::kGateV15;
    case 25:
      return tab ? Layout::kUnknown : Layout::kGateV21;
    case 26:
      return tab ? Layout::kUnknown : Layout::kGateV23;
    default:
      return Layout::kUnknown;
  }
}

std::string_view LayoutName(Layout layout) {
  switch (layout) {
    case Layout::kGateV3:
      return "vtgate v3-v6";
    case Layout::kGateV7:
      return "vtgate v7-v14";
    case Layout::kGateV15:
      return "vtgate v15";
    case Layout::kGateV16:
      return "vtgate v16-v20";
    case Layout::kGateV21:
      return "vtgate v21-v22";
    case Layout::kGateV23:
      return "vtgate v23";
    case Layout::kTabletV3:
      return "vttablet v3-v10";
    case Layout::kTabletV11:
      return "vttablet v11-v22";
    case Layout::kTabletV23:
      return "vttablet v23";
    case Layout::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<Decoder> LookupAction(bool tablet, std::string_view action) {
  if (action == "Execute") return tablet ? Decoder::kVttablet : Decoder::kVtgate;
  if (action == "StreamExecute") {
    if (tablet) return Decoder::kVttablet;
    return std::nullopt;
  }
  if (action == "Prepare" || action == "Begin" || action == "Commit" || action == "Rollback")
    return Decoder::kNone;
  return std::nullopt;
}

const QuerylogEvent* LineDecoder::Decode(std::string_view line) {
  line_ = line;
  nfields_ = 0;
  layout_ = Layout::kUnknown;
  size_t begin = 0;
  for (;;) {
    const void* tab = std::memchr(line.data() + begin, '\t', line.size() - begin);
    size_t end =
        tab ? static_cast<size_t>(static_cast<const char*>(tab) - line.data()) : line.size();
    if (nfields_ < kMaxFields) fields_[nfields_] = line.substr(begin, end - begin);
    nfields_++;
    if (!tab) {
      last_field_ = line.substr(begin);
      break;
    }
    begin = end + 1;
  }
  const std::string_view action = fields_[0];
  const size_t nargs = nfields_ - 1;
  auto decoder = LookupAction(tablet_, action);
  if (!decoder) {
    log::Warnf("ignoring unknown action %+q, %d args: %#v", action, nargs, Args(line));
    return nullptr;
  }
  if (*decoder == Decoder::kNone) return nullptr;
  if (!DecodeExecute(*decoder)) {
    log::Warnf("unable to decode action %+q, %d args: %#v", action, nargs, Args(line));
    return nullptr;
  }
  return &event_;
}

bool LineDecoder::DecodeExecute(Decoder which) {
  const bool gate = which == Decoder::kVtgate;
  const size_t nargs = nfields_ - 1;
  if (nargs < (gate ? 16u : 18u)) {
    if (gate) {
      log::Warnf("decodeExecuteActionVtgate: %d < 16 args : %#v", nargs, Args(line_));
    } else {
      log::Warnf("decodeExecuteActionVttablet: %d < 18 args : %#v", nargs, Args(line_));
    }
    return false;
  }
  auto arg = [&](size_t i) { return fields_[i + 1]; };
  const Layout layout = RecogniseLayout(!gate, nfields_, last_field_);
  if (layout == Layout::kUnknown) ReportUnknownLayout();
  // The vttablet error moved one field to the right in v11 (the transaction id came in).
  const size_t error_arg =
      gate ? 15 : (layout == Layout::kTabletV11 || layout == Layout::kTabletV23 ? 18 : 17);

  std::string_view origin = arg(0);
  std::string_view user;
  if (gate) {
    user = TrimSpace(arg(1));
    if (user.empty()) user = TrimQuotesAndSpaces(arg(3), '\'');
  } else {
    if (size_t cut = origin.find(":/"); cut != std::string_view::npos)
      origin = origin.substr(0, cut);
    user = TrimQuotesAndSpaces(arg(3), '\'');
  }
  if (user.empty()) user = "blank_user";

  auto ts = times_.Parse(arg(5));
  if (!ts) {
    log::Debugf("invalid tsEnd %+q", arg(5));
    return false;
  }
  auto duration = ParseSeconds(arg(6));
  if (!duration) {
    log::Debugf("invalid duration %+q", arg(6));
    return false;
  }
  std::string_view statement = TrimQuotesAndSpaces(arg(gate ? 11 : 8), '"');
  std::string_view bind_variables = arg(gate ? 12 : 9);
  std::string_view rows_field = arg(gate ? 14 : 15);
  auto rows = ParseRowsAffected(rows_field);
  if (!rows) {
    log::Debugf("invalid rowsAffected %+q", rows_field);
    return false;
  }
  std::string_view error_text = TrimQuotesAndSpaces(arg(error_arg), '"');
  std::string_view error_code;
  if (!error_text.empty())
    error_code = ContainsUnsupported(error_text) ? "VT_UNSUPPORTED" : "VT_UNKNOWN";

  SampleAndDigest sd = sample_digester_.Build(statement, bind_variables);
  if (!sd.bind_fault.empty()) ReportBindFault(sd.bind_fault, bind_variables);
  uint64_t id = digest::QueryId(sd.digest);
  if (id == 0) return false;

  event_.id = id;
  event_.origin.assign(origin);
  event_.user.assign(user);
  event_.verb.assign(sd.verb);
  event_.text.assign(sd.sample);
  event_.digest.assign(sd.digest);
  event_.SetTags(sd.tags);
  event_.error_code = error_code;
  event_.rows_affected = *rows;
  event_.duration = *duration;
  event_.timestamp = *ts;
  event_.digest_trunc = !sd.complete;
  layout_ = layout;
  return true;
}

void LineDecoder::ReportUnknownLayout() {
  const bool tab = EndsInTab(last_field_);
  bool& reported = unknown_reported_[tab ? 1 : 0][std::min(nfields_, kLayoutKeys - 1)];
  if (reported) return;
  reported = true;
  log::Warnf(
      "unknown query-log layout (%s, %d fields, %s): read with the v4-v10 field positions; "
      "reported once per layout",
      tablet_ ? "vttablet" : "vtgate", nfields_, tab ? "ends in a tab" : "no trailing tab");
}

void LineDecoder::ReportBindFault(std::string_view fault, std::string_view field) {
  constexpr size_t kShown = 120;
  const std::string_view shown = field.substr(0, kShown);
  bool first = false;
  for (std::string_view& r : faults_reported_) {
    if (r == fault) break;
    if (r.empty()) {
      r = fault;
      first = true;
      break;
    }
  }
  if (first) {
    log::Warnf("bind variables not readable (%s): %+q; sample text left with its placeholders",
               fault, shown);
  } else {
    log::Debugf("bind variables not readable (%s): %+q; sample text left with its placeholders",
                fault, shown);
  }
}

}  // namespace nv::vitess::querylog
