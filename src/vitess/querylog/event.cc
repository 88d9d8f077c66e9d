#include "vitess/querylog/event.h"

#include <algorithm>

namespace nv::vitess::querylog {
namespace {

constexpr std::string_view kPlaceholder = ":vtg";

size_t LeadingDigits(std::string_view s, size_t from) {
  size_t n = 0;
  while (from + n < s.size() && s[from + n] >= '0' && s[from + n] <= '9') n++;
  return n;
}

}  // namespace

void QuerylogEvent::SetTags(std::span<const Tag> tags) {
  for (size_t i = 0; i < tags.size(); i++) {
    if (i < tags_.size()) {
      tags_[i].Name.assign(tags[i].Name);
      tags_[i].Value.assign(tags[i].Value);
    } else {
      tags_.push_back(tags[i]);
    }
  }
  ntags_ = tags.size();
}

const SampleDigester::Entry* SampleDigester::Lookup(std::string_view number) {
  // Few entries: the last one with the number wins.
  constexpr size_t kLinear = 8;
  if (entries_.size() <= kLinear) {
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].number == number) return &entries_[i];
    }
    return nullptr;
  }
  if (!entries_sorted_) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.number != b.number ? a.number < b.number : a.order < b.order;
    });
    entries_sorted_ = true;
  }
  auto it = std::upper_bound(entries_.begin(), entries_.end(), number,
                             [](std::string_view n, const Entry& e) { return n < e.number; });
  if (it == entries_.begin() || std::prev(it)->number != number) return nullptr;
  return &*std::prev(it);
}

void SampleDigester::AddEntry(std::string_view name, std::string_view value, bool quote) {
  if (name.size() > 3 && name.starts_with("vtg"))
    entries_.push_back({name.substr(3), value, entries_.size(), quote});
}

// "vtg1:a:b:value  vtg2:a:b:value": entries two spaces apart, the value after the third colon.
// A value that holds a further entry's "name:type:" is the one-space form inside this one.
bool SampleDigester::ParseSpaced(std::string_view inner, std::string_view* fault) {
  size_t pos = 0;
  for (;;) {
    size_t sep = inner.find("  ", pos);
    std::string_view entry =
        inner.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    // name:part:part:value (the value may hold further colons)
    size_t c1 = entry.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
    size_t c3 = c2 == std::string_view::npos ? c2 : entry.find(':', c2 + 1);
    if (c3 != std::string_view::npos) {
      std::string_view value = entry.substr(c3 + 1);
      if (value.find(":type:") != std::string_view::npos) {
        *fault = "mixes forms";
        return false;
      }
      AddEntry(entry.substr(0, c1), value, false);
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
  return true;
}

namespace {

// The end of the double-quoted text (backslash escapes) that starts at `at`, or npos.
size_t QuotedEnd(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the bracketed text ({...} or <...>, nested, with quoted texts) at `at`, or npos.
size_t BracketedEnd(std::string_view s, size_t at) {
  size_t depth = 0;
  for (size_t i = at; i < s.size(); i++) {
    const char c = s[i];
    if (c == '"') {
      i = QuotedEnd(s, i);
      if (i == std::string_view::npos) return i;
      i--;
    } else if (c == '{' || c == '<') {
      depth++;
    } else if (c == '}' || c == '>') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

enum class Field { kNone, kType, kValue, kValues };

// One field of a bind variable's protobuf text at `at`: type:WORD, value:"…" or values:{…}
// (or <…>), followed by a space or the end. kNone when the text there is none of these.
Field ProtoField(std::string_view s, size_t at, size_t* end) {
  std::string_view rest = s.substr(at);
  size_t e = std::string_view::npos;
  Field f = Field::kNone;
  if (rest.starts_with("type:")) {
    size_t i = at + 5;
    while (i < s.size() && IsWordChar(s[i])) i++;
    if (i > at + 5) e = i, f = Field::kType;
  } else if (rest.starts_with("value:\"")) {
    e = QuotedEnd(s, at + 6), f = Field::kValue;
  } else if (rest.starts_with("values:{") || rest.starts_with("values:<")) {
    e = BracketedEnd(s, at + 7), f = Field::kValues;
  }
  if (e == std::string_view::npos || (e < s.size() && s[e] != ' ')) return Field::kNone;
  *end = e;
  return f;
}

size_t SkipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && s[i] == ' ') i++;
  return i;
}

}  // namespace

// "vtg1:type:INT64 value:\"5\" vtg2:type:VARCHAR  value:\"3 bytes\"": entries one space apart,
// each a name, a colon and the fields of its message, one or two spaces apart. An entry ends
// where the text is no field; that is where the next name begins.
bool SampleDigester::ParseProtoText(std::string_view inner, std::string_view* fault) {
  size_t p = 0;
  while (p < inner.size()) {
    size_t colon = p;
    while (colon < inner.size() && inner[colon] != ':' && inner[colon] != ' ') colon++;
    if (colon == p || colon == inner.size() || inner[colon] != ':') {
      *fault = "not a map of protobuf texts";
      return false;
    }
    const std::string_view name = inner.substr(p, colon - p);
    std::string_view value;
    bool has_value = false;
    p = colon + 1;
    bool next_entry = false;
    while (p < inner.size()) {
      const size_t q = SkipSpaces(inner, p);
      if (q == inner.size()) {
        *fault = "cut off";
        return false;
      }
      size_t end = 0;
      Field f = ProtoField(inner, q, &end);
      if (f == Field::kNone) {
        if (q == p) {
          *fault = "not a map of protobuf texts";
          return false;
        }
        p = q;
        next_entry = true;
        break;
      }
      if (f == Field::kValue) value = inner.substr(q + 7, end - q - 8), has_value = true;
      p = end;
    }
    if (has_value) AddEntry(name, value, true);
    if (!next_entry) break;
  }
  return true;
}

namespace {

size_t SkipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

// The end of the JSON value at `at` (any kind, nesting counted without recursion), or npos.
size_t JsonValueEnd(std::string_view s, size_t at) {
  if (at >= s.size()) return std::string_view::npos;
  const char c = s[at];
  if (c == '"') return QuotedEnd(s, at);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t i = at; i < s.size(); i++) {
      const char d = s[i];
      if (d == '"') {
        i = QuotedEnd(s, i);
        if (i == std::string_view::npos) return i;
        i--;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = at;
  while (i < s.size() && (IsWordChar(s[i]) || s[i] == '.' || s[i] == '+')) i++;
  return i == at ? std::string_view::npos : i;
}

bool IsJsonNumber(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
      return false;
  }
  return (v[0] >= '0' && v[0] <= '9') || v[0] == '-';
}

}  // namespace

// {"vtg1": {"type": "INT64", "value": 5}, "vtg2": {"type": "VARCHAR", "value": "0 bytes"}}
bool SampleDigester::ParseJson(std::string_view s, std::string_view* fault) {
  auto bad = [&](size_t at) {
    *fault = at >= s.size() ? "cut off" : "not a JSON object";
    return false;
  };
  size_t i = SkipJsonSpace(s, 1);
  if (i < s.size() && s[i] == '}') {
    i = SkipJsonSpace(s, i + 1);
    return i == s.size() || bad(i);
  }
  for (;;) {
    if (i >= s.size() || s[i] != '"') return bad(i);
    const size_t key_end = QuotedEnd(s, i);
    if (key_end == std::string_view::npos) return bad(s.size());
    const std::string_view name = s.substr(i + 1, key_end - i - 2);
    i = SkipJsonSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return bad(i);
    i = SkipJsonSpace(s, i + 1);
    if (i < s.size() && s[i] == '{') {
      // The bind variable's members; "value" is the one the sample needs.
      i = SkipJsonSpace(s, i + 1);
      bool first = true;
      for (;;) {
        if (i < s.size() && s[i] == '}' && first) break;
        if (i >= s.size() || s[i] != '"') return bad(i);
        const size_t mkey_end = QuotedEnd(s, i);
        if (mkey_end == std::string_view::npos) return bad(s.size());
        const std::string_view member = s.substr(i, mkey_end - i);
        i = SkipJsonSpace(s, mkey_end);
        if (i >= s.size() || s[i] != ':') return bad(i);
        i = SkipJsonSpace(s, i + 1);
        const size_t vend = JsonValueEnd(s, i);
        if (vend == std::string_view::npos) return bad(s.size());
        if (member == "\"value\"") {
          const std::string_view v = s.substr(i, vend - i);
          if (v.size() >= 2 && v.front() == '"') {
            AddEntry(name, v.substr(1, v.size() - 2), true);
          } else if (IsJsonNumber(v)) {
            AddEntry(name, v, true);
          }
        }
        i = SkipJsonSpace(s, vend);
        first = false;
        if (i < s.size() && s[i] == ',') {
          i = SkipJsonSpace(s, i + 1);
          continue;
        }
        if (i < s.size() && s[i] == '}') break;
        return bad(i);
      }
      i++;
    } else {
      const size_t vend = JsonValueEnd(s, i);
      if (vend == std::string_view::npos) return bad(s.size());
      i = vend;
    }
    i = SkipJsonSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      i = SkipJsonSpace(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') {
      i = SkipJsonSpace(s, i + 1);
      return i == s.size() || bad(i);
    }
    return bad(i);
  }
}

SampleAndDigest SampleDigester::Build(std::string_view statement, std::string_view bind_variables) {
  pieces_.clear();
  numbers_.clear();
  // Split at ":vtg" followed by digits; any other ":vtg" stays inside its piece.
  size_t piece_begin = 0;
  size_t from = 0;
  for (;;) {
    size_t k = statement.find(kPlaceholder, from);
    if (k == std::string_view::npos) break;
    size_t after = k + kPlaceholder.size();
    size_t digits = LeadingDigits(statement, after);
    if (digits > 0) {
      pieces_.push_back(statement.substr(piece_begin, k - piece_begin));
      numbers_.push_back(statement.substr(after, digits));
      piece_begin = after + digits;
    }
    from = after + digits;
  }
  pieces_.push_back(statement.substr(piece_begin));

  SampleAndDigest out;
  std::string_view input = statement;
  if (!numbers_.empty()) {
    input_.clear();
    for (size_t i = 0; i < pieces_.size(); i++) {
      if (i > 0) input_ += '?';
      input_.append(pieces_[i]);
    }
    input = input_;
  }
  digest::DigestView d = digester_.Digest(input);
  out.digest = d.digest;
  out.verb = d.verb;
  out.tags = d.tags;

  out.sample = statement;
  if (numbers_.empty()) return out;
  out.complete = false;
  entries_.clear();
  entries_sorted_ = false;
  constexpr std::string_view kOpen = "map[", kClose = " ]";
  if (bind_variables.size() >= kClose.size() && bind_variables.starts_with(kOpen) &&
      bind_variables.ends_with(kClose)) {
    if (!ParseSpaced(bind_variables.substr(kOpen.size(),
                                           bind_variables.size() - kOpen.size() - kClose.size()),
                     &out.bind_fault))
      return out;
  } else if (bind_variables.starts_with(kOpen) && bind_variables.ends_with("]")) {
    if (!ParseProtoText(
            bind_variables.substr(kOpen.size(), bind_variables.size() - kOpen.size() - 1),
            &out.bind_fault))
      return out;
  } else if (bind_variables.starts_with("{")) {
    if (!ParseJson(bind_variables, &out.bind_fault)) return out;
  } else if (bind_variables == "[REDACTED]" || bind_variables == "\"[REDACTED]\"") {
    return out;
  } else {
    out.bind_fault = bind_variables.starts_with(kOpen) ? "cut off" : "unknown form";
    return out;
  }

  // A placeholder used many times with a long value could multiply the text without bound;
  // a sample that outgrows the line it came from is given up (the statement as logged).
  const size_t limit = 2 * (statement.size() + bind_variables.size()) + 4096;
  sample_.clear();
  sample_.append(pieces_[0]);
  for (size_t i = 0; i < numbers_.size(); i++) {
    const Entry* value = Lookup(numbers_[i]);
    if (value == nullptr) return out;  // the statement as logged, not complete
    const Entry& entry = *value;
    if (sample_.size() + entry.value.size() + 2 + pieces_[i + 1].size() > limit) return out;
    if (entry.quote) sample_ += '"';
    sample_.append(entry.value);
    if (entry.quote) sample_ += '"';
    sample_.append(pieces_[i + 1]);
  }
  out.sample = sample_;
  out.complete = true;
  return out;
}

}  // namespace nv::vitess::querylog
