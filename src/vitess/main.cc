// nv-vitess-metrics: the monitoring agent for one vtgate or vttablet.
// The entry point wires the subsystems together; until they are all in place it only
// answers --version and --help.
#include <cstring>
#include <string_view>

#include "core/exit.h"
#include "core/gofmt.h"
#include "log/log.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version") {
      std::fputs("nv-vitess-metrics version 1.9.124\n", stdout);
      nv::Exit(0);
    }
  }
  std::fputs(
      "Usage of nv-vitess-metrics:\n"
      "  -binding-http string\n"
      "    \tthe vtgate or vttablet HTTP status endpoint (host:port)\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      stdout);
  nv::Exit(0);
}
