// Feature states: user-visible capabilities of the agent, each with a service state, a
// severity, an explanatory text and free-form attributes, and the loop that publishes them to
// the backend API shortly after anything changed. Thread-safe: one lock guards the registry,
// every feature and the changed flag; a check-in State's own lock is always taken before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ts.h"
#include "report/checkin.h"

namespace nv::report {

// Service states; 0 and values above 9 are not valid states.
enum ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// Severities; 0 means the state's default severity.
enum ServiceStateSeverity : uint8_t {
  kDefaultSeverity = 0,
  kSeverityInfo = 1,
  kSeverityWarn = 2,
  kSeverityError = 3,
};

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string String(ServiceState state);
// "info", "warn", "error"; "?" for 0 and any other value.
std::string String(ServiceStateSeverity severity);
// info for 1..6, warn for 7 and 8, error for 9 (0 for invalid states).
ServiceStateSeverity DefaultSeverity(ServiceState state);

// One feature. Invalid states or severities panic with "invalid state"; an empty attribute
// name panics with "blank attributes not allowed".
class Feature {
 public:
  virtual ~Feature() = default;
  // Lets the feature follow the check-in's statuses (replaces the check-in's callback).
  virtual void MirrorCheckin(State& state) = 0;
  // Makes every later setting of Ok report this state instead (Uninitialized: no override).
  // Changes nothing now. State 1..9, severity 0..3.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                               const std::string& text) = 0;
  // Sets an attribute; an unchanged value is no change.
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  // SetStateExtra(state, default severity, "").
  virtual void SetState(ServiceState state) = 0;
  // Sets the state (2..9) with a severity (0..3) and text. The text is kept only when the
  // state or severity changes; Ok always clears it.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                             const std::string& text) = 0;
  // SetStateExtra only when the current state is `when` (checked and set under one lock).
  virtual void SetStateIf(ServiceState when, ServiceState state, ServiceStateSeverity severity,
                          const std::string& text) = 0;
  // SetStateExtra only when the current state is not `unless`.
  virtual void SetStateIfNot(ServiceState unless, ServiceState state, ServiceStateSeverity severity,
                             const std::string& text) = 0;
};

// Where the feature list is published (the API's agents service).
class FeatureClient {
 public:
  virtual ~FeatureClient() = default;
  virtual api::ApiResult PublishFeatures(uint64_t host, std::string_view agent,
                                         const std::vector<api::AgentFeature>& features) = 0;
};

// A FeatureClient on the backend API client.
std::shared_ptr<FeatureClient> ApiFeatureClient(std::shared_ptr<api::Client> client);

class FeatureImpl;

// The feature registry. One process-wide instance (DefaultFeatures()); tests make their own.
class Features {
 public:
  explicit Features(Clock& clock = RealClock());
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;

  // A new feature, Uninitialized, replacing any feature registered under the same name.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
  // Publishes the features: first 15 s after the start, then whenever something changed
  // (after a 3 s settling time), every 15 s at most, retrying a failure after 37 s. A null
  // client only logs. Returns when the tick queue closes.
  void SendLoop(const std::string& agent, uint64_t host, std::shared_ptr<FeatureClient> client,
                const std::shared_ptr<Chan<Time>>& ticks);
  // The records as they would be published now (sorted by name).
  std::vector<api::AgentFeature> Snapshot() const;
  // Whether something changed since the last snapshot taken by the send loop.
  bool Changed() const;

 private:
  friend class FeatureImpl;
  std::vector<api::AgentFeature> SnapshotLocked() const;

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FeatureImpl>> features_;
  bool changed_ = false;
};

Features& DefaultFeatures();
// Register on the process-wide registry.
std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);

// The detailed (%#v) text of a feature list, as the send loop logs it.
std::string FeaturesGoString(const std::vector<api::AgentFeature>& features);

}  // namespace nv::report
