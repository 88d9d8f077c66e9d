// Server bindings: a list of normalised bind addresses ("10.0.0.5:80", "[::1]:3306"), with
// an optional network-namespace name. Text form "a,b" or "ns@(a,b)". No bindings is
// represented as std::nullopt. Plain values and pure functions (ParseBindings with name
// resolution blocks on DNS); thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::procinspect {

struct Bindings {
  std::vector<std::string> bind;  // normalised bind strings
  std::string namespace_;         // empty for the host's own network namespace

  // The addresses joined with ","; with a namespace, namespace + "@(" + addresses + ")".
  std::string String() const;
  // The text forms are identical.
  bool Equal(const Bindings& other) const;
  // True when these bindings cover `other`: same namespace, and every address of `other`
  // occurs in this list (in any order).
  bool Contains(const Bindings& other) const;
};

// Parses "a,b" or "ns@(a,b)". Without `resolve` every address must be a literal bind address
// (net::GetBindStr); with it, host names are looked up, each may give several addresses and
// the whole list is sorted. Any malformed part, or no address at all, gives none.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// The text form; empty for none.
std::string String(const std::optional<Bindings>& b);
// Equal text forms (none equals only none).
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
// a covers b: both none is true, one of them none is false, else Bindings::Contains.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Normalises each "ip:port" text without name resolution; texts that do not normalise are
// dropped. None when no address remains.
std::optional<Bindings> NormaliseBindings(const std::vector<std::string>& addresses,
                                          std::string namespace_name);

}  // namespace nv::procinspect
