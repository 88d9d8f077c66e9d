/*
 * Turns block comments into normalised tags and collected comment text. SkipDashStarComment finds
 * the closing marker, passes the body to ExtractTags and CollectComment when the sink has a place
 * for their results, and tells the caller how far to advance. ExtractTags looks for a separator,
 * walks back over the key and forward to the next split byte, then filters and normalises the
 * pair.
 */
#include "digest/tags.h"

#include "digest/char_class.h"
#include "digest/scanner.h"
#include "digest/settings.h"

namespace nv::digest {

namespace {

bool IsKeyByte(char c) { return In(kWordSet, c) || c == '-' || c == '.'; }

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

std::string_view Trim(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && In(kSpaceSet, v[b])) b++;
  while (e > b && In(kSpaceSet, v[e - 1])) e--;
  return v.substr(b, e - b);
}

// Normalises text into out with DigestValue (mode clear); out keeps its capacity.
void Normalised(std::string_view text, std::string* out) {
  out->assign(text);
  out->resize(DigestValue(out->data(), out->size(), false));
}

}  // namespace

void ExtractTags(std::string_view body, std::string_view separators, std::string_view splits,
                 std::vector<Tag>* tags) {
  if (body.size() <= 2 || separators.empty()) return;
  size_t end = body.size();
  // Without this, a value running to the end would hide its closing ']' behind the space when
  // whitespace is not a split byte.
  if (In(kSpaceSet, body[end - 1])) end--;
  const std::string_view region = body.substr(0, end);
  size_t pos = 0;
  while (pos < region.size()) {
    size_t sep = region.find_first_of(separators, pos);
    // A separator exactly at the scan position ends the whole extraction: in "a===b c=d" the
    // doubled separator moves pos to 3, where the third '=' stops the scan with no tags.
    if (sep == std::string_view::npos || sep == pos) return;
    size_t key_start = sep;
    while (key_start > 0 && IsKeyByte(region[key_start - 1])) key_start--;
    if (key_start == sep) {
      pos = sep + 1;
      continue;
    }
    const bool bracket = key_start > 0 && region[key_start - 1] == '[';
    // A doubled separator, as in "a==b", is a comparison and not a tag, so both bytes are skipped.
    if (sep + 1 < region.size() && separators.find(region[sep + 1]) != std::string_view::npos) {
      pos = sep + 2;
      continue;
    }
    size_t value_start = sep + 1;
    size_t value_end =
        splits.empty() ? std::string_view::npos : region.find_first_of(splits, value_start);
    if (value_end == std::string_view::npos) value_end = region.size();
    // Advance before the checks below, since their continue would otherwise find the same pair
    // again.
    pos = value_end;
    std::string_view value = region.substr(value_start, value_end - value_start);
    if (bracket && !value.empty() && value.back() == ']') value.remove_suffix(1);
    if (value.empty()) continue;

    std::string name;
    Normalised(region.substr(key_start, sep - key_start), &name);
    // The lists are asked about the normalised name, so "My.Key" is looked up as "my_key".
    if (!TagAllowed(name)) continue;
    value = Trim(value);
    // Peels matching quotes layer by layer, so "'`v`'" becomes v. The size check keeps a lone
    // quote from pairing with itself.
    while (value.size() > 1 && IsQuote(value.front()) && value.front() == value.back()) {
      value = Trim(value.substr(1, value.size() - 2));
    }
    std::string normalised_value;
    Normalised(value, &normalised_value);
    if (normalised_value.empty()) continue;
    tags->push_back(Tag{std::move(name), std::move(normalised_value)});
  }
}

void CollectComment(std::string_view body, std::string* collector) {
  if (body.empty()) return;
  if (collector->empty()) collector->assign("/* ");
  collector->append(body);
  if (collector->back() != ' ') collector->push_back(' ');
}

CommentSkip SkipDashStarComment(std::string_view s, const CommentSink& sink) {
  size_t close = s.size() < 2 ? std::string_view::npos : s.find("*/", 2);
  if (close == std::string_view::npos) {
    if (sink.collector && s.size() > 2) CollectComment(s.substr(2), sink.collector);
    return {s.size(), false};
  }
  std::string_view body = s.substr(2, close - 2);
  if (sink.tags) ExtractTags(body, sink.separators, sink.splits, sink.tags);
  if (sink.collector) CollectComment(body, sink.collector);
  size_t after = close + 2;
  size_t ws = SkipWhitespace(s.substr(after));
  return {after + ws, ws > 0};
}

}  // namespace nv::digest
