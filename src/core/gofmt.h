// Message formatting with printf-like verbs: %s %d %v %q %+q %#v %T %t %x %X %o %b %c %f %e
// %g %%, with the flags + - # space 0, width and precision (also as *). Every log line and
// error text goes through it, so the messages read exactly as written in the code.
// Thread-safe (pure functions).
//
// Values are wrapped in FmtArg, which knows their kind (for %T and %v) and renders lists in
// square brackets separated by spaces, maps as map[k:v ...] with sorted keys, an absent value
// or nil error as <nil>, durations as 1h2m3.5s, and floats in their shortest round-trip form.
// A verb applied to a list or map applies to each element. A verb that does not fit the value
// renders as %!d(string=x); a missing operand as %!d(MISSING); operands left over as
// %!(EXTRA int=1, string=a); a bad * width or precision as %!(BADWIDTH) / %!(BADPREC).
//
// Own types print through members: String() for %v and %s, GoString() for %#v, and a static
// TypeName() for %T. JSON values: see core/gofmt_json.h.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace nv {

class FmtArg;

// Types with a String() member print it for %s and %v.
template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// Types with a GoString() member print it for %#v (the debugging form).
template <class T>
concept HasGoStringMethod = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string>;
};

// Types with a static TypeName() print it for %T and in the names of lists and maps of them.
template <class T>
concept HasTypeName = requires {
  { T::TypeName() } -> std::convertible_to<std::string>;
};

class FmtArg {
 public:
  enum class Kind {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,
    kError,
    kDuration,
    kList,
    kMap,
    kStringer
  };

  FmtArg(std::nullptr_t) : kind_(Kind::kNil), type_("<nil>") {}         // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), type_("bool"), u_(b ? 1 : 0) {}  // NOLINT
  FmtArg(char c)
      : kind_(Kind::kInt), type_("int32"), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), type_(SignedName<T>()), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : kind_(Kind::kUint), type_(UnsignedName<T>()), u_(v) {}                       // NOLINT
  FmtArg(float v) : kind_(Kind::kFloat), type_("float32"), f_(v), float32_(true) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kFloat), type_("float64"), f_(v) {}                 // NOLINT
  FmtArg(const char* s)                                                              // NOLINT
      : kind_(s ? Kind::kString : Kind::kNil), type_(s ? "string" : "<nil>"), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), type_("string"), s_(s) {}    // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), type_("string"), s_(s) {}  // NOLINT
  FmtArg(const Error& e)                                                          // NOLINT
      : kind_(!e.ok() ? Kind::kError : Kind::kNil),
        type_(!e.ok() ? "*errors.errorString" : "<nil>"),
        s_(e.message()) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        type_("time.Duration"),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class T>
  FmtArg(const std::optional<T>& v) : FmtArg(nullptr) {  // NOLINT
    if (v) *this = FmtArg(*v);
  }
  template <class T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::kList) {  // NOLINT
    if constexpr (std::is_same_v<T, uint8_t>) {
      kind_ = Kind::kBytes;
      type_ = "[]uint8";
      s_.assign(v.begin(), v.end());
    } else {
      for (const auto& x : v) list_.emplace_back(x);
      type_ = "[]" + ElemType<T>();
    }
  }
  template <class K, class V>
  FmtArg(const std::map<K, V>& m) : kind_(Kind::kMap) {  // NOLINT
    for (const auto& [k, v] : m) map_.emplace_back(FmtArg(k), FmtArg(v));
    type_ = "map[" + ElemType<K>() + "]" + ElemType<V>();
  }
  template <class K, class V>
  FmtArg(const std::unordered_map<K, V>& m) : kind_(Kind::kMap) {  // NOLINT
    for (const auto& [k, v] : m) map_.emplace_back(FmtArg(k), FmtArg(v));
    type_ = "map[" + ElemType<K>() + "]" + ElemType<V>();
  }
  template <class T>
  requires((HasStringMethod<T> || HasGoStringMethod<T>)&&!std::convertible_to<T, std::string_view>)
      FmtArg(const T& v)
      : kind_(Kind::kStringer), type_(TypeOf<T>()) {  // NOLINT
    if constexpr (HasStringMethod<T>) s_ = v.String();
    if constexpr (HasGoStringMethod<T>) {
      go_string_ = v.GoString();
      if constexpr (!HasStringMethod<T>) s_ = *go_string_;
    }
  }

  // A value of a named kind (for %T), e.g. FmtArg::Typed("map[string]interface {}", "map[...]").
  static FmtArg Typed(std::string type_name, std::string text) {
    FmtArg a(text);
    a.kind_ = Kind::kStringer;
    a.type_ = std::move(type_name);
    return a;
  }
  // A list of already wrapped values; `type_name` is printed by %T and heads the %#v form.
  static FmtArg List(std::string type_name, std::vector<FmtArg> items) {
    FmtArg a(nullptr);
    a.kind_ = Kind::kList;
    a.type_ = std::move(type_name);
    a.list_ = std::move(items);
    return a;
  }
  // A map of already wrapped keys and values (printed sorted by key).
  static FmtArg Map(std::string type_name, std::vector<std::pair<FmtArg, FmtArg>> items) {
    FmtArg a(nullptr);
    a.kind_ = Kind::kMap;
    a.type_ = std::move(type_name);
    a.map_ = std::move(items);
    return a;
  }
  // The same value printed as `type_name` by %T (the %#v form of lists and maps keeps the
  // element types).
  FmtArg WithTypeName(std::string type_name) && {
    if (sharp_type_.empty()) sharp_type_ = type_;
    type_ = std::move(type_name);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::string& type_name() const { return type_; }

  // Renders the value for one verb. `spec` holds flags/width/precision already parsed.
  struct Spec {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    int width = -1, precision = -1;
  };
  std::string Render(char verb, const Spec& spec) const;

 private:
  template <class T>
  static const char* SignedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  }
  template <class T>
  static const char* UnsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
  template <class T>
  struct IsVector : std::false_type {};
  template <class U>
  struct IsVector<std::vector<U>> : std::true_type {
    using Elem = U;
  };
  template <class T>
  struct IsMap : std::false_type {};
  template <class K, class V>
  struct IsMap<std::map<K, V>> : std::true_type {
    using Key = K;
    using Value = V;
  };
  template <class K, class V>
  struct IsMap<std::unordered_map<K, V>> : std::true_type {
    using Key = K;
    using Value = V;
  };
  template <class T>
  static std::string TypeOf() {
    if constexpr (HasTypeName<T>)
      return T::TypeName();
    else
      return "stringer";
  }
  template <class T>
  static std::string ElemType() {
    if constexpr (HasTypeName<T>)
      return T::TypeName();
    else if constexpr (std::is_convertible_v<T, std::string_view>)
      return "string";
    else if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_same_v<T, char>)
      return "int32";
    else if constexpr (std::is_same_v<T, double>)
      return "float64";
    else if constexpr (std::is_same_v<T, float>)
      return "float32";
    else if constexpr (std::is_same_v<T, Error>)
      return "error";
    else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>)
      return SignedName<T>();
    else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>)
      return UnsignedName<T>();
    else if constexpr (IsVector<T>::value)
      return "[]" + ElemType<typename IsVector<T>::Elem>();
    else if constexpr (IsMap<T>::value)
      return "map[" + ElemType<typename IsMap<T>::Key>() + "]" +
             ElemType<typename IsMap<T>::Value>();
    else
      return "interface {}";
  }

  std::string RenderV(bool sharp, int depth = 0) const;
  std::string RenderBad(char verb) const;
  std::string RenderString(char verb, const Spec& spec) const;
  std::string RenderInt(char verb, const Spec& spec) const;
  std::string RenderFloat(char verb, const Spec& spec) const;

  Kind kind_ = Kind::kNil;
  std::string type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool float32_ = false;
  std::string s_;
  std::vector<FmtArg> list_;
  std::vector<std::pair<FmtArg, FmtArg>> map_;
  std::optional<std::string> go_string_;  // the %#v form of an own type
  std::string sharp_type_;                // the type heading the %#v form, when not type_
};

// Formats `format` with the arguments. Mismatches render as %!d(string=x), %!s(MISSING),
// %!(EXTRA type=value) rather than failing.
std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Operands in their default form separated by single spaces (a "line of values").
std::string SprintlnArgs(const std::vector<FmtArg>& args);
template <class... A>
std::string Sprintln(const A&... args) {
  return SprintlnArgs(std::vector<FmtArg>{FmtArg(args)...});
}

// Operands concatenated, with a space only between two operands of which neither is a string.
std::string SprintArgs(const std::vector<FmtArg>& args);
template <class... A>
std::string Sprint(const A&... args) {
  return SprintArgs(std::vector<FmtArg>{FmtArg(args)...});
}

// Error with a formatted text.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

// %q of a text; with ascii_only, %+q (every non-ASCII or non-printable character escaped).
std::string Quote(std::string_view s, bool ascii_only = false);

// %q of a character (code point): single quotes, e.g. 'a', '\n', '\''.
std::string QuoteRune(char32_t r, bool ascii_only = false);

// A float in the given format ('g', 'e', 'f', or 'x' for [-]0x1.8p+00); precision -1 means
// the shortest digits that read back to the same value. With 'g' and shortest digits the
// exponent form is used when the exponent is below -4 or at least 6 (so 1000000 prints as
// 1e+06, 123456.7 as is).
std::string FormatFloat(double v, char fmt, int precision, int bitsize = 64);

// Duration in the 1h2m3.5s form.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nv
