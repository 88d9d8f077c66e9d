// Process-wide digest settings: the atomic flags word, the length limit, stopwords, tag
// delimiters, tag allow/deny lists, column-strip and literal-protection expressions.
// The flags word is atomic and the tag lists are guarded by one mutex; every other setting
// is written at start-up, before the first digest, and read afterwards without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace nv::digest {

// Bits of the digest flags word.
inline constexpr uint32_t kFlagMySQL = 0x2;               // MySQL lexical dialect
inline constexpr uint32_t kFlagCollectComments = 0x1000;  // collect comment text
inline constexpr uint32_t kFlagKeepHexInNames = 0x10000;  // decimal mode for object names
inline constexpr uint32_t kFlagNoLengthLimit = 0x20000;   // no length limit, no truncation

inline constexpr int kDefaultMaxDigestLength = 2048;
inline constexpr int kMaxDigestLengthCap = 65000;

// The global flags word, read atomically by every digest (initially kFlagMySQL).
uint32_t GlobalFlags();
void SetGlobalFlags(uint32_t flags);

// Length limit L; values below 1 or above 65000 become 65000.
void SetMaxDigestLength(int length);
int MaxDigestLength();

// Words that cut the digest after their first occurrence; empty entries are skipped.
void SetStopwords(const std::vector<std::string>& words);
const std::vector<std::string>& Stopwords();

// The separator and split characters of comment tags ("= " by default).
class DelimitersType {
 public:
  DelimitersType() = default;
  // Accepts 0, 2 or 4 characters; one character gets a space appended. Otherwise the error
  // "invalid number of delimiters" and the value is unchanged.
  Error Set(std::string_view value);
  // The separator bytes: the first character, plus the third when it differs.
  std::string GetSeparator() const;
  // The split bytes: the second character, plus the fourth when it differs.
  std::string GetSplit() const;
  // The value as set.
  const std::string& String() const { return value_; }

 private:
  std::string value_ = "= ";
};

void SetTagDelimiters(const DelimitersType& delimiters);
const DelimitersType& TagDelimiters();

// Replace the tag deny or allow list under the tag-list mutex; empty names are skipped.
// The deny list starts as {"uuid"}, the allow list empty.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);
// True when a tag with this (normalised) name is kept: in the allow list when that is
// non-empty, otherwise not in the deny list. Takes the tag-list mutex.
bool TagAllowed(std::string_view name);

// Installs the column-strip expression for each verb of insert, select, update (all three
// when verbs is empty). An empty expression removes it. Errors: "unsupported verb: <verb>",
// or the expression's compile error (the expression is then removed).
Error SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs = {});

// Literal protection: "*" protects every name, another non-empty expression protects the
// prefix it matches, empty switches protection off. Returns the compile error, if any.
Error SetPreserveLiteralRegexp(std::string_view expression);

// Read-only view of the expressions, for the normaliser.
struct StripExpressions {
  const re2::RE2* insert = nullptr;
  const re2::RE2* select = nullptr;
  const re2::RE2* update = nullptr;
  bool any() const { return insert || select || update; }
};
StripExpressions ColumnStripExpressions();
const re2::RE2* ProtectExpression();
bool ProtectAll();

// Restores every setting to its initial value (for tests and the command's start).
void ResetSettings();

}  // namespace nv::digest
