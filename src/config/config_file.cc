#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/gofmt.h"
#include "core/json_parse.h"

namespace nv::config {

namespace {

// Depth of nested arrays and objects, without recursion.
int Nesting(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo = {{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > deepest) deepest = depth + 1;
    if (deepest > kMaxNesting) return deepest;
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

Result<std::string> JsonToOptionText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::null:
      return std::string("<nil>");
    // Every JSON number is a 64-bit float first, as a generic JSON reader would hold it.
    case nlohmann::json::value_t::number_integer:
      return FormatFloat(static_cast<double>(v.get<int64_t>()), 'g', -1);
    case nlohmann::json::value_t::number_unsigned:
      return FormatFloat(static_cast<double>(v.get<uint64_t>()), 'g', -1);
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>(), 'g', -1);
    default:
      if (Nesting(v) > kMaxNesting) return Error("value nested too deeply");
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

Result<ConfigFileRead> ReadConfigFile(const std::string& path) {
  ConfigFileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.status = ConfigFileRead::Status::kCannotOpen;
    out.open_error = Sprintf("open %s: %s", path, std::strerror(errno));
    return out;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.status = ConfigFileRead::Status::kCannotRead;
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxConfigFileSize) {
      ::close(fd);
      return Errorf("config file %s: larger than %d bytes", path, kMaxConfigFileSize);
    }
  }
  ::close(fd);
  // A syntax error names its position only: the file may hold the API token. The file is
  // bounded by its size; members nested deeper than values may be are refused when used.
  nlohmann::json doc;
  JsonParseLimits limits;
  limits.max_depth = std::numeric_limits<int>::max();
  limits.max_values = std::numeric_limits<size_t>::max();
  if (Error e = ParseJson(text, doc, limits); !e.ok()) return Errorf("config file %s: %v", path, e);
  if (!doc.is_object()) {
    return Errorf("config file %s: not a JSON object", path);
  }
  out.members = std::move(doc);
  return out;
}

}  // namespace nv::config
