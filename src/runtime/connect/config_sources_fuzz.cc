// libFuzzer target for the JSON the agent takes its settings and database credentials from:
// the input is read as the credentials file, as the backend API's credentials answer, as
// its configuration answer, and as a configuration file applied to the agent's real options.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/options/options.h"
#include "api/request.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "config/config_file.h"
#include "core/json_parse.h"
#include "log/log.h"
#include "runtime/connect/creds_container.h"
#include "vitess/options.h"

namespace {

const std::string& TempPath() {
  // In memory where the machine offers it: the file is written and read on every run.
  static const std::string path = [] {
    char shm[] = "/dev/shm/nv-config-sources-fuzz-XXXXXX";
    char tmp[] = "/tmp/nv-config-sources-fuzz-XXXXXX";
    int fd = mkstemp(shm);
    char* chosen = shm;
    if (fd < 0) {
      fd = mkstemp(tmp);
      chosen = tmp;
    }
    if (fd >= 0) close(fd);
    return std::string(chosen);
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] { unlink(path.c_str()); });
    return true;
  }();
  (void)removed_at_exit;
  return path;
}

void WriteFile(const std::string& path, std::string_view content) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

// The agent's options, as the program declares them.
struct AgentConfig {
  nv::config::Config config;
  nv::vitess::VitessOptions vitess;
  nv::config::RuntimeOptions runtime;
  nv::analytics::QueryAnalyticsOptions analytics;
  AgentConfig() {
    config.Name = "fuzz";
    config.EnvPrefix = "NV";
    config.Init();
    nv::vitess::DeclareVitessOptions(config, vitess);
    nv::config::DeclareRuntimeOptions(config, runtime);
    nv::analytics::DeclareQueryAnalyticsOptions(config, analytics);
  }
};

// Applies option texts as an outside source does. A text an option refuses leaves the
// option at its default; only the names given gain the source.
void Apply(std::string_view source, const std::map<std::string, std::string>& texts) {
  if (texts.empty()) return;
  AgentConfig agent;
  const nv::config::CurrentOptions before = agent.config.CurrentConfig();
  agent.config.SetMultipleWithSource(source, texts);
  for (const auto& [name, now] : agent.config.CurrentConfig()) {
    if (now.Source.empty()) {
      if (now.Value != before.at(name).Value) std::abort();
    } else if (now.Source != source || texts.count(name) == 0) {
      std::abort();
    }
  }
}

void UseCredentials(const nv::runtime::CredsContainer& container, nv::runtime::Credentials creds) {
  (void)nv::runtime::DescribeCredentials(creds);
  (void)nv::runtime::LoggingDSN(creds, true);
  (void)nv::runtime::MaskPassword(creds);
  (void)container.GetCredsForHostPort(creds["host"], creds["port"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nv::log::SetLevel(nv::log::kFatal);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& path = TempPath();
  WriteFile(path, input);

  // The credentials file.
  const nv::runtime::CredsContainer container =
      nv::runtime::NewCredsContainer(path).value_or(nv::runtime::CredsContainer());
  (void)container.String();
  (void)container.GetCredsForHostPort("", "");
  (void)container.GetCredsForHostPort("127.0.0.1", "15000");
  if (auto creds = container.GetCredsForHostPort("*", "*")) UseCredentials(container, *creds);

  // The API's answers: parsed as the request routine does, then decoded.
  nlohmann::json doc;
  if (nv::ParseJson(input, doc).ok()) {
    std::map<std::string, std::string> answer;
    if (nv::api::DecodeStringMap(doc, answer).ok()) {
      UseCredentials(container, answer);
      Apply("api", answer);
    }
    std::map<std::string, int64_t> ids;
    (void)nv::api::DecodeIntMap(doc, ids);
  }

  // A configuration file applied to the agent's options.
  if (auto read = nv::config::ReadConfigFile(path);
      read && read->status == nv::config::ConfigFileRead::Status::kOk) {
    std::map<std::string, std::string> texts;
    for (const auto& [name, value] : read->members.items()) {
      if (auto text = nv::config::JsonToOptionText(value)) texts[name] = *text;
    }
    Apply("cfgfile", texts);
  }
  return 0;
}
