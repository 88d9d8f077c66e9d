/*
 * Formats operands by the rules of Go's fmt package. SprintfArgs copies plain text, has a
 * DirectiveReader parse flags, width and precision into a Spec, and passes verb and Spec to
 * FmtArg::Render, which picks the integer, float, text or default rendering by the operand's kind.
 * Reader and caller share the format position and the operand index by reference, so a '*' moves
 * on the operands for later verbs. Misuse is never thrown or returned as an error: it is written
 * into the output as a "%!" note.
 */
#include "core/gofmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace nv {
namespace {

// Approximates "printable" for non-ASCII runes: not a control, format, separator,
// surrogate, private-use or non-character code point.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;                        // soft hyphen (format)
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;  // spaces ok; ZW* format
  if (r == 0x2028 || r == 0x2029) return false;       // separators
  if (r >= 0x202A && r <= 0x202E) return false;       // bidi formats
  if (r >= 0x2060 && r <= 0x206F) return false;       // invisible formats
  if (r == 0xFEFF) return false;                      // BOM
  if (r >= 0xE000 && r <= 0xF8FF) return false;       // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;       // specials
  // Masking out the plane and the lowest bit matches the last two code points of each plane, such
  // as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;           // non-characters
  if (r >= 0xF0000) return false;                     // private use planes
  return true;
}

// Number of characters (code points; an invalid byte counts as one) in s.
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    char32_t r;
    size_t k = DecodeRune(s, i, r);
    // A zero from DecodeRune is taken as one bad byte; stepping over it keeps the loop moving.
    i += k ? k : 1;
  }
  return n;
}

// The first n characters of s.
std::string_view RunePrefix(std::string_view s, int n) {
  // Steps exactly as RuneCount does, so precision and width agree on what a character is.
  size_t i = 0;
  for (int c = 0; c < n && i < s.size(); c++) {
    char32_t r;
    size_t k = DecodeRune(s, i, r);
    i += k ? k : 1;
  }
  return s.substr(0, i);
}

// Width counts characters. Zero padding applies to numbers only, after the sign.
std::string Pad(std::string s, const FmtArg::Spec& spec, bool numeric = false) {
  // A negative width means that none was given.
  if (spec.width < 0) return s;
  int len = RuneCount(s);
  if (len >= spec.width) return s;
  size_t fill = spec.width - len;
  // Comes before the zero test: left-justified text is filled with spaces, since zeros at the end
  // would change a number.
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero && numeric) {
    // Zeros go behind the sign: "-5" at width 5 becomes "-0005".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// UTF-8 of a code point; an invalid one becomes U+FFFD.
std::string EncodeRune(char32_t r) {
  std::string o;
  // Replaced before the length is chosen, so an invalid code point takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    o += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte carries the high bits and each following byte six more: U+00E9 gives C3 A9.
    o += static_cast<char>(0xC0 | (r >> 6));
    o += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    o += static_cast<char>(0xE0 | (r >> 12));
    o += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (r >> 18));
    o += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (r & 0x3F));
  }
  return o;
}

// Quotes s between `quote` characters; of the two quote characters only that one is escaped.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string o(1, quote);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    // A byte that does not decode is shown as \xNN, which keeps it distinct from a genuine U+FFFD
    // in the text.
    if (n == 0) {
      o += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    i += n;
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      o += '\\';
      o += static_cast<char>(r);
      continue;
    }
    // Each continue goes on with the next character of the outer loop; only the default case
    // reaches the tests below.
    switch (r) {
      case '\a':
        o += "\\a";
        continue;
      case '\b':
        o += "\\b";
        continue;
      case '\f':
        o += "\\f";
        continue;
      case '\n':
        o += "\\n";
        continue;
      case '\r':
        o += "\\r";
        continue;
      case '\t':
        o += "\\t";
        continue;
      case '\v':
        o += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      o += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x80 || (!ascii_only && IsPrintRune(r))) {
      // Copies the original bytes; i has already moved past them, hence i - n.
      o.append(s.substr(i - n, n));
    } else if (r < 0x10000) {
      o += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      // Beyond four hex digits the long form with eight is used: U+1F600 becomes \U0001f600.
      o += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  return o + quote;
}

}  // namespace

std::string Quote(std::string_view s, bool ascii_only) { return QuoteWith(s, '"', ascii_only); }

// Goes through UTF-8 to share the escaping, so an invalid code point comes out as a quoted U+FFFD.
// Here the single quote is escaped and the double quote is not.
std::string QuoteRune(char32_t r, bool ascii_only) {
  return QuoteWith(EncodeRune(r), '\'', ascii_only);
}

namespace {

// Map entries in key order: numbers by value, everything else by its printed form.
std::vector<const std::pair<FmtArg, FmtArg>*> SortedEntries(
    const std::vector<std::pair<FmtArg, FmtArg>>& map, const std::vector<std::string>& keys) {
  // The result points into `map`, which must outlive it, and keys[i] must be the plain text of the
  // key of map[i].
  std::vector<const std::pair<FmtArg, FmtArg>*> out;
  // Indices are sorted instead of entries, so that each key text stays paired with its entry.
  std::vector<size_t> order(map.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const FmtArg& x = map[a].first;
    const FmtArg& y = map[b].first;
    using K = FmtArg::Kind;
    bool xn = x.kind() == K::kInt || x.kind() == K::kUint || x.kind() == K::kFloat;
    bool yn = y.kind() == K::kInt || y.kind() == K::kUint || y.kind() == K::kFloat;
    // Only keys of the same numeric kind compare by value; an integer against a float falls
    // through to text order.
    if (xn && yn && x.kind() == y.kind()) {
      if (x.kind() == K::kFloat) return std::stod(keys[a]) < std::stod(keys[b]);
      // Same-kind integers: the shorter text (ignoring sign) is smaller for non-negatives.
      bool xneg = keys[a][0] == '-', yneg = keys[b][0] == '-';
      if (xneg != yneg) return xneg;
      // Among negatives the longer text is the smaller number, so the result is flipped: "-10"
      // sorts before "-9", while "9" sorts before "10".
      if (keys[a].size() != keys[b].size()) return (keys[a].size() < keys[b].size()) != xneg;
      return (keys[a] < keys[b]) != xneg;
    }
    return keys[a] < keys[b];
  });
  for (size_t i : order) out.push_back(&map[i]);
  return out;
}

std::string HexBytes(std::string_view src, bool upper, const FmtArg::Spec& spec) {
  std::string o;
  for (size_t i = 0; i < src.size(); i++) {
    if (spec.space && i > 0) o += ' ';
    // With both flags each byte gets the prefix, otherwise only the first: "ab" gives "0x61 0x62"
    // for "% #x" and "0x6162" for "%#x".
    if (spec.sharp && (spec.space || i == 0)) o += upper ? "0X" : "0x";
    auto b = static_cast<unsigned char>(src[i]);
    o += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  }
  return o;
}

}  // namespace

// Gives the %v text, or the Go-syntax text of %#v when sharp is set. depth is 0 for the operand
// itself and grows by one per container level; nil and byte strings use it to choose their sharp
// form.
std::string FmtArg::RenderV(bool sharp, int depth) const {
  switch (kind_) {
    case Kind::kNil:
      // Inside a list or map an absent value is an empty interface.
      return sharp && depth > 0 ? "interface {}(nil)" : "<nil>";
    case Kind::kBool:
      return u_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      // In Go syntax unsigned values are hexadecimal, so 255 prints as 0xff, while signed ones
      // stay decimal.
      return sharp ? fmt::format("0x{:x}", u_) : std::to_string(u_);
    case Kind::kFloat:
      return FormatFloat(f_, 'g', -1, float32_ ? 32 : 64);
    case Kind::kString:
      return sharp ? Quote(s_) : s_;
    case Kind::kBytes: {
      if (sharp) {
        std::string o = depth == 0 ? "[]byte{" : "[]uint8{";
        for (size_t i = 0; i < s_.size(); i++)
          o += fmt::format("{}0x{:x}", i ? ", " : "", static_cast<unsigned char>(s_[i]));
        return o + "}";
      }
      std::string o = "[";
      for (size_t i = 0; i < s_.size(); i++)
        o += fmt::format("{}{}", i ? " " : "",
                         static_cast<unsigned>(static_cast<unsigned char>(s_[i])));
      return o + "]";
    }
    case Kind::kError:
      return sharp ? "&errors.errorString{s:" + Quote(s_) + "}" : s_;
    case Kind::kStringer:
      // Without a separate Go-syntax text the ordinary one is used for both forms.
      return sharp && go_string_ ? *go_string_ : s_;
    case Kind::kDuration:
      // The sharp form is the bare nanosecond count.
      return sharp ? std::to_string(i_) : FormatDuration(std::chrono::nanoseconds(i_));
    case Kind::kList: {
      // sharp_type_ takes precedence as the type name; type_ stands in when it is empty.
      std::string o = sharp ? (sharp_type_.empty() ? type_ : sharp_type_) + "{" : "[";
      for (size_t i = 0; i < list_.size(); i++) {
        if (i) o += sharp ? ", " : " ";
        o += list_[i].RenderV(sharp, depth + 1);
      }
      return o + (sharp ? "}" : "]");
    }
    case Kind::kMap: {
      std::vector<std::string> keys;
      // Sort texts are rendered plain even for sharp output, so %v and %#v list the entries in the
      // same order.
      for (const auto& kv : map_) keys.push_back(kv.first.RenderV(false));
      std::string o = sharp ? (sharp_type_.empty() ? type_ : sharp_type_) + "{" : "map[";
      bool first = true;
      for (const auto* kv : SortedEntries(map_, keys)) {
        if (!first) o += sharp ? ", " : " ";
        first = false;
        o += kv->first.RenderV(sharp, depth + 1) + ":" + kv->second.RenderV(sharp, depth + 1);
      }
      return o + (sharp ? "}" : "]");
    }
  }
  return "";
}

// Builds the note for a verb that does not suit the operand, such as "%!d(string=hi)". Nil has no
// type to name and gives "%!d(<nil>)". Width and flags are not applied.
std::string FmtArg::RenderBad(char verb) const {
  std::string head = std::string("%!") + verb + "(";
  switch (kind_) {
    case Kind::kNil:
      return head + "<nil>)";
    case Kind::kError:
      // Printed as the error record, not through its message method.
      return head + type_ + "=&{" + s_ + "})";
    case Kind::kDuration:
      return head + type_ + "=" + std::to_string(i_) + ")";
    default:
      return head + type_ + "=" + RenderV(false) + ")";
  }
}

std::string FmtArg::RenderString(char verb, const Spec& spec) const {
  // The text that %s, %q and %x see: the bytes of texts, the message of errors, the String()
  // of own types and durations.
  std::string text = (kind_ == Kind::kString || kind_ == Kind::kBytes) ? s_ : RenderV(false);
  if (verb == 'x' || verb == 'X') {
    // For hex, precision counts bytes of the source, not characters or output digits: "%.1x" of
    // "ab" gives 61.
    if (spec.precision >= 0 && static_cast<int>(text.size()) > spec.precision)
      text.resize(spec.precision);
    return Pad(HexBytes(text, verb == 'X', spec), spec);
  }
  std::string_view cut = text;
  // Cut before quoting, so quotes and escapes do not count: "%.2q" of "hello" gives "he" inside
  // its quotes.
  if (spec.precision >= 0) cut = RunePrefix(cut, spec.precision);
  if (verb == 'q') return Pad(Quote(cut, spec.plus), spec);
  return Pad(std::string(cut), spec);
}

std::string FmtArg::RenderInt(char verb, const Spec& spec) const {
  bool neg = kind_ == Kind::kInt && i_ < 0;
  // Negated as unsigned, because the most negative int64_t has no positive counterpart; its
  // magnitude 2^63 fits uint64_t.
  uint64_t mag = kind_ == Kind::kInt
                     ? (neg ? uint64_t(0) - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_))
                     : u_;
  std::string digits;
  // Digits are made from the magnitude and the sign is added at the end, so -255 in hex is "-ff",
  // not its two's complement.
  switch (verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    case 'c': {
      // Checked at full width before the cast to char32_t, which would drop the high bits.
      bool valid = !neg && mag <= 0x10FFFF;
      return Pad(EncodeRune(valid ? static_cast<char32_t>(mag) : 0xFFFD), spec);
    }
    case 'U': {
      std::string o = fmt::format("U+{:04X}", neg ? 0xFFFD : mag);
      // The sharp form adds the character itself when it is printable: 0x41 gives U+0041 'A'.
      if (spec.sharp && !neg && mag <= 0x10FFFF &&
          (mag < 0x80 ? mag >= 0x20 && mag != 0x7F : IsPrintRune(static_cast<char32_t>(mag)))) {
        o += " '" + EncodeRune(static_cast<char32_t>(mag)) + "'";
      }
      return Pad(o, spec);
    }
    default:
      digits = std::to_string(mag);
      break;
  }
  // An explicit precision of 0 prints nothing for the value 0.
  if (spec.precision == 0 && mag == 0) digits.clear();
  // Precision is a minimum number of digits, filled before prefix and sign are added: "%#.4x" of
  // -255 goes from "ff" to "00ff", "0x00ff" and "-0x00ff".
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, spec.precision - digits.size(), '0');
  if (spec.sharp && (verb == 'x' || verb == 'X')) digits.insert(0, verb == 'x' ? "0x" : "0X");
  // A digit string that already starts with 0 gets no second one, so 8 gives 010 and 0 stays 0.
  if (spec.sharp && verb == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
  std::string sign = neg ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  Spec pad = spec;
  // An explicit precision switches zero padding off: "%08.3d" of 7 is 007 after five spaces.
  if (spec.precision >= 0) pad.zero = false;
  return Pad(sign + digits, pad, true);
}

std::string FmtArg::RenderFloat(char verb, const Spec& spec) const {
  char f = verb == 'v' ? 'g' : static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
  int prec = spec.precision;
  // Six decimals are the default for these two only; the other forms pass the negative precision
  // on to FormatFloat.
  if (prec < 0 && (f == 'f' || f == 'e')) prec = 6;
  std::string s = FormatFloat(f_, f, prec, float32_ ? 32 : 64);
  // Infinities and NaN keep their spelling under upper-case verbs.
  if (std::isfinite(f_) && (verb == 'E' || verb == 'G' || verb == 'X')) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The text may already carry a sign, so one is added only where there is none; plus takes
  // precedence over space.
  if (spec.plus && s[0] != '-' && s[0] != '+')
    s = "+" + s;
  else if (spec.space && s[0] != '-' && s[0] != '+')
    s = " " + s;
  // Only finite values count as numeric, so infinities and NaN are padded with spaces even under
  // the zero flag.
  return Pad(s, spec, std::isfinite(f_));
}

// The order of the tests matters: %T and %#v treat every kind alike, containers then hand the verb
// down to their elements, and what remains is a single value whose kind decides whether the verb
// fits.
std::string FmtArg::Render(char verb, const Spec& spec) const {
  if (verb == 'T') return Pad(type_, spec);
  if (verb == 'v' && spec.sharp) return Pad(RenderV(true), spec);
  if (kind_ == Kind::kNil) return verb == 'v' ? Pad("<nil>", spec) : RenderBad(verb);
  if (kind_ == Kind::kList) {
    // The verb, with its flags and width, applies to each element.
    std::string o = "[";
    // Each element is padded on its own: "%3d" over 1 and 2 gives "[  1   2]".
    for (size_t i = 0; i < list_.size(); i++) o += (i ? " " : "") + list_[i].Render(verb, spec);
    return o + "]";
  }
  if (kind_ == Kind::kMap) {
    std::vector<std::string> keys;
    for (const auto& kv : map_) keys.push_back(kv.first.RenderV(false));
    std::string o = "map[";
    bool first = true;
    for (const auto* kv : SortedEntries(map_, keys)) {
      if (!first) o += " ";
      first = false;
      // Key and value both get the verb, so one of them can turn into a bad-verb note while the
      // other prints normally.
      o += kv->first.Render(verb, spec) + ":" + kv->second.Render(verb, spec);
    }
    return o + "]";
  }
  const bool integer = kind_ == Kind::kInt || kind_ == Kind::kUint;
  switch (verb) {
    case 'v':
      if (kind_ == Kind::kFloat) return RenderFloat('g', spec);
      if (integer) return RenderInt('d', spec);
      return Pad(RenderV(false), spec);
    case 't':
      if (kind_ != Kind::kBool) return RenderBad(verb);
      return Pad(u_ ? "true" : "false", spec);
    case 's':
      if (integer || kind_ == Kind::kFloat || kind_ == Kind::kBool) return RenderBad(verb);
      return RenderString(verb, spec);
    case 'q':
      if (integer) {
        // Tested before narrowing: 0x100000041 cut to 32 bits would pass for the letter A.
        bool valid = kind_ == Kind::kUint ? u_ <= 0x10FFFF : (i_ >= 0 && i_ <= 0x10FFFF);
        char32_t r = valid ? static_cast<char32_t>(kind_ == Kind::kUint ? u_ : i_) : 0xFFFD;
        return Pad(QuoteRune(r, spec.plus), spec);
      }
      if (kind_ == Kind::kFloat || kind_ == Kind::kBool) return RenderBad(verb);
      return RenderString(verb, spec);
    case 'x':
    case 'X':
      if (integer) return RenderInt(verb, spec);
      if (kind_ == Kind::kFloat) return RenderFloat(verb, spec);
      if (kind_ == Kind::kBool) return RenderBad(verb);
      // A duration lands here and has its printed text encoded in hex, whereas %d, %o and %b use
      // its nanosecond count.
      return RenderString(verb, spec);
    case 'd':
    case 'o':
    case 'b':
    case 'c':
    case 'U':
      if (integer) return RenderInt(verb, spec);
      // Wrapped anew as an integer, because RenderInt takes its value from i_ only for kInt and
      // from u_ otherwise.
      if (kind_ == Kind::kDuration) return FmtArg(i_).RenderInt(verb, spec);
      return RenderBad(verb);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (kind_ == Kind::kFloat) return RenderFloat(verb, spec);
      return RenderBad(verb);
    default:
      return RenderBad(verb);
  }
}

namespace {

// Reads one directive after its '%': flags, width and precision (numbers, or '*' taking the next
// operand), leaving `i` on the verb. Bad '*' operands are reported into `out` as Go does.
class DirectiveReader {
 public:
  // Keeps references to the caller's position, operand index and output, so it must not outlive
  // them; SprintfArgs uses a temporary for each directive.
  DirectiveReader(std::string_view format, size_t& i, const std::vector<FmtArg>& args, size_t& argi,
                  std::string& out)
      : format_(format), i_(i), args_(args), argi_(argi), out_(out) {}

  FmtArg::Spec Read() {
    FmtArg::Spec spec;
    ReadFlags(spec);
    if (Peek('*')) {
      Star(spec, true);
    } else {
      // Without digits the width keeps its default.
      Digits(spec.width);
    }
    if (Peek('.')) {
      i_++;
      if (Peek('*')) {
        Star(spec, false);
      } else {
        // A point with no digits after it means precision 0, so "%.f" prints no decimals.
        spec.precision = 0;
        Digits(spec.precision);
      }
    }
    return spec;
  }

 private:
  bool Peek(char c) const { return i_ < format_.size() && format_[i_] == c; }

  void ReadFlags(FmtArg::Spec& spec) {
    for (; i_ < format_.size(); i_++) {
      char f = format_[i_];
      if (f == '+') {
        spec.plus = true;
      } else if (f == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        // Together with the minus branch this lets '-' win over '0' in whichever order they
        // appear.
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
  }

  // A * takes the number from the next operand, which must be an integer.
  void Star(FmtArg::Spec& spec, bool width) {
    i_++;
    bool ok = false;
    int64_t n = 0;
    if (argi_ < args_.size()) {
      // The operand is used up even when it turns out not to be an integer, so the verb takes the
      // one after it.
      const FmtArg& a = args_[argi_++];
      if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
        // Printing and parsing again handles signed and unsigned operands in one way; the bounds
        // below keep an operand from asking for huge padding.
        std::string digits = a.Render('d', {});
        n = std::strtoll(digits.c_str(), nullptr, 10);
        ok = digits.size() < 8 && n <= 1'000'000 && n >= -1'000'000;
      }
    }
    if (width) {
      // A negative width means left-justify: -5 acts like the minus flag with width 5.
      if (ok && n < 0) {
        spec.minus = true;
        spec.zero = false;
        n = -n;
      }
      spec.width = ok ? static_cast<int>(n) : -1;
      if (!ok) out_ += "%!(BADWIDTH)";
    } else {
      // Precision has no such reading, so a negative one is reported as bad.
      ok = ok && n >= 0;
      spec.precision = ok ? static_cast<int>(n) : -1;
      if (!ok) out_ += "%!(BADPREC)";
    }
  }

  void Digits(int& v) {
    if (i_ >= format_.size() || format_[i_] < '0' || format_[i_] > '9') return;
    v = 0;
    while (i_ < format_.size() && format_[i_] >= '0' && format_[i_] <= '9') {
      // Stops growing at a million, so v never exceeds 9'999'999 and int cannot overflow; the
      // remaining digits are still consumed to reach the verb.
      if (v < 1'000'000) v = v * 10 + (format_[i_] - '0');
      i_++;
    }
  }

  std::string_view format_;
  size_t& i_;
  const std::vector<FmtArg>& args_;
  size_t& argi_;
  std::string& out_;
};

// Operands no verb used: "%!(EXTRA type=value, ...)".
void AppendExtra(std::string& out, const std::vector<FmtArg>& args, size_t argi) {
  // One operand too many, as in "%d" with 1 and 2, yields "1%!(EXTRA int=2)".
  if (argi >= args.size()) return;
  out += "%!(EXTRA ";
  for (size_t k = argi; k < args.size(); k++) {
    if (k > argi) out += ", ";
    if (args[k].kind() == FmtArg::Kind::kNil) {
      out += "<nil>";
    } else {
      out += args[k].type_name() + "=" + args[k].Render('v', {});
    }
  }
  out += ")";
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    i++;
    const FmtArg::Spec spec = DirectiveReader(format, i, args, argi, out).Read();
    // The format ended inside a directive. Leaving the loop still lets AppendExtra report the
    // unused operands.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is a whole character, not a byte.
    char32_t r;
    size_t n = DecodeRune(format, i, r);
    // No multi-byte character is a valid verb, so it is reported whole, with the operand it uses
    // up. ASCII and undecodable bytes go on below as a single byte.
    if (n > 1) {
      std::string verb_text(format.substr(i, n));
      i += n;
      out += "%!" + verb_text +
             (argi < args.size()
                  ? "(" + args[argi].type_name() + "=" + args[argi].Render('v', {}) + ")"
                  : "(MISSING)");
      if (argi < args.size()) argi++;
      continue;
    }
    char verb = format[i++];
    // A percent sign takes no operand, so it is handled before the check for missing ones.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d %d" with only 1 gives "1 %!d(MISSING)"; the rest of the format is still processed.
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += args[argi++].Render(verb, spec);
  }
  AppendExtra(out, args, argi);
  return out;
}

// Puts a space between all operands, strings included; no newline is added, so a caller that wants
// one must append it.
std::string SprintlnArgs(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += args[i].Render('v', {});
  }
  return out;
}

std::string SprintArgs(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    bool is_str = args[i].kind() == FmtArg::Kind::kString;
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (i > 0 && !is_str && args[i - 1].kind() != FmtArg::Kind::kString) out += ' ';
    out += args[i].Render('v', {});
  }
  return out;
}

}  // namespace nv
