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
  auto [loaded, err] = NewCredsContainer(env.credentials_file);
  container = std::move(loaded);
  if (!err.ok()) {
    sources.push_back("[file] " + err.message());
    return std::nullopt;
  }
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

namespace internal {

std::optional<Connection<void>> ConnectToDBErased(Connector<void>& connector,
                                                  const Credentials& base, Signal& cancel,
                                                  const ConnectEnv& env) {
  std::atomic<uint64_t>& calls = env.calls ? *env.calls : process_calls;
  const bool primary = calls.fetch_add(1) == 0;
  Clock& clock = *env.clock;
  Reporter report(env.report);
  supervise::CurrentError reporter("ConnectToDB: ", std::chrono::minutes(10), true, clock);
  // Why attempts fail: a new error at once, the same one again at most every five minutes.
  supervise::CurrentError attempt_errors(
      "ConnectToDB: connection attempt failed: ", std::chrono::minutes(5), false, clock);
  const std::string host_type = connector.HostType();

  std::vector<std::string> file_sources;
  CredsContainer container;
  const std::optional<Credentials> file_creds = LoadFileCredentials(env, file_sources, container);

  std::string last_logged_sources;
  bool logged_sources = false;
  uint64_t requests = 0;  // API credential requests made by this call
  uint64_t waits = 0;     // pauses between attempts when the API is not asked
  for (bool first = true;; first = false) {
    if (!first) {
      report.Unfinished();
      report.Feature(DBConnectionFeature::kSetupRequired, "Can't connect to DB; check credentials");
      // Without the API's credential requests there would be no pause between attempts,
      // so a connector that keeps failing before it connects would be driven in a busy loop.
      if (!env.fetch_config &&
          WaitOrCancel(cancel, CredentialRetryDelay(++waits), clock) == Wait::kCancelled) {
        report.Exit();
        return std::nullopt;
      }
    }
    // Each attempt starts again from the file's own findings, so that what the API adds is
    // not piled up attempt after attempt.
    std::vector<std::string> sources = file_sources;
    std::optional<Credentials> file = file_creds;
    std::optional<Credentials> from_api;

    while (env.fetch_config) {
      if (WaitOrCancel(cancel, CredentialRetryDelay(requests), clock) == Wait::kCancelled) {
        report.Exit();
        return std::nullopt;
      }
      ++requests;
      auto got = env.api->Hosts.GetCredentials(env.host_id, host_type);
      if (got.error.ok()) {
        if (!got.value.empty()) {
          const std::string type =
              got.response ? got.response->headers.Get("X-Nv-Meta-Credential-Type") : "";
          Credentials a = std::move(got.value);
          sources.push_back(Sprintf("[api] %s %s", type, DescribeCredentials(a)));
          a["source"] = type;
          a["source_db"] = Get(a, "db");
          if (a.count("host") && !Get(a, "port").empty()) {
            auto g = container.GetCredsForHostPort(a["host"], a["port"]);
            if (NonEmpty(g)) {
              sources.push_back(Sprintf("[file] API %s:%s matches %s", a["host"], a["port"],
                                        DescribeCredentials(*g)));
            }
            if (NonEmpty(file)) {
              if (g) {
                for (auto& [k, v] : *g) (*file)[k] = v;
              }
            } else {
              file = std::move(g);
            }
          }
          from_api = std::move(a);
        }
        break;
      }
      const int status = got.response ? got.response->status_code : 0;
      if (status == 404 && NonEmpty(file)) {
        sources.push_back("[api] no creds");
        break;
      }
      reporter.Update(got.response
                          ? Errorf("HTTP %d can't get credentials: %s", status, got.error.message())
                          : got.error);
      if (status == 404 || status == 200) break;
    }

    if (NonEmpty(file)) {
      if (!from_api) from_api.emplace();
      for (const auto& [k, v] : *file) (*from_api)[k] = v;
      (*from_api)["source"] = "file";
    }
    Credentials use = NonEmpty(from_api) ? *from_api : base;

    if (Get(use, "source") != "environment" && Get(use, "root") == "true") {
      auto setup = connector.SetupUser(use, env.binding);
      if (!setup) {
        log::Warnln(setup.error());
        SendAssertOrWarn(env, false, "warn",
                         Sprintf("Could not setup monitoring-user using provided root "
                                 "credentials: %s",
                                 setup.error().message()));
        continue;
      }
      use = std::move(setup).value();
      auto put = env.api->Hosts.SetCredentials(env.host_id, host_type, use);
      const int status = put.response ? put.response->status_code : 0;
      if (!put.error.ok() || (status != 200 && status != 204)) {
        log::Warnf("error setting monitoring user credentials in the API (http status %d): %v",
                   status, put.error);
        continue;
      }
    }

    if (primary) {
      std::string text;
      for (const auto& s : sources) text += (text.empty() ? "" : ", ") + s;
      if (!logged_sources || text != last_logged_sources) {
        log::Println("credentials sources:", text);
        log::Debugf("base credentials: %#v", MaskPassword(use));
        last_logged_sources = std::move(text);
        logged_sources = true;
      }
    }

    auto attempt = connector.TryConnecting(use, env.binding);
    if (attempt.connection) {
      report.Ok();
      report.Feature(DBConnectionFeature::kOk, "");
      (void)SendAssert(env, true, "warn", "Connected to the database successfully.");
      report.Exit();
      if (primary && env.report.send_checkin) Go("sendCheckin", env.report.send_checkin);
      return Connection<void>{std::move(attempt.connection), std::move(attempt.credentials)};
    }

    if (!env.fetch_config) {
      const std::string message = Sprintf("cannot connect to db @ {%s} + {%s} : %v",
                                          LoggingDSN(use, true), env.binding, attempt.error);
      if (env.fatal) {
        env.fatal(2, message);
      } else {
        supervise::FatalExit(2, message);
      }
      report.Exit();
      return std::nullopt;
    }
    attempt_errors.Update(attempt.error);
    const uint32_t up = env.uptime ? env.uptime() : supervise::Uptime();
    const bool api_creds = NonEmpty(from_api);
    if (up > 300 || (api_creds && Get(*from_api, "source") != "environment")) {
      const std::string message =
          api_creds ? Sprintf("Could not connect to database using provided %s credentials: %s",
                              Get(*from_api, "source"), attempt.error.message())
                    : "Did not find any credentials for connecting to the database.";
      SendAssertOrWarn(env, false, "crit", message);
    }
  }
}

}  // namespace internal
}  // namespace nv::runtime
