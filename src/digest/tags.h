// Comment tags (key=value pairs that applications put in SQL block comments), the
// collection of comment text, and the block-comment skipper that feeds both.
// Functions are reentrant; the allow/deny lists are read under their mutex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nv::digest {

// One normalised comment tag.
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Appends to tags the tags found in one block-comment body (the bytes between "/*" and
// "*/"), given the separator and split bytes. Names and values are normalised; names that
// the allow/deny lists reject and empty values are dropped.
void ExtractTags(std::string_view body, std::string_view separators, std::string_view splits,
                 std::vector<Tag>* tags);

// Adds one comment body to the collected comment text ("/* first second " so far).
void CollectComment(std::string_view body, std::string* collector);

// Everything one block comment needs besides its bytes.
struct CommentSink {
  std::string_view separators;
  std::string_view splits;
  std::vector<Tag>* tags = nullptr;
  std::string* collector = nullptr;  // null: comment text is not collected
};

struct CommentSkip {
  size_t consumed = 0;      // bytes up to and including "*/" and the whitespace after it
  bool whitespace = false;  // whether whitespace followed "*/"
};

// Skips the block comment that opens at s[0..1] == "/*", extracting its tags and collecting
// its text. An unterminated comment consumes all of s (its text is collected, no tags).
CommentSkip SkipDashStarComment(std::string_view s, const CommentSink& sink);

}  // namespace nv::digest
