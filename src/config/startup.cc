#include "config/startup.h"

#include <cstdio>

#include "core/exit.h"
#include "log/log.h"

namespace nv::config {

void FatalExit(int status, std::string_view message) { log::FatalStatus(status, message); }

void QueryAnalyticsConfigInit(Config& config, QueryAnalyticsOptions& options,
                              const std::vector<std::string>& args) {
  DeclareQueryAnalyticsOptions(config, options);
  if (Error e = config.Parse(args); !e.ok()) log::Fatal(e);
  if (options.help_secret) {
    config.Usage(true);
    Exit(0);
  }
  if (options.license) {
    std::fputs(LicenseText(), stdout);
    Exit(0);
  }
  log::SetLevel(options.log_level.Level());
  if (options.host_id == 0) log::Fatal("host-id flag required.");
}

void RequireApiToken(const RuntimeOptions& runtime) {
  if (runtime.api_token.empty()) FatalExit(3, "api-token flag required.");
}

void RequireBindingHttp(const VitessOptions& vitess) {
  if (vitess.binding_http.empty()) log::Fatal("binding-http flag required.");
}

VitessSettings DeriveVitessSettings(VitessOptions& vitess, RuntimeOptions& runtime,
                                    const QueryAnalyticsOptions& analytics) {
  VitessSettings s;
  s.offhost = !vitess.enable_offhost.Is("false");
  if (runtime.disable_sampling || s.offhost) vitess.enable_explains = false;
  s.explains = vitess.enable_explains;
  runtime.binding.clear();
  if (!analytics.digest_hex_in_object_names) s.digest_flags = 0x10002;
  return s;
}

}  // namespace nv::config
