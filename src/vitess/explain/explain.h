// The explain pipeline of on-host mode: query samples on their way to the sample sender are
// filtered for explainable statements (HandleSamples, CanExplain), and an explainer task runs
// the Vitess vtexplain tool on them (ExplainSamples, ExplainQuery) and attaches its JSON plan.
// At most five samples wait for the tool; the rest pass unexplained.
//
// Usage (the sample-explainer task):
//   explain::ExplainEnv env{db, [identity] { return identity.GetCmdline(); }, feature};
//   explain::HandleSamples(env, *query_samples, *explained_query_samples);
//   explained_query_samples->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/query_samples.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "digest/digester.h"
#include "report/features.h"
#include "stats/sketch/lastseen32p.h"
#include "stats/sketch/set.h"
#include "vitess/cmdline.h"
#include "vitess/explain/schema.h"
#include "vitess/vitess_db.h"

namespace nv::vitess::explain {

// The two errors the explainer tells apart.
inline constexpr const char* kBlacklistedText = "blacklisted database or query";
inline constexpr const char* kFatalText = "vtexplain fatal error, disabling explain";
bool IsBlacklisted(const Error& err);
bool IsFatal(const Error& err);

// Capacity of the queue of samples waiting for the tool.
inline constexpr size_t kExplainQueueCapacity = 5;
// Entries of the failure sketch, and how long a failed (query, database) pair is not retried.
inline constexpr uint64_t kFailureSketchSize = 2000;
inline constexpr uint32_t kRetryAfterSeconds = 3600;
// Largest schema text handed to the tool.
inline constexpr size_t kMaxSchemaBytes = 100000;

// Which query families can be explained: the digest's verb and shape, remembered per family
// in two set sketches. One per filter task; not thread-safe.
class FamilyFilter {
 public:
  explicit FamilyFilter(uint64_t max_sample_slots);
  bool CanExplain(std::string_view text, uint64_t id);

 private:
  stats::sketch::set::Sketch explainable_;
  stats::sketch::set::Sketch not_explainable_;
  digest::Digester digester_;
};

// Whether a sample is explainable by its database and text (the database is trimmed of
// backquotes at both ends first, in the sample).
bool SampleExplainable(api::QuerySample& sample, FamilyFilter& filter);

// Where the explainer reads the server: its status endpoint and its command line.
struct Server {
  VitessDB* db = nullptr;
  std::function<Result<Cmdline>()> cmdline;
};

// What InitExplain gathered.
struct Settings {
  std::string vtexplain_path;
  std::string vschema;
  SchemaSource schema_source;  // vtctl path and topology flags
  std::string schema;
  FlagStyle style;
};

// The explainer's tool runs and their failure sketch. One per explainer task; not
// thread-safe.
class Explainer {
 public:
  explicit Explainer(Server server, Clock& clock = RealClock());

  // Replaces the vtctl runner (tests); set before InitExplain.
  void SetSendCmd(VtctlFunc f) { send_cmd_ = std::move(f); }
  // How long one tool run may take (kToolDeadline unless a test on a slow machine needs
  // more); set before InitExplain.
  void SetToolDeadline(std::chrono::milliseconds d) { deadline_ = d; }

  // Finds the tools beside the server's program, reads the VSchema and the schema. The first
  // failure is returned with its message; the settings are then incomplete.
  Error InitExplain();
  // The tool's plan for one statement. A pair of query and database that failed within the
  // last hour is not run again (IsBlacklisted); no tool path gives IsFatal.
  Result<std::string> ExplainQuery(uint64_t id, const std::string& statement,
                                   const std::string& database);

  const Settings& settings() const { return settings_; }

 private:
  Server server_;
  Clock& clock_;
  VtctlFunc send_cmd_;
  std::chrono::milliseconds deadline_ = kToolDeadline;
  Settings settings_;
  stats::sketch::lastseen32p::Sketch failures_;
};

// The explainer task: explains the samples of `queue` and forwards them (and the others) to
// `out`; closes `done` when `queue` is closed and drained. `feature` may be null.
void ExplainSamples(Explainer& explainer, report::Feature* feature,
                    analytics::QuerySampleQueue& queue, analytics::QuerySampleQueue& out,
                    Chan<Unit>& done);

struct ExplainEnv {
  std::shared_ptr<VitessDB> db;
  // The server's command line in command-line order (Identity::GetCmdline).
  std::function<Result<Cmdline>()> cmdline;
  // The "Explain Query Samples" feature; may be null.
  std::shared_ptr<report::Feature> feature;
  Clock* clock = &RealClock();
  // Families each of the two family sketches holds (max-sample-slots).
  uint64_t max_sample_slots = 7500;
  // Replaces the vtctl runner when set (tests).
  VtctlFunc send_cmd;
  std::chrono::milliseconds tool_deadline = kToolDeadline;
};

// The filter task: reads `query_samples` until it is closed, hands explainable samples to an
// explainer task it starts (or forwards them when five already wait), forwards the others to
// `explained`, and returns once the explainer has finished. It does not close `explained`.
void HandleSamples(const ExplainEnv& env, analytics::QuerySampleQueue& query_samples,
                   analytics::QuerySampleQueue& explained);

}  // namespace nv::vitess::explain
