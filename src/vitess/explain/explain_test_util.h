// Test helpers of the explain pipeline: a tools directory laid out like an installation, with
// the vtexplain and vtctl stand-ins of tools/ under their real names.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace nv::vitess::explain::testing {

inline std::string ToolsSourceDir() {
  if (const char* d = std::getenv("NV_SOURCE_DIR"); d && *d) return std::string(d) + "/tools";
  return NV_EXPLAIN_TOOLS_DIR;
}

class ToolsDir {
 public:
  // `release` is the release the stand-ins play; `mode` the vtexplain mode ("" for normal).
  explicit ToolsDir(const std::string& release = "v4", const std::string& mode = "") {
    char tmpl[] = "/tmp/nv_explain_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Link("vtexplain", ToolsSourceDir() + "/vtexplain_standin/vtexplain_standin.py");
    Link("vtctl", ToolsSourceDir() + "/vtctl_standin/vtctl_standin.py");
    Control(release, mode);
  }
  ~ToolsDir() { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  const std::string& path() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  void Link(const std::string& name, const std::string& target) {
    ::unlink(File(name).c_str());
    (void)::symlink(target.c_str(), File(name).c_str());
  }
  void Control(const std::string& release, const std::string& mode) {
    std::ofstream f(File("standin.json"));
    f << "{\"release\": \"" << release << "\"";
    if (!mode.empty()) f << ", \"vtexplain\": \"" << mode << "\"";
    f << "}";
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(File(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Lines of a calls file: how often the tool ran.
  int Runs(const std::string& tool) const {
    std::string text = Read(tool + ".calls");
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

 private:
  std::string dir_;
};

}  // namespace nv::vitess::explain::testing
