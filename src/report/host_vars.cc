/*
 * Gathers variable batches from a queue into one pending map and lets a tick subscription decide
 * when to send it. A new batch moves the next tick, a tick triggers the request, and success
 * silences the subscription until more variables arrive. The pending map belongs to one call,
 * while the map of last queued values is shared by all calls in the process under a mutex. Closing
 * the queue ends the loop once nothing is pending; closing the ticks ends it without a further
 * send.
 */
#include "report/host_vars.h"

#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "core/gofmt.h"
#include "core/select.h"
#include "log/log.h"

namespace nv::report {

namespace {

constexpr int kMaxReschedules = 10;
constexpr size_t kListedVars = 50;

std::mutex last_queued_mu;
// Callers must hold last_queued_mu for as long as they use the returned reference.
Variables& LastQueued() {
  static Variables* last = new Variables;  // shared by every sender for the process's life
  return *last;
}

class ApiVars : public VarsClient {
 public:
  explicit ApiVars(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  api::ApiResult ReportVariables(uint64_t host, const Variables& vars) override {
    return c_->Hosts.ReportVariables(host, vars);
  }

 private:
  std::shared_ptr<api::Client> c_;
};

}  // namespace

std::shared_ptr<VarsClient> ApiVarsClient(std::shared_ptr<api::Client> client) {
  return std::make_shared<ApiVars>(std::move(client));
}

void SendVarsToAPI(const std::shared_ptr<Chan<Variables>>& variables,
                   std::shared_ptr<VarsClient> client, uint64_t host,
                   const std::shared_ptr<ticker::Ticker>& ticker, bool only_changes,
                   VarsOptions options) {
  Checkins& checkins = options.checkins ? *options.checkins : Default();
  std::function<int()> random = options.random;
  if (!random) {
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    random = [rng] { return static_cast<int>(std::uniform_int_distribution<int>(0, 599)(*rng)); };
  }

  auto state = checkins.StartWithTimeout("SendVarsToAPI", Duration::zero());
  auto sub = ticker->Subscribe("SendVarsToAPI");
  auto ticks = sub->C();
  sub->SetPeriod(0, 0);  // silent until variables arrive

  Variables pending;
  int reschedules = 0;
  bool hammered_logged = false;
  bool vars_open = true;
  for (;;) {
    std::optional<Time> tick;
    // The optional of the chosen queue stays empty when that queue is closed.
    std::optional<Variables> batch;
    // Once closed, the queue would keep yielding an empty batch, so it leaves the Select;
    // otherwise the loop would spin until the last tick.
    int r = vars_open ? Select(OnRecv(ticks, tick), OnRecv(variables, batch))
                      : Select(OnRecv(ticks, tick));
    if (r == 1) {
      if (!batch) {
        if (pending.empty()) break;
        vars_open = false;  // end after the next successful send
        continue;
      }
      bool added = false;
      {
        std::lock_guard lock(last_queued_mu);
        Variables& last = LastQueued();
        for (auto& [name, value] : *batch) {
          if (only_changes) {
            auto it = last.find(name);
            if (it != last.end() && it->second == value) continue;
          }
          // Recorded when queued, not when delivered: a repeat that arrives while a failed send
          // waits for its retry is dropped, yet its value is still in pending.
          last[name] = value;
          pending[name] = value;
          added = true;
        }
      }
      // The tenth batch still moves the tick; later ones only join pending. With batches at
      // seconds 1 to 11, the tenth sets the send for second 15 and the eleventh goes along with
      // it.
      if (added && reschedules < kMaxReschedules) {
        if (++reschedules == kMaxReschedules && !hammered_logged) {
          hammered_logged = true;
          if (pending.size() < kListedVars) {
            log::Printf("SendVarsToAPI hammered by %v", pending);
          } else {
            log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
          }
        }
        // The next tick comes 5 ticks from now, then every 300 + r ticks until a send works.
        int rnd = random();
        sub->SetPeriod(300 + rnd, 295 + rnd);
      }
      continue;
    }
    if (!tick) {
      if (!pending.empty()) {
        log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      }
      break;
    }
    if (!pending.empty()) {
      log::Printf("sending %d variables to API", pending.size());
      api::ApiResult res = client->ReportVariables(host, pending);
      if (!res.error.ok() || !res.response || res.response->status_code != 200) {
        state->Error("");
        if (!res.error.ok()) {
          log::Warnln("error sending variables:", res.error);
        } else {
          int code = res.response ? res.response->status_code : 0;
          log::Warnln("error sending variables:", code, res.response ? res.response->status : "");
        }
        // The reset also lets a batch that arrives during the wait bring the next attempt forward
        // to 5 ticks after it.
        reschedules = 0;  // the subscription keeps its 300 + r period: that is the retry
        continue;
      }
    }
    sub->SetPeriod(0, 0);
    state->Ok();
    pending.clear();
    reschedules = 0;
    if (!vars_open) break;
  }
  sub->Unsubscribe();
  state->Exit();
}

}  // namespace nv::report
