/*
 * Keeps the digest settings in variables at namespace scope, replaced by setters and read through
 * plain accessors. Several accessors return references or raw pointers into that storage, so
 * replacing or resetting an expression leaves pointers obtained earlier dangling. The flags word
 * and the tag lists have their own synchronisation; the rest must be set before digests run.
 */
#include "digest/settings.h"

#include <re2/re2.h>

#include <mutex>
#include <set>

namespace nv::digest {

namespace {

// Relaxed order is enough because the word stands alone: reading it is not meant to make other
// settings visible.
std::atomic<uint32_t> g_flags{kFlagMySQL};
int g_max_length = kDefaultMaxDigestLength;
std::vector<std::string> g_stopwords;
DelimitersType g_delimiters;

std::mutex g_tag_mu;
// std::less<> allows lookup by string_view without building a string.
std::set<std::string, std::less<>> g_deny{"uuid"};
std::set<std::string, std::less<>> g_allow;

// A null pointer means that no expression is installed.
std::unique_ptr<re2::RE2> g_strip_insert, g_strip_select, g_strip_update;
std::unique_ptr<re2::RE2> g_protect;
bool g_protect_all = false;

// A failed compile clears *out, so the previous expression does not stay in force. Logging is off
// because the error text goes back to the caller.
Error Compile(std::string_view expression, std::unique_ptr<re2::RE2>* out) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re =
      std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) {
    out->reset();
    return Error(re->error());
  }
  *out = std::move(re);
  return Error();
}

// Dropping empty names matters for the allow list: a single empty entry would make it non-empty
// and so reject every named tag.
std::set<std::string, std::less<>> NonEmpty(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> s;
  for (const auto& n : names)
    if (!n.empty()) s.insert(n);
  return s;
}

}  // namespace

uint32_t GlobalFlags() { return g_flags.load(std::memory_order_relaxed); }
void SetGlobalFlags(uint32_t flags) { g_flags.store(flags, std::memory_order_relaxed); }

void SetMaxDigestLength(int length) {
  // Both 0 and 70000 give 65000, while 1 is kept.
  g_max_length = (length < 1 || length > kMaxDigestLengthCap) ? kMaxDigestLengthCap : length;
}
int MaxDigestLength() { return g_max_length; }

void SetStopwords(const std::vector<std::string>& words) {
  g_stopwords.clear();
  for (const auto& w : words)
    if (!w.empty()) g_stopwords.push_back(w);
}
const std::vector<std::string>& Stopwords() { return g_stopwords; }

Error DelimitersType::Set(std::string_view value) {
  if (value.size() == 1) {
    // ":" is stored as ": ", so the split character defaults to a space.
    value_ = std::string(value) + " ";
    return Error();
  }
  if (value.size() != 0 && value.size() != 2 && value.size() != 4) {
    return Error("invalid number of delimiters");
  }
  value_ = std::string(value);
  return Error();
}

// Characters 0 and 2 are separators, 1 and 3 are splits. "=;:," gives "=:" here and ";," from
// GetSplit; "=;=," gives a single "=".
std::string DelimitersType::GetSeparator() const {
  std::string s;
  if (value_.empty()) return s;
  s += value_[0];
  if (value_.size() == 4 && value_[2] != value_[0]) s += value_[2];
  return s;
}

std::string DelimitersType::GetSplit() const {
  std::string s;
  if (value_.size() < 2) return s;
  s += value_[1];
  if (value_.size() == 4 && value_[3] != value_[1]) s += value_[3];
  return s;
}

void SetTagDelimiters(const DelimitersType& delimiters) { g_delimiters = delimiters; }
const DelimitersType& TagDelimiters() { return g_delimiters; }

void SetDenylistedTags(const std::vector<std::string>& names) {
  auto s = NonEmpty(names);
  // The set is built before the lock is taken and the old one is freed after its release, so the
  // mutex covers just the swap.
  std::lock_guard<std::mutex> lock(g_tag_mu);
  g_deny.swap(s);
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  auto s = NonEmpty(names);
  std::lock_guard<std::mutex> lock(g_tag_mu);
  g_allow.swap(s);
}

bool TagAllowed(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_tag_mu);
  // A non-empty allow list decides alone: a name on both lists is kept.
  if (!g_allow.empty()) return g_allow.find(name) != g_allow.end();
  return g_deny.find(name) == g_deny.end();
}

// Verbs are handled in order, each with its own compiled copy. With {"select", "delete"} the
// select expression is already replaced when the error for "delete" is returned.
Error SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAllVerbs = {"insert", "select", "update"};
  for (const auto& verb : verbs.empty() ? kAllVerbs : verbs) {
    std::unique_ptr<re2::RE2>* slot;
    if (verb == "insert") {
      slot = &g_strip_insert;
    } else if (verb == "select") {
      slot = &g_strip_select;
    } else if (verb == "update") {
      slot = &g_strip_update;
    } else {
      return Error("unsupported verb: " + verb);
    }
    if (expression.empty()) {
      slot->reset();
      continue;
    }
    if (Error err = Compile(expression, slot); !err.ok()) return err;
  }
  return Error();
}

Error SetPreserveLiteralRegexp(std::string_view expression) {
  // Both forms of protection are cleared first, so they cannot be active together and a failed
  // compile leaves protection off.
  g_protect.reset();
  g_protect_all = false;
  // "*" must be tested before compiling, since it is not a valid expression by itself.
  if (expression == "*") {
    g_protect_all = true;
    return Error();
  }
  if (expression.empty()) return Error();
  return Compile(expression, &g_protect);
}

// The pointers are borrowed; ownership stays with the variables above.
StripExpressions ColumnStripExpressions() {
  return {g_strip_insert.get(), g_strip_select.get(), g_strip_update.get()};
}
const re2::RE2* ProtectExpression() { return g_protect.get(); }
bool ProtectAll() { return g_protect_all; }

void ResetSettings() {
  SetGlobalFlags(kFlagMySQL);
  g_max_length = kDefaultMaxDigestLength;
  g_stopwords.clear();
  g_delimiters = DelimitersType();
  // The tag lists are reset through their setters so that the mutex is taken.
  SetDenylistedTags({"uuid"});
  SetAllowlistedTags({});
  g_strip_insert.reset();
  g_strip_select.reset();
  g_strip_update.reset();
  g_protect.reset();
  g_protect_all = false;
}

}  // namespace nv::digest
