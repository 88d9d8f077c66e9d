// Usage texts of Config: the plain listing laid out to the column and the JSON description.
#include <cstdio>

#include "config/config.h"

namespace nv::config {
namespace {

constexpr size_t kUsageColumn = 30;

// Display width: code points, so padding lines up for non-ASCII defaults too.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string PadRight(std::string s, size_t width) {
  size_t w = Width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

// A JSON string with only the escapes JSON requires (no HTML escaping); U+2028 and U+2029
// are escaped so the text is also safe inside JavaScript, and invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Length and validity of a UTF-8 sequence.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) n = 0;
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = 0;
    if (ok) {
      cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < n; k++) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                 (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string Config::UsageText(bool show_hidden) const {
  std::string out = Sprintf("%s is %s\n\n", Name, Synopsis);
  if (!set_) return out;
  for (const auto& [name, o] : set_->Options()) {
    if (!show_hidden && IsHidden(name)) continue;
    std::string entry = "  -" + name + "=" + Quote(o.default_text);
    if (Width(entry) <= kUsageColumn) {
      out += PadRight(std::move(entry), kUsageColumn);
    } else {
      out += entry + "\n" + std::string(kUsageColumn, ' ');
    }
    out += " " + o.usage + "\n";
  }
  out += "\n  Flag                         Current value\n";
  out += std::string(44, '-') + "\n";
  for (const auto& [name, o] : set_->Options()) {
    if (!show_hidden && IsHidden(name)) continue;
    const std::string value = IsSensitive(name) ? "<sensitive>" : o.value->String();
    out += Sprintf("  -%-27s %q\n", name, value);
  }
  return out;
}

void Config::Usage(bool show_hidden) const {
  std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string Config::UsageJSONText() const {
  std::string out = "{\"name\":";
  AppendJsonString(out, Name);
  out += ",\"version\":";
  AppendJsonString(out, Version);
  if (!Synopsis.empty()) {
    out += ",\"synopsis\":";
    AppendJsonString(out, Synopsis);
  }
  out += ",\"buildVersion\":";
  AppendJsonString(out, BuildVersion);
  out += ",\"options\":[";
  bool first = true;
  if (set_) {
    for (const auto& [name, o] : set_->Options()) {
      if (IsHidden(name)) continue;
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      AppendJsonString(out, name);
      out += ",\"description\":";
      AppendJsonString(out, o.usage);
      out += ",\"default\":";
      AppendJsonString(out, o.default_text);
      out += '}';
    }
  }
  out += "]}\n";
  return out;
}

void Config::UsageJSON() const {
  std::string text = UsageJSONText();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace nv::config
