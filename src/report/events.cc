/*
 * Delivers events to the backend API and decides when each one goes out. ReportEvents is the
 * single reader of the event and tick queues: it sends plain events on the spot, parks common ones
 * until a tick and passes durable ones through a one-place queue to a second task, which retries
 * failures. That task exists only when a durable type was registered before the reporter started,
 * and the reporter waits for it before closing its done signal. The start-up and shutdown events
 * bypass all this and are sent directly in the caller's thread.
 */
#include "report/events.h"

#include <map>
#include <optional>
#include <utility>

#include "core/gofmt.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "core/ts.h"
#include "core/uuid.h"
#include "log/log.h"

namespace nv::report {

namespace {

class ApiEvents : public EventCreator {
 public:
  explicit ApiEvents(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  api::ApiResult Create(api::Event event) override { return c_->Events.Create(std::move(event)); }

 private:
  std::shared_ptr<api::Client> c_;
};

api::Event AgentEvent(uint64_t host, const std::string& type, std::string message, Clock& clock) {
  api::Event e;
  e.start = ts::Now(clock);
  e.uuid = uuid::Rand();
  e.host = host;
  e.type = type;
  e.level = "info";
  e.message = std::move(message);
  return e;
}

// Sends one event and logs the outcome; true when the API accepted it.
bool SendEvent(EventCreator& client, const api::Event& event) {
  // Create takes its argument by value, so it gets a copy. The caller's event stays whole for the
  // log line below and for a later retry.
  api::ApiResult r = client.Create(event);
  if (!r.error.ok()) {
    log::Warnln("error sending event to API:", r.error);
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.uuid, event.start, event.type);
  return true;
}

// Sends durable events at once and keeps the last failed one of each type, retrying it every
// retry period until the API takes it. Ends when its queue closes.
void DurableSender(EventCreator& client, Chan<api::Event>& events, Clock& clock, Duration retry) {
  // Keyed by type, so a newer failure replaces the older one. A newer event that succeeds does not
  // remove the entry, and the older event is still retried.
  std::map<std::string, api::Event> failed;
  Time next_retry = clock.Now() + retry;
  for (;;) {
    std::optional<api::Event> event;
    // The deadline is a fixed point in time, not a fresh wait on each pass, so a steady flow of
    // events cannot postpone the retries.
    int r = Select(SelectOptions{.clock = &clock, .deadline = next_retry}, OnRecv(events, event));
    if (r == 0) {
      // The queue has closed. Events still waiting in failed get no last attempt.
      if (!event) return;
      if (!SendEvent(client, *event)) failed[event->type] = std::move(*event);
      continue;
    }
    // Moved on even when nothing has failed, since a deadline left in the past would make Select
    // return at once and the loop spin.
    next_retry = clock.Now() + retry;
    for (auto it = failed.begin(); it != failed.end();) {
      it = SendEvent(client, it->second) ? failed.erase(it) : std::next(it);
    }
  }
}

}  // namespace

std::shared_ptr<EventCreator> ApiEventCreator(std::shared_ptr<api::Client> client) {
  return std::make_shared<ApiEvents>(std::move(client));
}

void SendStartupEvent(EventCreator& client, uint64_t host, const std::string& name,
                      const std::string& version, Clock& clock) {
  api::Event e =
      AgentEvent(host, "Agent Startup", Sprintf("%s starting version %s", name, version), clock);
  if (!client.Create(std::move(e)).error.ok()) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

Error SendShutdownEvent(EventCreator& client, uint64_t host, const std::string& message,
                        Clock& clock) {
  log::Println("sending shutdown event");
  Error err = client.Create(AgentEvent(host, "Agent Shutdown", message, clock)).error;
  if (!err.ok()) log::Println("could not send shutdown event:", err);
  return err;
}

// A type may be in both sets. ReportEvents then treats it as common on arrival, and once it is due
// hands it to the durable sender.
void EventTypes::AddCommon(const std::string& type) {
  std::lock_guard lock(mu_);
  common_.insert(type);
}
void EventTypes::AddDurable(const std::string& type) {
  std::lock_guard lock(mu_);
  durable_.insert(type);
}
bool EventTypes::IsCommon(const std::string& type) const {
  std::lock_guard lock(mu_);
  return common_.count(type) > 0;
}
bool EventTypes::IsDurable(const std::string& type) const {
  std::lock_guard lock(mu_);
  return durable_.count(type) > 0;
}
bool EventTypes::AnyDurable() const {
  std::lock_guard lock(mu_);
  return !durable_.empty();
}

EventTypes& DefaultEventTypes() {
  static EventTypes* types = new EventTypes;  // lives as long as the process
  return *types;
}

void ReportEvents(std::shared_ptr<EventCreator> client,
                  const std::shared_ptr<Chan<api::Event>>& events,
                  const std::shared_ptr<Chan<Time>>& ticks, Duration resend_period,
                  const std::shared_ptr<Signal>& done, ReportOptions options) {
  EventTypes& types = options.types ? *options.types : DefaultEventTypes();
  Clock& clock = options.clock ? *options.clock : RealClock();

  std::shared_ptr<Chan<api::Event>> durable;
  std::shared_ptr<Signal> durable_done;
  // Decided once, at the start. If no durable type is known by now, one registered later has no
  // sender and its first event panics below; if the sender exists, types added later can use it
  // too.
  if (types.AnyDurable()) {
    durable = MakeChan<api::Event>(1);
    durable_done = MakeSignal();
    Go("durableEvents",
       [client, durable, durable_done, clk = &clock, retry = options.durable_retry] {
         DurableSender(*client, *durable, *clk, retry);
         durable_done->Close();
       });
  }

  struct Report {
    std::optional<api::Event> event;  // the newest one not yet sent
    // The time of the tick, not of the event. It stays set after the event is cleared, and while
    // it is empty the first event goes out on the next tick.
    std::optional<Time> last_sent;
  };
  std::map<std::string, Report> reports;
  auto send = [&](const api::Event& e) {
    if (types.IsDurable(e.type)) {
      durable->Send(e);
    } else {
      SendEvent(*client, e);
    }
  };

  bool events_open = true;
  for (;;) {
    std::optional<Time> tick;
    std::optional<api::Event> event;
    // A closed queue is always ready to receive, so once events has closed it is left out;
    // otherwise the loop would spin until the ticks end.
    int r = events_open ? Select(OnRecv(ticks, tick), OnRecv(events, event))
                        : Select(OnRecv(ticks, tick));
    if (r == 1) {
      if (!event) {
        events_open = false;
        continue;
      }
      if (types.IsCommon(event->type)) {
        std::string type = event->type;
        reports[type].event = std::move(*event);
      } else if (types.IsDurable(event->type)) {
        if (!durable) throw Panic("Event registered after ReportEvents");
        durable->Send(std::move(*event));
      } else {
        SendEvent(*client, *event);
      }
      continue;
    }
    if (!tick) break;
    for (auto& [type, report] : reports) {
      if (!report.event) continue;
      // With a period of 1 h and a send at second 1, a tick at second 601 is too early, while one
      // at 3661 is 3660 s later and sends. A gap of exactly 3600 s does not.
      if (!report.last_sent || *tick - *report.last_sent > resend_period) {
        send(*report.event);
        // Set whether or not the API accepted the event, so a failed send starts a new period as
        // well.
        report.last_sent = *tick;
      }
      // Cleared even when nothing was sent: an event that falls inside the period is dropped, not
      // kept for a later tick.
      report.event.reset();
    }
  }

  for (auto& [type, report] : reports) {
    if (report.event) send(*report.event);
  }
  if (durable) {
    // Closing the queue ends the sender's loop, and durable_done closes after its last send. Only
    // then is done closed, so whoever waits for done knows that no more sends follow.
    durable->Close();
    durable_done->Recv();
  }
  if (done) done->Close();
}

}  // namespace nv::report
