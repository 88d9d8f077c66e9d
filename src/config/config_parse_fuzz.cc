// Fuzz target: arbitrary bytes as command-line arguments (split at NUL bytes) and as the
// content of a configuration file, through a configuration with one option of every kind.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/option_kinds.h"
#include "config/string_list.h"

// One call is one input of the fuzzing loop, which runs many inputs in the same process. The
// configuration and its variables are therefore locals, rebuilt on each call, and only the path of
// the temporary file is kept.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // First part: arguments; after the first "\n\n": the file.
  std::string args_part = input, file_part;
  if (auto at = input.find("\n\n"); at != std::string::npos) {
    args_part = input.substr(0, at);
    file_part = input.substr(at + 2);
  }
  std::vector<std::string> args;
  size_t start = 0;
  // Runs one step past the end so that the last piece is pushed as well: "a", NUL, "b" gives two
  // arguments, and an empty part gives one empty argument.
  for (size_t i = 0; i <= args_part.size(); i++) {
    if (i == args_part.size() || args_part[i] == '\0') {
      args.push_back(args_part.substr(start, i - start));
      start = i + 1;
    }
  }
  // Created once per process and reused; the content is rewritten for each input, so a shorter
  // file leaves nothing of a longer one behind.
  static const std::string path = [] {
    char tmpl[] = "/tmp/nv-config-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(file_part.data(), 1, file_part.size(), f);
    fclose(f);
  }

  nv::config::Config c;
  c.Name = "fuzz";
  c.EnvPrefix = "NV";
  c.ConfigFile = path;
  c.Init();
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  int small = 0;
  double d = 0;
  std::chrono::nanoseconds dur{};
  std::string s;
  nv::config::StringSlice list;
  nv::config::StringChoose choose("a", {"a", "b"});
  nv::config::TagDelimiters delims;
  nv::config::LogLevelValue level;
  c.Add(&b, "b", "");
  c.Add(&i, "i", "");
  c.Add(&u, "u", "");
  c.Add(&small, "small", "");
  c.Add(&d, "d", "");
  c.Add(&dur, "dur", "");
  c.Add(&s, "s", "");
  c.Add(&list, "list", "");
  c.Add(&choose, "choose", "");
  c.Add(&delims, "delims", "");
  c.Add(&level, "level", "");
  c.MarkSensitive("s");
  // An empty environment and a factory that fails keep the result dependent on the input bytes
  // alone.
  c.SetEnvironment({});
  c.SetParameterStoreFactory([](const nv::config::Environment&) {
    return nv::Result<std::unique_ptr<nv::config::ParameterStore>>(nv::Error("no store"));
  });
  // Informational options would end the process.
  for (const auto& a : args) {
    for (const char* stop : {"version", "help", "-h", "config-file"}) {
      if (a.find(stop) != std::string::npos) return 0;
    }
  }
  // The file can name these options too. The match is on substrings, so a harmless value such as
  // "helper" also skips the input.
  if (file_part.find("version") != std::string::npos ||
      file_part.find("help") != std::string::npos || file_part.find("\"h\"") != std::string::npos) {
    return 0;
  }
  (void)c.Parse(args);
  (void)c.UsageText(true);
  (void)c.UsageJSONText();
  (void)c.CurrentConfig();
  return 0;
}
