// nv-digest: prints the digest, family id, verb, tags and truncation of SQL statements read
// one per line, with the agent's digest options.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "core/exit.h"
#include "digest/escaped_line.h"

namespace {

// Digests every line of f; returns false on a read error.
bool DigestStream(std::FILE* f, bool escaped, nv::digest::Digester* digester, std::string* out) {
  char* line = nullptr;
  size_t cap = 0;
  std::string text;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    size_t len = static_cast<size_t>(n);
    if (len > 0 && line[len - 1] == '\n') len--;
    text.assign(line, len);
    if (escaped) nv::digest::UnescapeLine(&text);
    nv::digest::cli::AppendJsonLine(digester->Digest(text), out);
    if (out->size() >= (1 << 16)) {
      std::fwrite(out->data(), 1, out->size(), stdout);
      out->clear();
    }
  }
  std::free(line);
  return !std::ferror(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = nv::digest::cli::ParseAndApply(args);
  if (!options) {
    std::fprintf(stderr, "nv-digest: %s\n", options.error().message().c_str());
    nv::Exit(2);
  }
  if (options->help) {
    std::fputs(nv::digest::cli::Usage().c_str(), stdout);
    std::fflush(stdout);
    nv::Exit(0);
  }
  std::vector<std::string> files = options->files;
  if (files.empty()) files.push_back("-");
  nv::digest::Digester digester;
  std::string out;
  int status = 0;
  for (const std::string& name : files) {
    std::FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "nv-digest: %s: %s\n", name.c_str(), std::strerror(errno));
      status = 1;
      continue;
    }
    if (!DigestStream(f, options->escaped, &digester, &out)) {
      std::fprintf(stderr, "nv-digest: %s: read error\n", name.c_str());
      status = 1;
    }
    if (f != stdin) std::fclose(f);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  nv::Exit(status);
}
