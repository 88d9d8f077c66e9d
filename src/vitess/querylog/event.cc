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

const std::string_view* SampleDigester::Lookup(std::string_view number) {
  // Few entries: the last one with the number wins.
  constexpr size_t kLinear = 8;
  if (entries_.size() <= kLinear) {
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].number == number) return &entries_[i].value;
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
  return &std::prev(it)->value;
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
  constexpr std::string_view kOpen = "map[", kClose = " ]";
  if (bind_variables.size() < kClose.size() || !bind_variables.starts_with(kOpen) ||
      !bind_variables.ends_with(kClose))
    return out;
  std::string_view inner =
      bind_variables.substr(kOpen.size(), bind_variables.size() - kOpen.size() - kClose.size());

  entries_.clear();
  entries_sorted_ = false;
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
      std::string_view name = entry.substr(0, c1);
      if (name.size() > 3 && name.starts_with("vtg"))
        entries_.push_back({name.substr(3), entry.substr(c3 + 1), entries_.size()});
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }

  // A placeholder used many times with a long value could multiply the text without bound;
  // a sample that outgrows the line it came from is given up (the statement as logged).
  const size_t limit = 2 * (statement.size() + bind_variables.size()) + 4096;
  sample_.clear();
  sample_.append(pieces_[0]);
  for (size_t i = 0; i < numbers_.size(); i++) {
    const std::string_view* value = Lookup(numbers_[i]);
    if (value == nullptr) return out;  // the statement as logged, not complete
    if (sample_.size() + value->size() + pieces_[i + 1].size() > limit) return out;
    sample_.append(*value);
    sample_.append(pieces_[i + 1]);
  }
  out.sample = sample_;
  out.complete = true;
  return out;
}

}  // namespace nv::vitess::querylog
