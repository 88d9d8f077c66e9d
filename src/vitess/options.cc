#include "vitess/options.h"

#include "log/log.h"

namespace nv::vitess {

void DeclareVitessOptions(config::Config& c, VitessOptions& o) {
  c.Var(&o.binding_http, "binding-http", std::string(),
        "Vitess' VTGate/VTTablet URI for the HTTP endpoint");
  c.MarkSensitive("binding-http");  // may carry a password
  c.Var(&o.enable_explains, "enable-explains", true, "Enable EXPLAINs of sample queries");
  o.enable_offhost = config::NewStringChoose("false", "false", "query-log");
  c.Add(&o.enable_offhost, "enable-offhost", "Off-host method. Options are 'false' and 'querylog'");
}

void RequireBindingHttp(const VitessOptions& vitess) {
  if (vitess.binding_http.empty()) log::Fatal("binding-http flag required.");
}

VitessSettings DeriveVitessSettings(VitessOptions& vitess, config::RuntimeOptions& runtime,
                                    const analytics::QueryAnalyticsOptions& analytics) {
  VitessSettings s;
  s.offhost = !vitess.enable_offhost.Is("false");
  if (runtime.disable_sampling || s.offhost) vitess.enable_explains = false;
  s.explains = vitess.enable_explains;
  runtime.binding.clear();
  if (!analytics.digest_hex_in_object_names) s.digest_flags = 0x10002;
  return s;
}

}  // namespace nv::vitess
