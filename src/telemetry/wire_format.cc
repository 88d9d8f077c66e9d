/*
 * Observations are turned into the binary or the text format and back. The binary encoder packs as
 * many as fit behind one shared header, and its decoder checks every length before reading past
 * it. The text side writes one observation at a time through AppendPlainFloat, and ParseTextLine
 * takes such a line apart from its right end. Both decoders report malformed input as an error
 * result, whereas the text writer panics on an unknown type.
 */
#include "telemetry/wire_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/gofmt.h"
#include "core/panic.h"

namespace nv::telemetry {
namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Fills from the last byte back while shifting the value down, which puts the high byte first on
// any host.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Reads n big-endian bytes, at most 8: the bytes 1 and 2 give 1 * 256 + 2 = 258.
uint64_t GetU(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

BinbufEncoding EncodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  // The two length fields are 16 bits wide.
  size_t limit = std::min<size_t>(buf.size(), 0xFFFF);
  if (obs.empty() || limit < kBinbufHeaderSize) return {};
  uint8_t* p = buf.data();
  size_t size = kBinbufHeaderSize;
  size_t count = 0;
  for (const Observation& o : obs) {
    size_t n = o.name.size();
    // Stops instead of skipping, so count is always a prefix and a caller can go on at obs[count].
    // With a 40-byte buffer and 5-byte names, the first observation ends at 16 + 15 = 31 and the
    // second would need 46, so the result is count 1, size 31.
    if (n > kMaxBinaryNameLength || size + kBinbufObservationOverhead + n > limit) break;
    uint8_t* q = p + size;
    PutU64(q, std::bit_cast<uint64_t>(o.value));
    q[8] = o.type;
    q[9] = static_cast<uint8_t>(n);
    std::memcpy(q + kBinbufObservationOverhead, o.name.data(), n);
    size += kBinbufObservationOverhead + n;
    count++;
  }
  if (count == 0) return {};
  // The header goes in last because size and count are known only now; the loop left its 16 bytes
  // free.
  PutU16(p, static_cast<uint16_t>(size));
  PutU16(p + 2, static_cast<uint16_t>(count));
  PutU64(p + 4, obs.front().host);
  PutU32(p + 12, obs.front().timestamp);
  return {count, size};
}

void AppendPlainFloat(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits first, then laid out without an exponent.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    p++;
  }
  // The shortest form of a double has at most 17 significant digits, so 24 are enough.
  char digits[24];
  size_t nd = 0;
  for (; *p != 'e'; p++) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars rejects a leading plus sign, so that one is stepped over; a minus sign is parsed.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  if (exp >= 0) {
    size_t int_digits = static_cast<size_t>(exp) + 1;
    // No fraction is left when the digits end at or before the decimal point: 1500 arrives as
    // 1.5e+03, digits "15" with 4 integer places, and gets two zeros.
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
    } else {
      // 12.5 arrives as 1.25e+01, so the digits "125" are split after the second.
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    out += "0.";
    // 0.00025 arrives as 2.5e-04, which needs 4 - 1 = 3 zeros between the point and "25".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

void AppendTextLine(const Observation& obs, std::string& out) {
  char num[24];
  if (obs.host != 0) {
    auto r = std::to_chars(num, num + sizeof num, obs.host);
    out.append(num, r.ptr);
    out.push_back(' ');
  }
  out.append(obs.name);
  out.push_back(' ');
  switch (obs.type) {
    case kTypeCount:
    case kTypeTotal:
    case kTypeGauge:
      AppendPlainFloat(obs.value, out);
      break;
    case kTypeTime:
      // The value is held in nanoseconds, so 1500 is written as "1.5us".
      AppendPlainFloat(obs.value / 1000, out);
      out += "us";
      break;
    default:
      throw Panic(std::string("unimplemented type ") + static_cast<char>(obs.type));
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(obs.type));
}

// The announced length includes the header, so it is the number of bytes to collect before calling
// DecodeBinbuf.
size_t BinbufFrameLength(std::span<const uint8_t> data) {
  return data.size() < 2 ? 0 : static_cast<size_t>(GetU(data.data(), 2));
}

Result<std::vector<DecodedObservation>> DecodeBinbuf(std::span<const uint8_t> buf) {
  if (buf.size() < kBinbufHeaderSize) return Errorf("short buffer: %d bytes", buf.size());
  const uint8_t* p = buf.data();
  size_t total = GetU(p, 2);
  // The match must be exact, so a caller reading a stream has to cut out one frame first.
  if (total != buf.size()) {
    return Errorf("buffer announces %d bytes but holds %d", total, buf.size());
  }
  size_t count = GetU(p + 2, 2);
  uint64_t host = GetU(p + 4, 8);
  Ts ts = static_cast<Ts>(GetU(p + 12, 4));
  std::vector<DecodedObservation> out;
  out.reserve(count);
  size_t at = kBinbufHeaderSize;
  for (size_t i = 0; i < count; i++) {
    // Checked before q[9] is read, since the name length itself lies in these ten bytes; the name
    // can be checked only after that.
    if (at + kBinbufObservationOverhead > total) {
      return Errorf("observation %d runs past the end of the buffer", i);
    }
    const uint8_t* q = p + at;
    size_t n = q[9];
    if (at + kBinbufObservationOverhead + n > total) {
      return Errorf("name of observation %d runs past the end of the buffer", i);
    }
    DecodedObservation o;
    o.host = host;
    o.timestamp = ts;
    o.value = std::bit_cast<double>(GetU(q, 8));
    o.type = q[8];
    o.name.assign(reinterpret_cast<const char*>(q + kBinbufObservationOverhead), n);
    out.push_back(std::move(o));
    at += kBinbufObservationOverhead + n;
  }
  // Surplus bytes mean that the count and the total length disagree, so the whole buffer is
  // rejected.
  if (at != total) return Errorf("%d bytes left after %d observations", total - at, count);
  return out;
}

// Type and value are taken off the right end first, because the host on the left is optional. "7
// a.b 1.5us t" gives type t, value 1500, and then "7 a.b", whose space shows that a host is
// present.
Result<DecodedObservation> ParseTextLine(std::string_view line) {
  auto bad = [&] { return Errorf("malformed line %q", line); };
  size_t type_at = line.rfind(' ');
  // Exactly one character must follow the last space; which letter it is goes unchecked, apart
  // from the special handling of times.
  if (type_at == std::string_view::npos || type_at + 2 != line.size()) return bad();
  DecodedObservation o;
  o.type = static_cast<uint8_t>(line.back());
  std::string_view rest = line.substr(0, type_at);
  size_t value_at = rest.rfind(' ');
  if (value_at == std::string_view::npos) return bad();
  std::string_view value = rest.substr(value_at + 1);
  rest = rest.substr(0, value_at);
  double scale = 1;
  if (o.type == kTypeTime) {
    if (!value.ends_with("us")) return bad();
    value.remove_suffix(2);
    scale = 1000;
  }
  if (value.starts_with('+')) value.remove_prefix(1);  // "+Inf"
  auto vr = std::from_chars(value.data(), value.data() + value.size(), o.value);
  // The number must use up the whole field, so "12x" is refused instead of being read as 12.
  if (vr.ec != std::errc() || vr.ptr != value.data() + value.size()) return bad();
  o.value *= scale;
  size_t host_at = rest.find(' ');
  if (host_at != std::string_view::npos) {
    std::string_view host = rest.substr(0, host_at);
    auto hr = std::from_chars(host.data(), host.data() + host.size(), o.host);
    if (hr.ec != std::errc() || hr.ptr != host.data() + host.size()) return bad();
    rest = rest.substr(host_at + 1);
  }
  if (rest.empty()) return bad();
  o.name = std::string(rest);
  return o;
}

}  // namespace nv::telemetry
