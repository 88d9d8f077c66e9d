#include "core/gofmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace nv {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Approximates "printable" for non-ASCII runes: not a control, format, separator,
// surrogate, private-use or non-character code point.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;                                  // soft hyphen (format)
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;            // spaces ok; ZW* format
  if (r == 0x2028 || r == 0x2029) return false;                 // separators
  if (r >= 0x202A && r <= 0x202E) return false;                 // bidi formats
  if (r >= 0x2060 && r <= 0x206F) return false;                 // invisible formats
  if (r == 0xFEFF) return false;                                // BOM
  if (r >= 0xE000 && r <= 0xF8FF) return false;                 // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;                 // specials
  if ((r & 0xFFFE) == 0xFFFE) return false;                     // non-characters
  if (r >= 0xF0000) return false;                               // private use planes
  return true;
}

std::string Pad(std::string s, const FmtArg::Spec& spec, bool numeric = false) {
  if (spec.width < 0 || static_cast<int>(s.size()) >= spec.width) return s;
  size_t fill = spec.width - s.size();
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

}  // namespace

std::string Quote(std::string_view s, bool ascii_only) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      o += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    i += n;
    switch (r) {
      case '\a': o += "\\a"; continue;
      case '\b': o += "\\b"; continue;
      case '\f': o += "\\f"; continue;
      case '\n': o += "\\n"; continue;
      case '\r': o += "\\r"; continue;
      case '\t': o += "\\t"; continue;
      case '\v': o += "\\v"; continue;
      case '"': o += "\\\""; continue;
      case '\\': o += "\\\\"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      o += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x80 || (!ascii_only && IsPrintRune(r))) {
      o.append(s.substr(i - n, n));
    } else if (r < 0x10000) {
      o += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      o += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  return o + "\"";
}

std::string FormatFloat(double v, char f, int precision, int bitsize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  if (f == 'f') {
    std::to_chars_result r;
    if (precision < 0) {
      r = bitsize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                        std::chars_format::fixed)
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    }
    return std::string(buf, r.ptr);
  }
  // Scientific digits first: d.ddddde±x.
  std::to_chars_result r;
  if (precision < 0) {
    r = bitsize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                      std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    int p = precision;
    if (f == 'g' && p > 0) p -= 1;
    if (f == 'g' && p == 0 && precision == 0) p = 0;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p);
  }
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (size_t i = 0; i < epos; i++)
    if (sci[i] != '.') digits += sci[i];
  if (f == 'g' && precision >= 0) {
    // %g with an explicit precision drops trailing zeros.
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  if (v == 0) digits = "0", exp = 0;
  auto exp_text = [](int e) {
    std::string s = e < 0 ? "e-" : "e+";
    int a = std::abs(e);
    if (a < 10) s += '0';
    return s + std::to_string(a);
  };
  std::string out;
  bool use_exp;
  if (f == 'e') {
    use_exp = true;
  } else {
    int eprec = precision < 0 ? 6 : (precision == 0 ? 1 : precision);
    if (precision >= 0 && eprec > static_cast<int>(digits.size()) &&
        static_cast<int>(digits.size()) >= exp + 1)
      eprec = static_cast<int>(digits.size());
    use_exp = exp < -4 || exp >= eprec;
  }
  if (use_exp) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp_text(exp);
  } else if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (exp + 1 >= static_cast<int>(digits.size())) {
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return neg ? "-" + out : out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Writes v / 10^prec with trailing zeros of the fraction dropped; returns v / 10^prec.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    digits = f;
    return v;
  };
  std::string out, f;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    uint64_t secs = frac(u, 9, f);
    std::string sec_text = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      sec_text = std::to_string(mins % 60) + "m" + sec_text;
      if (hours > 0) sec_text = std::to_string(hours) + "h" + sec_text;
    }
    out = sec_text;
  }
  return neg ? "-" + out : out;
}

std::string FmtArg::RenderV(bool sharp) const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return u_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return sharp ? fmt::format("0x{:x}", u_) : std::to_string(u_);
    case Kind::kFloat:
      return FormatFloat(f_, 'g', -1, float32_ ? 32 : 64);
    case Kind::kString:
      return sharp ? Quote(s_) : s_;
    case Kind::kBytes: {
      if (sharp) {
        std::string o = "[]byte{";
        for (size_t i = 0; i < s_.size(); i++)
          o += fmt::format("{}0x{:x}", i ? ", " : "", static_cast<unsigned char>(s_[i]));
        return o + "}";
      }
      std::string o = "[";
      for (size_t i = 0; i < s_.size(); i++)
        o += fmt::format("{}{}", i ? " " : "", static_cast<unsigned>(static_cast<unsigned char>(s_[i])));
      return o + "]";
    }
    case Kind::kError:
    case Kind::kStringer:
      return s_;
    case Kind::kDuration:
      return sharp ? std::to_string(i_) : FormatDuration(std::chrono::nanoseconds(i_));
    case Kind::kList: {
      std::string o = sharp ? type_ + "{" : "[";
      for (size_t i = 0; i < list_.size(); i++) {
        if (i) o += sharp ? ", " : " ";
        o += list_[i].RenderV(sharp);
      }
      return o + (sharp ? "}" : "]");
    }
    case Kind::kMap: {
      std::vector<std::pair<std::string, std::string>> items;
      auto sorted = map_;
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        const FmtArg& x = a.first;
        const FmtArg& y = b.first;
        if (x.kind_ == Kind::kInt && y.kind_ == Kind::kInt) return x.i_ < y.i_;
        if (x.kind_ == Kind::kUint && y.kind_ == Kind::kUint) return x.u_ < y.u_;
        if (x.kind_ == Kind::kFloat && y.kind_ == Kind::kFloat) return x.f_ < y.f_;
        return x.RenderV(false) < y.RenderV(false);
      });
      std::string o = sharp ? type_ + "{" : "map[";
      for (size_t i = 0; i < sorted.size(); i++) {
        if (i) o += sharp ? ", " : " ";
        o += sorted[i].first.RenderV(sharp) + ":" + sorted[i].second.RenderV(sharp);
      }
      return o + (sharp ? "}" : "]");
    }
  }
  return "";
}

std::string FmtArg::RenderString(char verb, const Spec& spec) const {
  std::string s = kind_ == Kind::kNil ? "<nil>" : RenderV(false);
  if (kind_ == Kind::kList || kind_ == Kind::kMap) {
    // Lists of texts under %q quote each element.
    if (verb == 'q') {
      std::string o = "[";
      for (size_t i = 0; i < list_.size(); i++) {
        if (i) o += " ";
        o += list_[i].Render('q', spec);
      }
      return o + "]";
    }
    return s;
  }
  if (verb == 'q') return Pad(Quote(kind_ == Kind::kBytes || kind_ == Kind::kString ? s_ : s, spec.plus), spec);
  if (verb == 'x' || verb == 'X') {
    std::string o;
    const std::string& src = (kind_ == Kind::kBytes || kind_ == Kind::kString) ? s_ : s;
    for (unsigned char c : src) o += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
    return Pad(o, spec);
  }
  if (kind_ == Kind::kBytes) s = s_;
  if (spec.precision >= 0 && static_cast<int>(s.size()) > spec.precision) s.resize(spec.precision);
  return Pad(s, spec);
}

std::string FmtArg::RenderInt(char verb, const Spec& spec) const {
  bool neg = kind_ == Kind::kInt && i_ < 0;
  uint64_t mag = kind_ == Kind::kInt ? (neg ? uint64_t(0) - static_cast<uint64_t>(i_)
                                            : static_cast<uint64_t>(i_))
                                     : u_;
  std::string digits;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    case 'c': {
      std::string o;
      uint32_t r = static_cast<uint32_t>(mag);
      if (r < 0x80) o += static_cast<char>(r);
      else if (r < 0x800) o += {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
      else if (r < 0x10000) o += {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
      else o += {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
      return Pad(o, spec);
    }
    default: digits = std::to_string(mag); break;
  }
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, spec.precision - digits.size(), '0');
  if (spec.sharp && (verb == 'x' || verb == 'X')) digits.insert(0, verb == 'x' ? "0x" : "0X");
  std::string sign = neg ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  Spec pad = spec;
  if (spec.precision >= 0) pad.zero = false;
  return Pad(sign + digits, pad, true);
}

std::string FmtArg::RenderFloat(char verb, const Spec& spec) const {
  char f = verb == 'v' ? 'g' : verb;
  if (f == 'F') f = 'f';
  int prec = spec.precision;
  if (prec < 0 && (f == 'f' || f == 'e')) prec = 6;
  std::string s = FormatFloat(f_, f, prec, float32_ ? 32 : 64);
  if (spec.plus && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (spec.space && s[0] != '-') s = " " + s;
  return Pad(s, spec, std::isfinite(f_));
}

std::string FmtArg::Render(char verb, const Spec& spec) const {
  auto bad = [&] {
    return std::string("%!") + verb + "(" + type_ + "=" + RenderV(false) + ")";
  };
  switch (verb) {
    case 'v':
      if (spec.sharp) return Pad(RenderV(true), spec);
      if (kind_ == Kind::kFloat) return RenderFloat('g', spec);
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) return RenderInt('d', spec);
      return Pad(RenderV(false), spec);
    case 'T':
      return Pad(type_, spec);
    case 't':
      if (kind_ != Kind::kBool) return bad();
      return Pad(u_ ? "true" : "false", spec);
    case 's':
    case 'q':
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) {
        if (verb == 'q') return Pad(Quote(RenderInt('c', Spec{}), spec.plus), spec);
        return bad();
      }
      if (kind_ == Kind::kFloat || kind_ == Kind::kBool) return bad();
      return RenderString(verb, spec);
    case 'd':
    case 'o':
    case 'b':
    case 'c':
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) return RenderInt(verb, spec);
      if (kind_ == Kind::kDuration) {
        FmtArg n(i_);
        return n.RenderInt(verb, spec);
      }
      if (kind_ == Kind::kList) {
        std::string o = "[";
        for (size_t i = 0; i < list_.size(); i++) o += (i ? " " : "") + list_[i].Render(verb, spec);
        return o + "]";
      }
      return bad();
    case 'x':
    case 'X':
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) return RenderInt(verb, spec);
      if (kind_ == Kind::kFloat) return bad();
      return RenderString(verb, spec);
    case 'e':
    case 'f':
    case 'F':
    case 'g':
      if (kind_ == Kind::kFloat) return RenderFloat(verb, spec);
      return bad();
    default:
      return bad();
  }
}

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    i++;
    FmtArg::Spec spec;
    for (; i < format.size(); i++) {
      char f = format[i];
      if (f == '+') spec.plus = true;
      else if (f == '-') spec.minus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == ' ') spec.space = true;
      else if (f == '0') spec.zero = !spec.minus;
      else break;
    }
    auto read_num = [&](int& v) {
      if (i < format.size() && format[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::kInt) {
          v = static_cast<int>(args[argi].Render('d', {}).size() ? std::stoi(args[argi].Render('d', {})) : 0);
        }
        argi++;
        return;
      }
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
      v = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') v = v * 10 + (format[i++] - '0');
    };
    read_num(spec.width);
    if (i < format.size() && format[i] == '.') {
      i++;
      spec.precision = 0;
      read_num(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += args[argi++].Render(verb, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].type_name() + "=" + args[k].Render('v', {});
    }
    out += ")";
  }
  return out;
}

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
    if (i > 0 && !is_str && args[i - 1].kind() != FmtArg::Kind::kString) out += ' ';
    out += args[i].Render('v', {});
  }
  return out;
}

}  // namespace nv
