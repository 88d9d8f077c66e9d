#include "vitess/cmdline.h"

#include "core/gofmt.h"

namespace nv::vitess {

int FlagMatch::dashes() const { return key.size() >= 2 && key[0] == '-' && key[1] == '-' ? 2 : 1; }

bool FlagMatch::hyphenated() const {
  std::string_view name(key);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  name = name.substr(0, name.find('='));
  return name.find('-') != std::string_view::npos;
}

std::string FlagName(std::string_view key) {
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  key = key.substr(0, key.find('='));
  std::string out(key);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::optional<FlagMatch> FindFlag(const std::map<std::string, std::string>& cmdline,
                                  std::string_view name) {
  const std::string want = FlagName(name);
  if (want.empty()) return std::nullopt;
  std::optional<FlagMatch> found;
  for (const auto& [key, value] : cmdline) {
    if (key.empty() || key.front() != '-' || FlagName(key) != want) continue;
    FlagMatch m{key, value};
    if (size_t eq = key.find('='); eq != std::string::npos) m.value = key.substr(eq + 1);
    if (!found || (found->value.empty() && !m.value.empty())) found = std::move(m);
  }
  return found;
}

Result<std::string> GetCmdVariable(const std::map<std::string, std::string>& cmdline,
                                   std::string_view name) {
  auto m = FindFlag(cmdline, name);
  if (!m) return Errorf("%s not found in cmdline", name);
  return m->value;
}

}  // namespace nv::vitess
