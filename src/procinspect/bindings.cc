/*
 * Parses, prints and compares lists of bind addresses with an optional namespace, written "a,b" or
 * "ns@(a,b)". ParseBindings and NormaliseBindings give either a Bindings with at least one address
 * or nullopt, and String turns it back into text, on which Equal relies. The free functions extend
 * printing and comparing to absent values.
 */
#include "procinspect/bindings.h"

#include <algorithm>

#include "net/address.h"

namespace nv::procinspect {
namespace {

constexpr std::string_view kOpen = "@(";

// An empty text gives one empty part, and so does a trailing comma. The parts point into the
// caller's text and must not outlive it.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Bindings::String() const {
  std::string list = Join(bind);
  if (namespace_.empty()) return list;
  return namespace_ + "@(" + list + ")";
}

// Order counts here, unlike in Contains: "a,b" and "b,a" differ.
bool Bindings::Equal(const Bindings& other) const { return String() == other.String(); }

bool Bindings::Contains(const Bindings& other) const {
  if (namespace_ != other.namespace_) return false;
  if (bind.size() < other.bind.size()) return false;
  // Compared as sets even when both lists are equally long: the same addresses listed in
  // another order (socket tables have no fixed order) still cover each other.
  for (const std::string& addr : other.bind) {
    if (std::find(bind.begin(), bind.end(), addr) == bind.end()) return false;
  }
  return true;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view list = text;
  // An "@" anywhere commits the text to the namespace form: exactly one "@(", something before it,
  // and at least one character ahead of the closing ")".
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find(kOpen);
    if (at == std::string_view::npos ||
        text.find(kOpen, at + kOpen.size()) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view ns = text.substr(0, at);
    std::string_view rest = text.substr(at + kOpen.size());
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    out.namespace_ = std::string(ns);
    list = rest.substr(0, rest.size() - 1);
  }
  // One address that yields nothing rejects the whole text; NormaliseBindings instead skips such
  // an address.
  for (std::string_view addr : SplitCommas(list)) {
    if (resolve) {
      std::vector<std::string> found = net::GetOrResolveBindStr(addr);
      if (found.empty()) return std::nullopt;
      out.bind.insert(out.bind.end(), found.begin(), found.end());
    } else {
      std::string b = net::GetBindStr(addr);
      if (b.empty()) return std::nullopt;
      out.bind.push_back(std::move(b));
    }
  }
  if (out.bind.empty()) return std::nullopt;
  // Equal compares text, so resolved addresses are sorted to make the order of lookup results
  // irrelevant. Without resolve the written order stays.
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  return out;
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : ""; }

// Two absent values are equal; an absent and a present one are not.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

// An absent value is contained only in another absent one, not in every list.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) return !a && !b;
  return a->Contains(*b);
}

std::optional<Bindings> NormaliseBindings(const std::vector<std::string>& addresses,
                                          std::string namespace_name) {
  Bindings out;
  out.namespace_ = std::move(namespace_name);
  for (const std::string& addr : addresses) {
    std::string b = net::GetBindStr(addr);
    if (!b.empty()) out.bind.push_back(std::move(b));
  }
  if (out.bind.empty()) return std::nullopt;
  return out;
}

}  // namespace nv::procinspect
