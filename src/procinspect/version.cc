/*
 * Parses dotted version texts and orders them by comparing zero-padded forms. NewGeneric and
 * Padded share the same splitting and number parsing but differ on a fault: the first returns an
 * error, the second keeps the numbers read so far.
 */
#include "procinspect/version.h"

#include <optional>
#include <vector>

#include "core/gofmt.h"
#include "procinspect/proc_files.h"

namespace nv::procinspect {
namespace {

// Fits the default padding of four digits, which is what makes byte-wise comparison agree with
// numeric order.
constexpr int kMaxPart = 9999;

// A decimal number of at most 9999 (leading zeros allowed); none otherwise.
std::optional<int> ParsePart(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v never exceeds 99999 and a text of any length cannot overflow
    // the int.
    if (v > kMaxPart) return std::nullopt;
  }
  return v;
}

// Keeps empty parts, which ParsePart then refuses: "5..1" gives "5", "" and "1", and an empty text
// gives one empty part.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  std::vector<std::string_view> parts = SplitDots(text);
  int numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); i++) {
    auto v = ParsePart(parts[i]);
    if (!v) break;
    numbers[i] = *v;
  }
  return Sprintf("%0*d.%0*d.%0*d", width, numbers[0], width, numbers[1], width, numbers[2]);
}

Result<Version> NewGeneric(std::string_view text) {
  size_t end = text.find_first_not_of("0123456789.");
  std::string_view cut = text.substr(0, end);
  std::vector<std::string_view> parts = SplitDots(cut);
  int numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); i++) {
    auto v = ParsePart(parts[i]);
    if (!v) return Error("invalid version string '" + std::string(cut) + "'");
    numbers[i] = *v;
  }
  return Version{Sprintf("%d.%d.%d", numbers[0], numbers[1], numbers[2])};
}

int Compare(const Version& a, const Version& b) {
  int c = a.Padded().compare(b.Padded());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::string> GetOsRelease(std::string_view proc_root) {
  auto text = ReadFile(std::string(proc_root) + "/sys/kernel/osrelease");
  if (!text) return text.error();
  std::string release = std::move(text.value());
  if (auto nl = release.find('\n'); nl != std::string::npos) release.resize(nl);
  return release;
}

}  // namespace nv::procinspect
