// Usage texts of Config: the plain listing laid out to the column and the JSON description.

#include "config/config.h"
#include "core/json_string.h"

namespace nv::config {
namespace {

constexpr size_t kUsageColumn = 30;

// Display width: code points, so padding lines up for non-ASCII defaults too.
size_t Width(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the two bytes C3
  // A9 have width 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string PadRight(std::string s, size_t width) {
  size_t w = Width(s);
  // The test above keeps the unsigned subtraction from wrapping; longer text is returned
  // unchanged.
  if (w < width) s.append(width - w, ' ');
  return s;
}

// A JSON string without HTML escaping.
void AppendJsonString(std::string& out, std::string_view s) {
  // The nv:: prefix is needed: without it, lookup would stop at this two-argument helper.
  nv::AppendJsonString(out, s, {.html = false, .short_b_and_f = false});
}

}  // namespace

std::string Config::UsageText(bool show_hidden) const {
  std::string out = Sprintf("%s is %s\n\n", Name, Synopsis);
  if (!set_) return out;
  for (const auto& [name, o] : set_->Options()) {
    if (!show_hidden && IsHidden(name)) continue;
    std::string entry = "  -" + name + "=" + Quote(o.default_text);
    // An entry of exactly 30 still shares its line with the usage text; a wider one moves that
    // text to the next line. Either way the text starts after 31 characters, because a space
    // follows the padding.
    if (Width(entry) <= kUsageColumn) {
      out += PadRight(std::move(entry), kUsageColumn);
    } else {
      out += entry + "\n" + std::string(kUsageColumn, ' ');
    }
    out += " " + o.usage + "\n";
  }
  out += "\n  Flag                         Current value\n";
  // The rule is as wide as the header above: 31 characters up to "Current value" plus its 13.
  out += std::string(44, '-') + "\n";
  for (const auto& [name, o] : set_->Options()) {
    if (!show_hidden && IsHidden(name)) continue;
    // Masking happens here, before formatting, so the real value of a sensitive option never
    // enters this table.
    const std::string value = IsSensitive(name) ? "<sensitive>" : o.value->String();
    out += Sprintf("  -%-27s %q\n", name, value);
  }
  return out;
}

void Config::Usage(bool show_hidden) const {
  std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Lists the defaults of visible options but no current values, so parsed settings do not show up
// in the JSON.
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
      // The flag follows written entries, not loop passes, because a skipped hidden option must
      // not leave a stray comma.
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
