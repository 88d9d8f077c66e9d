// Events to the backend API: the agent's start-up and shutdown events, and the event reporter
// that forwards task events, sending each "common" type at most once per resend period and
// retrying "durable" types until the API accepts them. The type registries are thread-safe;
// ReportEvents is one task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "supervise/shutdown.h"

namespace nv::report {

// Where events go (the API's events service).
class EventCreator {
 public:
  virtual ~EventCreator() = default;
  virtual api::ApiResult Create(api::Event event) = 0;
};

// An EventCreator on the backend API client.
std::shared_ptr<EventCreator> ApiEventCreator(std::shared_ptr<api::Client> client);

// Sends "Agent Startup" ("<name> starting version <version>") and logs the outcome.
void SendStartupEvent(EventCreator& client, uint64_t host, const std::string& name,
                      const std::string& version, Clock& clock = RealClock());
// Sends "Agent Shutdown" with the message; logs and returns a failure.
Error SendShutdownEvent(EventCreator& client, uint64_t host, const std::string& message,
                        Clock& clock = RealClock());

// Plugs SendShutdownEvent into the orderly shutdown of supervise/shutdown.h.
class ShutdownEventSender : public supervise::ShutdownNotifier {
 public:
  explicit ShutdownEventSender(std::shared_ptr<EventCreator> client, Clock& clock = RealClock())
      : client_(std::move(client)), clock_(clock) {}
  Error SendShutdownEvent(uint64_t host, const std::string& message) override {
    return report::SendShutdownEvent(*client_, host, message, clock_);
  }

 private:
  std::shared_ptr<EventCreator> client_;
  Clock& clock_;
};

// The registries of common and durable event types. Filled before the reporter starts.
class EventTypes {
 public:
  void AddCommon(const std::string& type);
  void AddDurable(const std::string& type);
  bool IsCommon(const std::string& type) const;
  bool IsDurable(const std::string& type) const;
  bool AnyDurable() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> common_, durable_;
};

// The process-wide registries.
EventTypes& DefaultEventTypes();

struct ReportOptions {
  EventTypes* types = nullptr;  // null: DefaultEventTypes()
  Clock* clock = nullptr;       // null: the real clock (durable retries)
  Duration durable_retry = std::chrono::seconds(60);
};

// The event reporter. Reads `events` until it closes and `ticks` until it closes; plain types
// are sent on arrival, the newest event of a common type on the next tick when its last send
// is more than `resend_period` ago (older waiting events of that type are dropped). When the
// ticks end, waiting events are sent regardless of the period, the durable sender is awaited
// and `done` (if given) is closed.
void ReportEvents(std::shared_ptr<EventCreator> client,
                  const std::shared_ptr<Chan<api::Event>>& events,
                  const std::shared_ptr<Chan<Time>>& ticks, Duration resend_period,
                  const std::shared_ptr<Signal>& done, ReportOptions options = {});

}  // namespace nv::report
