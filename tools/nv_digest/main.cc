// nv-digest: prints the digest, family id, verb, tags and truncation of SQL statements read
// one per line, with the agent's digest options.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "core/exit.h"

// Digests the lines of each named input in argument order, sharing one digester and one output
// buffer across them. An input that fails to open or read sets the exit status to 1, and later
// inputs are still processed. Rejected options give status 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = nv::digest::cli::ParseAndApply(args);
  if (!options.has_value()) {
    std::fprintf(stderr, "nv-digest: %s\n", options.error().message().c_str());
    nv::Exit(2);
  }
  if (options->help) {
    std::fputs(nv::digest::cli::Usage().c_str(), stdout);
    // Flushed here so the help text does not depend on nv::Exit flushing stdio.
    std::fflush(stdout);
    nv::Exit(0);
  }
  std::vector<std::string> files = options->files;
  if (files.empty()) files.push_back("-");
  nv::digest::Digester digester;
  nv::digest::cli::BufferedWriter out(STDOUT_FILENO);
  int status = 0;
  for (const std::string& name : files) {
    // A file really named "-" has to be given as "./-".
    const int fd = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "nv-digest: %s: %s\n", name.c_str(), std::strerror(errno));
      status = 1;
      continue;
    }
    nv::digest::cli::LineReader in(fd);
    if (!nv::digest::cli::DigestLines(&in, options->escaped, &digester, &out)) {
      std::fprintf(stderr, "nv-digest: %s: read error\n", name.c_str());
      status = 1;
    }
    if (fd != STDIN_FILENO) ::close(fd);
  }
  // Flushing before the exit lets a late write failure still turn status 0 into 1.
  if (!out.Flush()) {
    std::fprintf(stderr, "nv-digest: write error: %s\n", std::strerror(errno));
    status = 1;
  }
  nv::Exit(status);
}
