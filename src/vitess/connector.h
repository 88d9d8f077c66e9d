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

// The connection the loop hands back: the server's client.
class VitessConnection : public runtime::DBConnection {
 public:
  explicit VitessConnection(std::shared_ptr<VitessClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<VitessClient>& client() const { return client_; }

 private:
  std::shared_ptr<VitessClient> client_;
};

class VitessConnector : public runtime::Connector {
 public:
  explicit VitessConnector(std::string binding_http) : driver_(std::move(binding_http)) {}
  std::string HostType() const override { return Driver::HostType(); }
  // Returns the credentials unchanged.
  Result<runtime::Credentials> SetupUser(const runtime::Credentials& credentials,
                                         const std::string& binding) override;
  // Ignores both arguments; the connection is a VitessConnection.
  runtime::ConnectAttempt TryConnecting(const runtime::Credentials& credentials,
                                        const std::string& binding) override;

 private:
  Driver driver_;
};

// The client of a connection made by a VitessConnector.
std::shared_ptr<VitessClient> ClientOf(const runtime::Connection& connection);

// Reports of the connection loop on the process-wide check-ins and the given feature (which
// may be null).
runtime::ConnectReporting ConnectReportingFor(uint64_t host,
                                              std::shared_ptr<report::Feature> db_connection);

}  // namespace nv::vitess
