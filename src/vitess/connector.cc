/*
 * Fits the Vitess driver into the generic connection loop. TryConnecting wraps the driver's client
 * in a VitessConnection, and ClientOf later takes that client out again. ConnectReportingFor gives
 * the loop callbacks that lead to the report module.
 */
#include "vitess/connector.h"

#include "core/task.h"
#include "report/checkin.h"

namespace nv::vitess {
namespace {

// Forwards the loop's check-in calls to a report state, sharing its ownership so that the state
// lives as long as the adapter.
class CheckinAdapter : public runtime::ConnectCheckin {
 public:
  explicit CheckinAdapter(std::shared_ptr<report::State> state) : state_(std::move(state)) {}
  void Unfinished(const std::string& text) override { state_->Unfinished(text); }
  void Ok() override { state_->Ok(); }
  void Exit() override { state_->Exit(); }

 private:
  std::shared_ptr<report::State> state_;
};

}  // namespace

Result<runtime::Credentials> VitessConnector::SetupUser(const runtime::Credentials& credentials,
                                                        const std::string&) {
  return credentials;
}

runtime::ConnectAttempt VitessConnector::TryConnecting(const runtime::Credentials& credentials,
                                                       const std::string&) {
  runtime::ConnectAttempt out;
  out.credentials = credentials;
  auto db = driver_.TryConnecting();
  // Fills either the connection or the error; the credentials are passed back in both cases.
  if (db.has_value()) {
    out.connection = std::make_shared<VitessConnection>(*db);
  } else {
    out.error = db.error();
  }
  return out;
}

std::shared_ptr<VitessClient> ClientOf(const runtime::Connection& connection) {
  // The cast is unchecked: `connection.connection` must be non-null and hold a VitessConnection,
  // so call this only for a successful attempt.
  return static_cast<const VitessConnection&>(*connection.connection).client();
}

runtime::ConnectReporting ConnectReportingFor(uint64_t host,
                                              std::shared_ptr<report::Feature> db_connection) {
  runtime::ConnectReporting r;
  r.open_checkin = [](const std::string& name) -> std::shared_ptr<runtime::ConnectCheckin> {
    return std::make_shared<CheckinAdapter>(report::StartWithTimeout(name, Duration::zero()));
  };
  // Captures the pointer by value, which keeps the feature alive as long as the callback. Every
  // state but kOk is shown as setup required, with the text.
  r.set_feature = [db_connection](runtime::DBConnectionFeature state, const std::string& text) {
    if (!db_connection) return;
    if (state == runtime::DBConnectionFeature::kOk) {
      db_connection->SetState(report::kOk);
    } else {
      db_connection->SetStateExtra(report::kSetupRequired, report::kSeverityError, text);
    }
  };
  r.send_checkin = [host] { report::Send(host); };
  return r;
}

}  // namespace nv::vitess
