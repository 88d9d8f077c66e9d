// The connection loop: gathers candidate credentials from the credentials file and the backend
// API, lets the database's connector prepare a monitoring user, and retries the connector with
// growing, cancellable delays until a connection works. Reports through a check-in, the
// "DB Connection" feature and connection asserts. Never logs a password.
// Thread-safe: concurrent calls share nothing but the call counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "runtime/connect/creds_container.h"

namespace nv::runtime {

// A database connection made by a connector. The loop only hands it back; the database's
// code reaches its own type through the connector that made it.
class DBConnection {
 public:
  virtual ~DBConnection() = default;
};

// One connection attempt's outcome: a connection (success), or none with an error.
struct ConnectAttempt {
  std::shared_ptr<DBConnection> connection;
  Error error;
  Credentials credentials;
};

// The database-specific side of the loop.
class Connector {
 public:
  virtual ~Connector() = default;
  // The database type named to the API's credential service ("vitess").
  virtual std::string HostType() const = 0;
  // Given administrator credentials, creates or prepares the monitoring user and returns the
  // credentials to use from then on.
  virtual Result<Credentials> SetupUser(const Credentials& credentials,
                                        const std::string& binding) = 0;
  // One connection attempt.
  virtual ConnectAttempt TryConnecting(const Credentials& credentials,
                                       const std::string& binding) = 0;
};

// The check-in of one call ("connectToDB", no time-out).
class ConnectCheckin {
 public:
  virtual ~ConnectCheckin() = default;
  virtual void Unfinished(const std::string& text) = 0;
  virtual void Ok() = 0;
  // The call's last report.
  virtual void Exit() = 0;
};

// States the loop gives the "DB Connection" feature.
enum class DBConnectionFeature {
  kSetupRequired,  // severity error, with the text "Can't connect to DB; check credentials"
  kOk,
};

// Where the loop reports; a null hook does nothing.
struct ConnectReporting {
  std::function<std::shared_ptr<ConnectCheckin>(const std::string& name)> open_checkin;
  std::function<void(DBConnectionFeature state, const std::string& text)> set_feature;
  // Sends one check-in at once (run on its own task after the primary call connects).
  std::function<void()> send_checkin;
};

// What a call reads besides its arguments.
struct ConnectEnv {
  uint64_t host_id = 0;
  bool fetch_config = true;
  std::string credentials_file;  // placeholders already replaced
  std::string binding;
  std::shared_ptr<api::Client> api;  // required
  Clock* clock = &RealClock();
  // Process uptime in seconds; null: the process-wide counter.
  std::function<uint32_t()> uptime;
  // Counts calls; the first call it counts is the primary one. Null: the process-wide count.
  std::atomic<uint64_t>* calls = nullptr;
  ConnectReporting report;
  // Ends the process; null: the fatal exit with that status. Should it return (tests), the
  // call returns none.
  std::function<void(int status, const std::string& message)> fatal;
};

// What a call that connected returns.
struct Connection {
  std::shared_ptr<DBConnection> connection;
  Credentials credentials;  // as returned by TryConnecting
};

// Blocks until connected, returning the connection and the credentials TryConnecting gave
// back, or until `cancel` is closed while the loop waits, returning none. Without
// fetch_config a failed connection ends the process with status 2.
std::optional<Connection> ConnectToDB(Connector& connector, const Credentials& base, Signal& cancel,
                                      const ConnectEnv& env);

// Delay before the API credential request that follows `requests_made` earlier ones.
Duration CredentialRetryDelay(uint64_t requests_made);

}  // namespace nv::runtime
