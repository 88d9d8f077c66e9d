/*
 * Keeps named feature records with a state, severity, text and attributes, and sends them to the
 * backend from a tick-driven loop. Setters on a feature take the lock of the registry that created
 * it and raise that registry's changed flag when something reportable moved. The loop clears the
 * flag and copies the records in one locked step, then compares, logs and publishes without the
 * lock, so a slow request does not hold up setters. A feature refers back to its registry by plain
 * reference, so the registry must outlive the handles it gave out.
 */
#include "report/features.h"

#include <utility>

#include "core/gofmt.h"
#include "core/panic.h"
#include "log/log.h"

namespace nv::report {

namespace {

// Serves both as the current state and as the Ok override; in the override, the initial
// kUninitialized means that none is set.
struct FeatureState {
  ServiceState state = kUninitialized;
  ServiceStateSeverity severity = kDefaultSeverity;
  std::string extra;
};

// The underlying type is unsigned, so the upper bound is enough: 0 to 3 pass, 4 and above fail.
bool ValidSeverity(ServiceStateSeverity s) { return s <= kSeverityError; }

class ApiFeatures : public FeatureClient {
 public:
  explicit ApiFeatures(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  api::ApiResult PublishFeatures(uint64_t host, std::string_view agent,
                                 const std::vector<api::AgentFeature>& features) override {
    return c_->Agents.PublishFeatures(host, agent, features);
  }

 private:
  std::shared_ptr<api::Client> c_;
};

// One record in its detailed form, for %#v of a list.
struct FeatureRecord {
  // Borrowed, so a record must not outlive the list it points into; FeaturesGoString uses both
  // within one call.
  const api::AgentFeature* f;
  static std::string TypeName() { return "api.AgentFeature"; }
  std::string GoString() const {
    std::string attrs =
        f->attributes.empty() ? "map[string]string(nil)" : Sprintf("%#v", f->attributes);
    return Sprintf(
        "api.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, "
        "Attributes:%s, Ts:%d}",
        f->name, f->description, f->state, f->severity, f->state_extra, attrs, f->ts);
  }
};

// Ignores ts, because SetLocked moves it even when the same state is reported again, and that
// alone must not count as something to publish.
bool SameAsSent(const api::AgentFeature& a, const api::AgentFeature& b) {
  return a.state == b.state && a.severity == b.severity && a.state_extra == b.state_extra &&
         a.attributes == b.attributes;
}

}  // namespace

std::string String(ServiceState state) {
  switch (state) {
    case kUninitialized:
      return "Uninitialized";
    case kUnsupported:
      return "Unsupported";
    case kDisabled:
      return "Disabled";
    case kInitializing:
      return "Initializing";
    case kCancelled:
      return "Cancelled";
    case kOk:
      return "Ok";
    case kSetupRequired:
      return "SetupRequired";
    case kTemporaryFailure:
      return "TemporaryFailure";
    case kFailed:
      return "Failed";
  }
  return "?";
}

std::string String(ServiceStateSeverity severity) {
  switch (severity) {
    case kSeverityInfo:
      return "info";
    case kSeverityWarn:
      return "warn";
    case kSeverityError:
      return "error";
    // A feature whose state was never set still carries this value and therefore reports "?".
    case kDefaultSeverity:
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState state) {
  // Relies on the numeric order of the enumerators: 1 to 6 match here, while 0 and values above 9
  // fall through to the last return.
  if (state >= kUninitialized && state <= kOk) return kSeverityInfo;
  if (state == kSetupRequired || state == kTemporaryFailure) return kSeverityWarn;
  if (state == kFailed) return kSeverityError;
  return kDefaultSeverity;
}

std::string FeaturesGoString(const std::vector<api::AgentFeature>& features) {
  std::vector<FeatureRecord> records;
  records.reserve(features.size());
  for (const auto& f : features) records.push_back(FeatureRecord{&f});
  return Sprintf("%#v", records);
}

std::shared_ptr<FeatureClient> ApiFeatureClient(std::shared_ptr<api::Client> client) {
  return std::make_shared<ApiFeatures>(std::move(client));
}

class FeatureImpl : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(Features& registry, std::string name, std::string description, Ts now)
      : registry_(registry),
        name_(std::move(name)),
        description_(std::move(description)),
        starting_ts_(now),
        last_ts_(now) {}

  void MirrorCheckin(State& state) override {
    // A weak reference keeps the check-in's callback from prolonging the feature's life; once the
    // feature is gone, the callback does nothing. Taking it needs an object owned by a shared_ptr,
    // which Register provides.
    std::weak_ptr<FeatureImpl> weak = weak_from_this();
    state.Subscribe([weak](const std::string& status) {
      if (auto f = weak.lock()) f->Mirror(status);
    });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                       const std::string& text) override {
    // Unlike Check, this accepts kUninitialized, since that value removes the override.
    if (state < kUninitialized || state > kFailed || !ValidSeverity(severity)) {
      throw Panic("invalid state");
    }
    std::lock_guard lock(registry_.mu_);
    ok_state_ = FeatureState{state, severity, text};
  }

  void SetAttribute(const std::string& name, const std::string& value) override {
    if (name.empty()) throw Panic("blank attributes not allowed");
    std::lock_guard lock(registry_.mu_);
    // The comparison is skipped while there are no attributes, so a first one is stored even with
    // an empty value. Later a missing name reads as empty, so setting it to an empty value returns
    // without adding it.
    if (!attributes_.empty()) {
      auto it = attributes_.find(name);
      const std::string& current = it == attributes_.end() ? kEmpty : it->second;
      if (current == value) return;
    }
    attributes_[name] = value;
    last_ts_ = ts::Now(registry_.clock_);
    registry_.changed_ = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, kDefaultSeverity, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                     const std::string& text) override {
    Check(state, severity);
    std::lock_guard lock(registry_.mu_);
    SetLocked(state, severity, text);
  }

  void SetStateIf(ServiceState when, ServiceState state, ServiceStateSeverity severity,
                  const std::string& text) override {
    // Arguments are checked before the condition, so invalid ones panic even when the current
    // state does not match.
    Check(state, severity);
    std::lock_guard lock(registry_.mu_);
    if (current_.state == when) SetLocked(state, severity, text);
  }

  void SetStateIfNot(ServiceState unless, ServiceState state, ServiceStateSeverity severity,
                     const std::string& text) override {
    Check(state, severity);
    std::lock_guard lock(registry_.mu_);
    if (current_.state != unless) SetLocked(state, severity, text);
  }

  // Under the registry lock.
  api::AgentFeature RecordLocked() const {
    return api::AgentFeature{name_,
                             description_,
                             String(current_.state),
                             String(current_.severity),
                             current_.extra,
                             attributes_,
                             last_ts_};
  }

 private:
  static inline const std::string kEmpty;

  static void Check(ServiceState state, ServiceStateSeverity severity) {
    if (state < kUnsupported || state > kFailed || !ValidSeverity(severity)) {
      throw Panic("invalid state");
    }
  }

  // The caller holds the registry lock and has run Check. The override is applied first, then the
  // default severity is resolved, and the result is compared with the current pair. With an
  // override of kSetupRequired and text "grant", setting kOk ends as SetupRequired, warn, "grant".
  void SetLocked(ServiceState state, ServiceStateSeverity severity, const std::string& text) {
    FeatureState next{state, severity, text};
    // The whole override takes over, so the severity and text passed along with kOk are dropped.
    if (state == kOk && ok_state_.state != kUninitialized) next = ok_state_;
    Ts now = ts::Now(registry_.clock_);
    // Must follow the override, so that the default belongs to the state actually reported, and
    // precede the comparison, since current_ holds resolved severities after the first setting.
    if (next.severity == kDefaultSeverity) next.severity = DefaultSeverity(next.state);
    // Text is not compared: repeating TemporaryFailure at the same severity with "b" after "a"
    // keeps "a" and triggers no publication.
    if (next.state != current_.state || next.severity != current_.severity) {
      registry_.changed_ = true;
      current_.state = next.state;
      current_.extra = next.state == kOk ? "" : next.extra;
      current_.severity = next.severity;
      starting_ts_ = now;
    }
    last_ts_ = now;
    total_reports_++;
  }

  // Runs from the check-in's callback and takes the registry lock through SetStateExtra, so it
  // must not be called with that lock held. An "OK" status goes through the Ok override like a
  // direct setting; an unknown status is logged and leaves the feature as it was.
  void Mirror(const std::string& status) {
    struct Mapping {
      const char* status;
      ServiceState state;
      const char* text;
    };
    static constexpr Mapping kMap[] = {
        {"Started", kInitializing, ""},
        {"OK", kOk, ""},
        {"Warn", kTemporaryFailure, ""},
        {"Error", kTemporaryFailure, ""},
        {"Timeout", kTemporaryFailure, "timeout"},
        {"Unfinished", kTemporaryFailure, "incorrect or missing db credentials"},
        {"ExitedOK", kCancelled, ""},
        {"Exited", kFailed, ""},
        {"ExitedWarn", kFailed, ""},
    };
    for (const auto& m : kMap) {
      if (status == m.status) return SetStateExtra(m.state, kDefaultSeverity, m.text);
    }
    log::Warnln("MirrorCheckin: unknown checkin state", status);
  }

  Features& registry_;
  const std::string name_;
  const std::string description_;
  // Guarded by the registry lock.
  FeatureState current_;
  FeatureState ok_state_;
  std::map<std::string, std::string> attributes_;
  Ts starting_ts_;
  Ts last_ts_;
  uint32_t total_reports_ = 0;
};

Features::Features(Clock& clock) : clock_(clock) {}

std::shared_ptr<Feature> Features::Register(const std::string& name,
                                            const std::string& description) {
  std::lock_guard lock(mu_);
  auto f = std::make_shared<FeatureImpl>(*this, name, description, ts::Now(clock_));
  // A handle to a replaced feature keeps working, but its record no longer appears in snapshots.
  features_[name] = f;
  changed_ = true;
  return f;
}

std::vector<api::AgentFeature> Features::SnapshotLocked() const {
  std::vector<api::AgentFeature> list;
  list.reserve(features_.size());
  for (const auto& [name, f] : features_) list.push_back(f->RecordLocked());
  return list;
}

std::vector<api::AgentFeature> Features::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

bool Features::Changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

void Features::SendLoop(const std::string& agent, uint64_t host,
                        std::shared_ptr<FeatureClient> client,
                        const std::shared_ptr<Chan<Time>>& ticks) {
  Ts next = ts::Now(clock_) + 15;
  // True once a look at the registry found nothing changed; the next change then waits 3 s.
  // Published at 15, quiet at 30, changed at 50: next becomes 53 and the list goes out then. A
  // change already waiting when next is reached goes out without that delay.
  bool armed = false;
  // Holds the records of successful publications, so after a failure or with a null client the
  // same features still count as changed.
  std::map<std::string, api::AgentFeature> last_sent;
  while (auto tick = ticks->Recv()) {
    const Ts e = TickSeconds(*tick);
    if (e < next) continue;
    std::vector<api::AgentFeature> list;
    {
      std::lock_guard lock(mu_);
      if (!changed_) {
        armed = true;
        continue;
      }
      if (armed) {
        // Let a burst of changes settle before publishing.
        next = e + 3;
        armed = false;
        continue;
      }
      // Cleared under the same lock as the copy, so a setter running afterwards raises the flag
      // again and is not lost.
      changed_ = false;
      list = SnapshotLocked();
    }
    std::vector<api::AgentFeature> changed;
    for (const auto& f : list) {
      auto it = last_sent.find(f.name);
      if (it == last_sent.end() || !SameAsSent(it->second, f)) changed.push_back(f);
    }
    // The flag can be up with nothing new to send, for example when an attribute was changed and
    // set back before the snapshot.
    if (changed.empty()) {
      next = e + 15;
      continue;
    }
    if (changed.size() == list.size()) {
      log::Printf("features.SendLoop: %s", FeaturesGoString(list));
    } else {
      log::Printf("features.SendLoop changed: %s", FeaturesGoString(changed));
    }
    if (!client) {
      next = e + 15;
      continue;
    }
    api::ApiResult r = client->PublishFeatures(host, agent, list);
    if (!r.error.ok()) {
      log::Warnln("SendLoop error:", r.error);
      {
        std::lock_guard lock(mu_);
        // The flag was cleared before the attempt, so it is raised again. As armed is false here,
        // the retry at e + 37 goes out without another settling delay.
        changed_ = true;
      }
      next = e + 37;
      continue;
    }
    // The name is read before the record is moved, because the move takes place inside the
    // assignment.
    for (auto& f : list) last_sent[f.name] = std::move(f);
    next = e + 15;
  }
}

Features& DefaultFeatures() {
  static Features* registry = new Features(RealClock());  // lives as long as the process
  return *registry;
}

std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  return DefaultFeatures().Register(name, description);
}

}  // namespace nv::report
