/*
 * Turns doubles and nanosecond counts into text. Floats are written by std::to_chars into a
 * buffer; the fixed form is returned as it comes, the hex form is respelled, and the e and g forms
 * are split into sign, digit string and decimal exponent, then laid out again in exponent or plain
 * notation. Durations use integer arithmetic only, taking off the fraction first and the larger
 * units after it. The functions share no state.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/gofmt.h"

namespace nv {
namespace {

// A buffer with room for every form to_chars can give a double at this precision (the fixed
// form of the largest double has 309 integer digits); on the stack unless the precision is
// large.
class CharsBuffer {
 public:
  explicit CharsBuffer(int precision) {
    // The conversions below do not look at the error code of to_chars, so the buffer must always
    // be big enough. A negative precision adds nothing; above 112 the need passes 512 bytes and
    // the heap string takes over.
    size_t need = 400 + static_cast<size_t>(precision > 0 ? precision : 0);
    if (need > sizeof small_) big_.resize(need);
  }
  char* begin() { return big_.empty() ? small_ : big_.data(); }
  char* end() { return big_.empty() ? small_ + sizeof small_ : big_.data() + big_.size(); }

 private:
  char small_[512];
  std::string big_;
};

// %x of a float: [-]0x1.8p+00, the exponent with at least two digits.
std::string HexFloat(double v, int precision, bool float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  CharsBuffer chars(precision);
  char* buf = chars.begin();
  char* end = chars.end();
  std::to_chars_result r;
  if (precision >= 0) {
    r = std::to_chars(buf, end, v, std::chars_format::hex, precision);
  } else if (float32) {
    r = std::to_chars(buf, end, static_cast<float>(v), std::chars_format::hex);
  } else {
    r = std::to_chars(buf, end, v, std::chars_format::hex);
  }
  std::string t(buf, r.ptr);
  bool neg = t[0] == '-';
  if (neg) t.erase(0, 1);
  // to_chars gives 1.5 as 1.8p+0, with no 0x and a one-digit exponent; the sign at p + 1 is kept
  // and the digits after it padded, giving 0x1.8p+00.
  size_t p = t.find('p');
  std::string exp = t.substr(p + 2);
  if (exp.size() < 2) exp.insert(0, "0");
  return (neg ? "-0x" : "0x") + t.substr(0, p) + "p" + t[p + 1] + exp;
}

}  // namespace

std::string FormatFloat(double v, char f, int precision, int bitsize) {
  if (f == 'x') return HexFloat(v, precision, bitsize == 32);
  // Must come before the split below, which relies on finding an 'e' in the text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  CharsBuffer chars(precision);
  char* buf = chars.begin();
  char* end = chars.end();
  if (f == 'f') {
    std::to_chars_result r;
    if (precision < 0) {
      r = bitsize == 32 ? std::to_chars(buf, end, static_cast<float>(v), std::chars_format::fixed)
                        : std::to_chars(buf, end, v, std::chars_format::fixed);
    } else {
      r = std::to_chars(buf, end, v, std::chars_format::fixed, precision);
    }
    return std::string(buf, r.ptr);
  }
  // Scientific digits first: d.ddddde±x.
  std::to_chars_result r;
  if (precision < 0) {
    // Shortest digits depend on the type: 0.1f gives 1e-01 as a float but 1.0000000149011612e-01
    // as a double.
    r = bitsize == 32
            ? std::to_chars(buf, end, static_cast<float>(v), std::chars_format::scientific)
            : std::to_chars(buf, end, v, std::chars_format::scientific);
  } else {
    int p = precision;
    // For g the precision counts significant digits, while to_chars counts those after the point.
    if (f == 'g' && p > 0) p -= 1;
    if (f == 'g' && p == 0 && precision == 0) p = 0;
    r = std::to_chars(buf, end, v, std::chars_format::scientific, p);
  }
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  // Read after rounding, so 999.9 at precision 3 has exponent 3 and prints as 1e+03.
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
    // At precision 3, 123 stays plain (exponent 2) and 1234 becomes 1.23e+03.
    use_exp = exp < -4 || exp >= eprec;
  }
  if (use_exp) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp_text(exp);
  } else if (exp < 0) {
    // Digits 12 with exponent -4 give 0.00012.
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (exp + 1 >= static_cast<int>(digits.size())) {
    // The branch condition keeps this unsigned subtraction from wrapping; digit 1 with exponent 5
    // gets five zeros.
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
  // Negating as unsigned also covers the smallest int64_t, whose magnitude does not fit in
  // int64_t.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Writes v / 10^prec with trailing zeros of the fraction dropped; returns v / 10^prec.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      // Digits come lowest first, so zeros are skipped until the first nonzero one: 1500 with prec
      // 3 leaves ".5" and returns 1.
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
    // 3723.5 s gives 3723 and ".5", then 3.5s, 2m and 1h. Smaller units stay even when zero, as in
    // 1h0m0s.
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

}  // namespace nv
