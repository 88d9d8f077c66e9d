// The Vitess side of the connection loop: the server needs no credentials and has no
// monitoring user, so the connector only opens a client on `binding-http` and checks
// /debug/health. Also the loop's environment for this agent: its check-in, the
// "DB Connection" feature and the immediate check-in after the first connection.
#pragma once

#include <memory>
#include <string>

#include "report/features.h"
#include "runtime/connect/connect_to_db.h"
#include "vitess/vitess_client.h"

namespace nv::vitess {

class VitessConnector : public runtime::Connector<VitessClient> {
 public:
  explicit VitessConnector(std::string binding_http) : driver_(std::move(binding_http)) {}
  std::string HostType() const override { return Driver::HostType(); }
  // Returns the credentials unchanged.
  Result<runtime::Credentials> SetupUser(const runtime::Credentials& credentials,
                                         const std::string& binding) override;
  // Ignores both arguments.
  runtime::ConnectAttempt<VitessClient> TryConnecting(const runtime::Credentials& credentials,
                                                      const std::string& binding) override;

 private:
  Driver driver_;
};

// Reports of the connection loop on the process-wide check-ins and the given feature (which
// may be null).
runtime::ConnectReporting ConnectReportingFor(uint64_t host,
                                              std::shared_ptr<report::Feature> db_connection);

}  // namespace nv::vitess
