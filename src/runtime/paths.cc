/*
 * Rewrites configured paths as plain text, without touching the file system. ReplacePathPart cuts
 * a path around its placeholder, joins the pieces with slashes and leaves the surplus slashes to
 * CleanPath; the slice form does this for each element in order. ExpandCredentialsPath substitutes
 * in place and does no cleaning.
 */
#include "runtime/paths.h"

namespace nv::runtime {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. With nothing to remove it is kept in a relative path
      // ("a/../../b" gives "../b") and dropped at the root ("/../b" gives "/b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string ReplacePathPart(std::string_view path, std::string_view placeholder,
                            std::string_view replacement) {
  size_t at = placeholder.empty() ? std::string_view::npos : path.find(placeholder);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  // Empty pieces are skipped, so a placeholder at the start adds no leading slash: "{RUNDIR}/x"
  // with "r" gives "r/x".
  for (std::string_view part :
       {path.substr(0, at), replacement, path.substr(at + placeholder.size())}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view placeholder,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, placeholder, replacement));
  return out;
}

std::string ExpandCredentialsPath(std::string path, uint64_t host, std::string_view host_type) {
  // The host id adds only digits, so it cannot form a new "%t"; a "%h" within host_type stays as
  // it is, since that pass is over.
  ReplaceAll(path, "%h", std::to_string(host));
  ReplaceAll(path, "%t", host_type);
  return path;
}

}  // namespace nv::runtime
