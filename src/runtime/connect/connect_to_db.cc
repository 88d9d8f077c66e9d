#include "runtime/connect/connect_to_db.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/gofmt.h"
#include "core/select.h"
#include "core/task.h"
#include "core/ts.h"
#include "log/log.h"
#include "supervise/current_error.h"
#include "supervise/fatal.h"
#include "supervise/uptime.h"

namespace nv::runtime {
namespace {

using std::chrono::seconds;

std::atomic<uint64_t> process_calls{0};

std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

bool NonEmpty(const std::optional<Credentials>& c) { return c && !c->empty(); }

// Reporting hooks with the null cases handled once.
class Reporter {
 public:
  explicit Reporter(const ConnectReporting& r)
      : r_(r), checkin_(r.open_checkin ? r.open_checkin("connectToDB") : nullptr) {}
  void Unfinished() {
    if (checkin_) checkin_->Unfinished("");
  }
  void Ok() {
    if (checkin_) checkin_->Ok();
  }
  void Exit() {
    if (checkin_) checkin_->Exit();
  }
  void Feature(DBConnectionFeature state, const std::string& text) {
    if (r_.set_feature) r_.set_feature(state, text);
  }

 private:
  const ConnectReporting& r_;
  std::shared_ptr<ConnectCheckin> checkin_;
};

Error SendAssert(const ConnectEnv& env, bool passed, const std::string& severity,
                 const std::string& message) {
  api::Assert a;
  a.check_ts = ts::Now(*env.clock);
  a.condition = "agent.db.connection";
  a.message = message;
  a.passed = passed;
  a.severity = severity;
  return env.api->Asserts.Create({a}).error;
}

void SendAssertOrWarn(const ConnectEnv& env, bool passed, const std::string& severity,
                      const std::string& message) {
  if (Error err = SendAssert(env, passed, severity, message); !err.ok()) {
    log::Warnln("error sending connection assert:", err);
  }
}

// The sources entries of the credentials file and the credentials it offers for `binding`.
std::optional<Credentials> LoadFileCredentials(const ConnectEnv& env,
                                               std::vector<std::string>& sources,
                                               CredsContainer& container) {
  auto loaded = NewCredsContainer(env.credentials_file);
  if (!loaded) {
    container = CredsContainer();
    sources.push_back("[file] " + loaded.error().message());
    return std::nullopt;
  }
  container = std::move(*loaded);
  if (container.Len() == 0) return std::nullopt;
  sources.push_back(Sprintf("[file] %d credentials", container.Len()));
  std::optional<Credentials> found;
  if (!env.binding.empty()) {
    std::string_view rest = env.binding;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      std::string host, port;
      if (!GetHostPortFromBinding(item, host, port).ok()) {
        sources.push_back(Sprintf("invalid binding %q", item));
      } else {
        found = container.GetCredsForHostPort(host, port);
        if (NonEmpty(found)) {
          sources.push_back(
              Sprintf("[file] binding %s:%s matches %s", host, port, DescribeCredentials(*found)));
          break;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!NonEmpty(found)) {
    found = container.GetCredsForHostPort("", "");
    if (NonEmpty(found)) {
      sources.push_back("[file] using catch-all " + DescribeCredentials(*found));
    }
  }
  return found;
}

enum class Wait { kDone, kCancelled };

// Waits `delay` on the clock, or less when `cancel` closes first.
Wait WaitOrCancel(Signal& cancel, Duration delay, Clock& clock) {
  if (cancel.Closed()) return Wait::kCancelled;
  if (delay <= Duration::zero()) return Wait::kDone;
  SelectOptions opts{.clock = &clock, .deadline = clock.Now() + delay};
  return Select(opts, OnReady(cancel)) == 0 ? Wait::kCancelled : Wait::kDone;
}

}  // namespace

Duration CredentialRetryDelay(uint64_t requests_made) {
  static constexpr seconds kDelays[] = {seconds(5), seconds(10), seconds(30), seconds(61)};
  if (requests_made == 0) return Duration::zero();
  return kDelays[std::min<uint64_t>(requests_made - 1, std::size(kDelays) - 1)];
}

namespace {

// One call of the loop: what it keeps from attempt to attempt, and its steps.
class ConnectLoop {
 public:
  ConnectLoop(Connector& connector, const Credentials& base, Signal& cancel, const ConnectEnv& env)
      : connector_(connector),
        base_(base),
        cancel_(cancel),
        env_(env),
        clock_(*env.clock),
        primary_((env.calls ? *env.calls : process_calls).fetch_add(1) == 0),
        report_(env.report),
        reporter_("ConnectToDB: ", std::chrono::minutes(10), true, clock_),
        // Why attempts fail: a new error at once, the same one again at most every five
        // minutes.
        attempt_errors_("ConnectToDB: connection attempt failed: ", std::chrono::minutes(5), false,
                        clock_),
        host_type_(connector.HostType()) {}

  std::optional<Connection> Run();

 private:
  // The credentials of one attempt and where they came from.
  struct Candidates {
    std::vector<std::string> sources;
    std::optional<Credentials> file;
    std::optional<Credentials> from_api;
  };

  // Reports the failed attempt before the next one and, without the API's requests, pauses
  // between attempts. False when cancelled.
  bool BeforeRetry();
  // Asks the API for credentials (with growing delays between requests) and merges what it
  // gives with the file's. False when cancelled.
  bool AskApi(Candidates& c);
  // Adds the API's answer to the candidates.
  void TakeApiCredentials(Candidates& c, Credentials a, const std::string& type);
  // The credentials to try: the API's and the file's merged, else the base ones.
  Credentials Choose(Candidates& c) const;
  // Root credentials: makes the monitoring user and stores its credentials in the API.
  // False when the attempt cannot go on.
  bool PrepareMonitoringUser(Credentials& use);
  // The primary call logs the sources when they changed.
  void LogSources(const std::vector<std::string>& sources, const Credentials& use);
  Connection Connected(ConnectAttempt attempt);
  // A failed attempt: without fetch_config the fatal exit; else the rate-limited log and the
  // assert. False when the call must return none (a fatal hook that returned).
  bool Failed(const ConnectAttempt& attempt, const Candidates& c, const Credentials& use);

  Connector& connector_;
  const Credentials& base_;
  Signal& cancel_;
  const ConnectEnv& env_;
  Clock& clock_;
  const bool primary_;
  Reporter report_;
  supervise::CurrentError reporter_;
  supervise::CurrentError attempt_errors_;
  const std::string host_type_;

  std::vector<std::string> file_sources_;
  CredsContainer container_;
  std::optional<Credentials> file_creds_;
  std::string last_logged_sources_;
  bool logged_sources_ = false;
  uint64_t requests_ = 0;  // API credential requests made by this call
  uint64_t waits_ = 0;     // pauses between attempts when the API is not asked
};

std::optional<Connection> ConnectLoop::Run() {
  file_creds_ = LoadFileCredentials(env_, file_sources_, container_);
  for (bool first = true;; first = false) {
    if (!first && !BeforeRetry()) {
      report_.Exit();
      return std::nullopt;
    }
    // Each attempt starts again from the file's own findings, so that what the API adds is
    // not piled up attempt after attempt.
    Candidates c{file_sources_, file_creds_, std::nullopt};
    if (env_.fetch_config && !AskApi(c)) {
      report_.Exit();
      return std::nullopt;
    }
    Credentials use = Choose(c);
    if (!PrepareMonitoringUser(use)) continue;
    LogSources(c.sources, use);
    auto attempt = connector_.TryConnecting(use, env_.binding);
    if (attempt.connection) return Connected(std::move(attempt));
    if (!Failed(attempt, c, use)) {
      report_.Exit();
      return std::nullopt;
    }
  }
}

bool ConnectLoop::BeforeRetry() {
  report_.Unfinished();
  report_.Feature(DBConnectionFeature::kSetupRequired, "Can't connect to DB; check credentials");
  // Without the API's credential requests there would be no pause between attempts, so a
  // connector that keeps failing before it connects would be driven in a busy loop.
  return env_.fetch_config ||
         WaitOrCancel(cancel_, CredentialRetryDelay(++waits_), clock_) != Wait::kCancelled;
}

bool ConnectLoop::AskApi(Candidates& c) {
  for (;;) {
    if (WaitOrCancel(cancel_, CredentialRetryDelay(requests_), clock_) == Wait::kCancelled) {
      return false;
    }
    ++requests_;
    std::optional<api::ApiResponse> response;
    auto got = env_.api->Hosts.GetCredentials(env_.host_id, host_type_, &response);
    if (got) {
      if (!got->empty()) {
        const std::string type = response ? response->headers.Get("X-Nv-Meta-Credential-Type") : "";
        TakeApiCredentials(c, std::move(*got), type);
      }
      return true;
    }
    const int status = response ? response->status_code : 0;
    if (status == 404 && NonEmpty(c.file)) {
      c.sources.push_back("[api] no creds");
      return true;
    }
    reporter_.Update(
        response ? Errorf("HTTP %d can't get credentials: %s", status, got.error().message())
                 : got.error());
    if (status == 404 || status == 200) return true;
  }
}

void ConnectLoop::TakeApiCredentials(Candidates& c, Credentials a, const std::string& type) {
  c.sources.push_back(Sprintf("[api] %s %s", type, DescribeCredentials(a)));
  a["source"] = type;
  a["source_db"] = Get(a, "db");
  if (a.count("host") && !Get(a, "port").empty()) {
    auto g = container_.GetCredsForHostPort(a["host"], a["port"]);
    if (NonEmpty(g)) {
      c.sources.push_back(
          Sprintf("[file] API %s:%s matches %s", a["host"], a["port"], DescribeCredentials(*g)));
    }
    if (NonEmpty(c.file)) {
      if (g) {
        for (auto& [k, v] : *g) (*c.file)[k] = v;
      }
    } else {
      c.file = std::move(g);
    }
  }
  c.from_api = std::move(a);
}

Credentials ConnectLoop::Choose(Candidates& c) const {
  if (NonEmpty(c.file)) {
    if (!c.from_api) c.from_api.emplace();
    for (const auto& [k, v] : *c.file) (*c.from_api)[k] = v;
    (*c.from_api)["source"] = "file";
  }
  return NonEmpty(c.from_api) ? *c.from_api : base_;
}

bool ConnectLoop::PrepareMonitoringUser(Credentials& use) {
  if (Get(use, "source") == "environment" || Get(use, "root") != "true") return true;
  auto setup = connector_.SetupUser(use, env_.binding);
  if (!setup.has_value()) {
    log::Warnln(setup.error());
    SendAssertOrWarn(env_, false, "warn",
                     Sprintf("Could not setup monitoring-user using provided root "
                             "credentials: %s",
                             setup.error().message()));
    return false;
  }
  use = std::move(setup).value();
  auto put = env_.api->Hosts.SetCredentials(env_.host_id, host_type_, use);
  const int status = put.response ? put.response->status_code : 0;
  if (!put.error.ok() || (status != 200 && status != 204)) {
    log::Warnf("error setting monitoring user credentials in the API (http status %d): %v", status,
               put.error);
    return false;
  }
  return true;
}

void ConnectLoop::LogSources(const std::vector<std::string>& sources, const Credentials& use) {
  if (!primary_) return;
  std::string text;
  for (const auto& s : sources) text += (text.empty() ? "" : ", ") + s;
  if (!logged_sources_ || text != last_logged_sources_) {
    log::Println("credentials sources:", text);
    log::Debugf("base credentials: %#v", MaskPassword(use));
    last_logged_sources_ = std::move(text);
    logged_sources_ = true;
  }
}

Connection ConnectLoop::Connected(ConnectAttempt attempt) {
  report_.Ok();
  report_.Feature(DBConnectionFeature::kOk, "");
  // A failure to send the success assert changes nothing for the connection.
  (void)SendAssert(env_, true, "warn", "Connected to the database successfully.");
  report_.Exit();
  if (primary_ && env_.report.send_checkin) Go("sendCheckin", env_.report.send_checkin);
  return Connection{std::move(attempt.connection), std::move(attempt.credentials)};
}

bool ConnectLoop::Failed(const ConnectAttempt& attempt, const Candidates& c,
                         const Credentials& use) {
  if (!env_.fetch_config) {
    const std::string message = Sprintf("cannot connect to db @ {%s} + {%s} : %v",
                                        LoggingDSN(use, true), env_.binding, attempt.error);
    if (env_.fatal) {
      env_.fatal(2, message);
    } else {
      supervise::FatalExit(2, message);
    }
    return false;
  }
  attempt_errors_.Update(attempt.error);
  const uint32_t up = env_.uptime ? env_.uptime() : supervise::Uptime();
  const bool api_creds = NonEmpty(c.from_api);
  if (up > 300 || (api_creds && Get(*c.from_api, "source") != "environment")) {
    const std::string message =
        api_creds ? Sprintf("Could not connect to database using provided %s credentials: %s",
                            Get(*c.from_api, "source"), attempt.error.message())
                  : "Did not find any credentials for connecting to the database.";
    SendAssertOrWarn(env_, false, "crit", message);
  }
  return true;
}

}  // namespace

std::optional<Connection> ConnectToDB(Connector& connector, const Credentials& base, Signal& cancel,
                                      const ConnectEnv& env) {
  return ConnectLoop(connector, base, cancel, env).Run();
}

}  // namespace nv::runtime
