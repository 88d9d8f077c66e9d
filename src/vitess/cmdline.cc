/*
 * Finds flags by reducing the wanted name and each written flag to one common spelling, then
 * scanning the whole list. FlagValue and GetCmdVariable both build on FindFlag, and only
 * GetCmdVariable lets a caller tell an absent flag from an empty value.
 */
#include "vitess/cmdline.h"

#include "core/gofmt.h"

namespace nv::vitess {
namespace {

// A flag's spelling-independent form: leading dashes dropped, "-" read as "_".
std::string FlagName(std::string_view flag) {
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  // Dashes left at this point are inside the name, so "--topo-global-root" becomes
  // "topo_global_root".
  std::string out(flag);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace

int CmdlineFlag::dashes() const {
  return flag.size() >= 2 && flag[0] == '-' && flag[1] == '-' ? 2 : 1;
}

bool CmdlineFlag::hyphenated() const {
  std::string_view name(flag);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name.find('-') != std::string_view::npos;
}

const CmdlineFlag* FindFlag(const std::vector<CmdlineFlag>& flags, std::string_view name,
                            int* count, bool* differing) {
  const std::string want = FlagName(name);
  const CmdlineFlag* last = nullptr;
  int n = 0;
  bool differ = false;
  // A name that is empty or only dashes matches nothing, not even a flag written "--".
  if (!want.empty()) {
    for (const auto& f : flags) {
      if (FlagName(f.flag) != want) continue;
      // Comparing neighbouring matches is enough: values a, b, a set `differ` although the first
      // and last agree.
      if (last != nullptr && last->value != f.value) differ = true;
      last = &f;
      n++;
    }
  }
  if (count) *count = n;
  if (differing) *differing = differ;
  return last;
}

std::string FlagValue(const std::vector<CmdlineFlag>& flags, std::string_view name, int* count,
                      bool* differing) {
  const CmdlineFlag* f = FindFlag(flags, name, count, differing);
  return f ? f->value : "";
}

Result<std::string> GetCmdVariable(const std::vector<CmdlineFlag>& flags, std::string_view name) {
  const CmdlineFlag* f = FindFlag(flags, name);
  if (f == nullptr) return Errorf("%s not found in cmdline", name);
  return f->value;
}

}  // namespace nv::vitess
