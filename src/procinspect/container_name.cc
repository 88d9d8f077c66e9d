/*
 * Derives a container name from the text of a process's environ and cgroup files. ContainerName
 * reads the files and hands their contents to one pure function per rule, so the rules can be run
 * on plain strings. The docker and lxc rules share CgroupLineRest, which finds and validates the
 * line, and then judge the rest of that line themselves. A rule that fails returns its reason,
 * which ContainerName gathers in the order tried and joins when no rule succeeds.
 */
#include "procinspect/container_name.h"

#include <vector>

#include "procinspect/proc_files.h"

namespace nv::procinspect {
namespace {

// Shared by the HOSTNAME rule, which demands exactly this length, and the docker rule, which cuts
// the full identifier down to it, so both give names of the same form.
constexpr size_t kHostIdLength = 12;
constexpr size_t kDockerIdLength = 64;

// The rest of the line that carries the first `marker`, after checking that the text before
// the marker on that line is a positive decimal number (the hierarchy identifier) and that
// the line ends with a newline. `kind` names the rule in the failure reasons.
Result<std::string_view> CgroupLineRest(std::string_view cgroup, std::string_view marker,
                                        std::string_view kind) {
  size_t at = cgroup.find(marker);
  if (at == std::string_view::npos) return Error("/" + std::string(kind) + "/ not found");
  // Searches backwards from the marker for the previous newline. In
  // "12:memory:/docker/x\n4:devices:/docker/..." the line starts after that newline and the
  // hierarchy is "4"; on the first line there is no newline and the start is 0.
  size_t line_start = cgroup.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string_view hierarchy = cgroup.substr(line_start, at - line_start);
  // Checked as text, without conversion, so a long number cannot overflow. "4" and "04" pass; an
  // empty text, "0" and "x4" do not.
  bool positive = !hierarchy.empty() &&
                  hierarchy.find_first_not_of("0123456789") == std::string_view::npos &&
                  hierarchy.find_first_not_of('0') != std::string_view::npos;
  if (!positive) return Error(std::string(kind) + " parse LN");
  size_t rest_start = at + marker.size();
  size_t eol = cgroup.find('\n', rest_start);
  if (eol == std::string_view::npos) return Error(std::string(kind) + " parse EOL");
  return cgroup.substr(rest_start, eol - rest_start);
}

std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (size_t i = 0; i < reasons.size(); i++) {
    if (i > 0) out += "; ";
    out += reasons[i];
  }
  return out;
}

}  // namespace

Result<std::string> ContainerNameFromEnviron(std::string_view environ) {
  constexpr std::string_view kKey = "HOSTNAME=";
  // With <= an empty input still gets one pass, over an empty entry. When the last entry has no
  // NUL, end is the size, and start = end + 1 then ends the loop.
  for (size_t start = 0; start <= environ.size();) {
    size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    std::string_view entry = environ.substr(start, end - start);
    // The first HOSTNAME entry decides: if its value is not 12 hexadecimal digits the function
    // fails there, even if a later entry would fit.
    if (entry.starts_with(kKey)) {
      std::string_view value = TrimSpace(entry.substr(kKey.size()));
      if (value.size() == kHostIdLength && IsHex(value)) return "HN=" + ToLower(value);
      return Error("invalid environ.HOSTNAME " + std::string(value));
    }
    start = end + 1;
  }
  return Error("environ.HOSTNAME not found ");
}

Result<std::string> ContainerNameFromDockerCgroup(std::string_view cgroup) {
  auto rest = CgroupLineRest(cgroup, ":devices:/docker/", "docker");
  if (!rest) return rest.error();
  std::string id(*rest);
  if (id.size() != kDockerIdLength) return Error("docker id expected len 64: " + id);
  if (!IsHex(id)) return Error("docker id invalid hex: " + id);
  return "HN=" + ToLower(std::string_view(id).substr(0, kHostIdLength));
}

Result<std::string> ContainerNameFromLxcCgroup(std::string_view cgroup,
                                               const std::set<std::string>& local_host_names) {
  auto found = CgroupLineRest(cgroup, ":devices:/lxc/", "lxc");
  if (!found) return found.error();
  std::string rest(*found);
  // The search starts at index 1, so a leading slash never ends the name. For "/system.slice/" it
  // finds the closing slash at index 13, and the suffix check then refuses the remaining "/".
  size_t slash = rest.empty() ? std::string::npos : rest.find('/', 1);
  if (slash == std::string::npos) return Error("lxc parse no '/' suffix: " + rest);
  if (!std::string_view(rest).substr(slash).starts_with("/system.slice/")) {
    return Error("lxc invalid suffix: " + rest);
  }
  std::string id(TrimSpace(std::string_view(rest).substr(0, slash)));
  // '@' and ',' are separators in the text form of bindings, and '=' and ':' occur in name
  // prefixes and addresses. The name is lowered just for the lookup, so the set must hold
  // lower-case names, while the result keeps its case. An empty name is refused only if the set
  // contains the empty string.
  if (id.find_first_of("@=:,") != std::string::npos || local_host_names.contains(ToLower(id))) {
    return Error("lxc invalid id: " + id + " suffix: " + rest);
  }
  return "LX=" + id;
}

Result<std::string> ContainerName(std::string_view proc_root, int pid,
                                  const std::set<std::string>& local_host_names) {
  std::vector<std::string> reasons;
  std::string dir = PidDir(proc_root, pid);

  // An unreadable environ is one more reason and the search goes on, whereas an unreadable cgroup
  // below ends it, since both remaining rules need that file.
  if (auto environ = ReadFile(dir + "/environ"); !environ) {
    reasons.push_back("environ not found");
  } else if (auto name = ContainerNameFromEnviron(*environ)) {
    return name;
  } else {
    reasons.push_back(name.error().message());
  }

  auto cgroup = ReadFile(dir + "/cgroup");
  if (!cgroup) {
    reasons.push_back("cgroup not found");
    return Error(JoinReasons(reasons));
  }
  if (auto name = ContainerNameFromDockerCgroup(*cgroup))
    return name;
  else
    reasons.push_back(name.error().message());
  if (auto name = ContainerNameFromLxcCgroup(*cgroup, local_host_names))
    return name;
  else
    reasons.push_back(name.error().message());
  return Error(JoinReasons(reasons));
}

}  // namespace nv::procinspect
