/*
 * Picks out query samples that a planner tool can explain, runs the tool on them and stores the
 * resulting JSON in the sample. HandleSamples runs on the caller's thread with its own
 * FamilyFilter and passes candidates through a bounded queue to one worker thread running
 * ExplainSamples. The worker calls InitExplain once to gather paths, flags and schema texts, then
 * ExplainQuery per sample, which reads those settings. Both threads send to the same output
 * channel, so a sample that skips the tool can overtake one that is waiting for it.
 */
#include "vitess/explain/explain.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/gofmt.h"
#include "core/gofmt_json.h"
#include "core/md5.h"
#include "core/subprocess/subprocess.h"
#include "core/ts.h"
#include "digest/settings.h"
#include "log/log.h"
#include "vitess/cmdline.h"

namespace nv::vitess::explain {
namespace {

using nlohmann::json;

// The bracket expression matches one character that cannot be part of a name or a
// placeholder.
const RE2& SelectForm() {
  // Needs at least one character after "select", then "from" with a delimiter on both sides.
  // "select a from t" matches, while "select ?" and "select a from_x" do not, the latter because
  // "_" may belong to a name.
  static const RE2 re("^select.+[^0-9a-z_?$~`]from[^0-9a-z_?$~`]");
  return re;
}
const RE2& InsertForm() {
  // Looks for a delimited "select" after some leading text: "insert into t select a from u"
  // matches, "insert into t values (?)" does not.
  static const RE2 re(".+[^0-9a-z_?$~`]select[^0-9a-z_?$~`]");
  return re;
}

// Compiles both expressions at program start.
[[maybe_unused]] const bool kCompiled = (SelectForm(), InsertForm(), true);

// A tool's path: the directory of the server's program joined with the tool's name.
std::string ToolPath(const std::string& program, const char* tool) {
  // A program given without a directory has an empty parent, so the result is the relative
  // "vtexplain" once normalized, which InitExplain then rejects as not absolute. "/vt/bin/vtgate"
  // gives "/vt/bin/vtexplain".
  std::filesystem::path dir = std::filesystem::path(program).parent_path();
  if (dir.empty()) dir = ".";
  return (dir / tool).lexically_normal().string();
}

// The checks of a tool's file: exists, and some execute permission bit is set.
Error CheckTool(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    int e = errno;
    if (e == ENOENT) return Errorf("initExplain: %q does not exist", path);
    std::string reason = std::strerror(e);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Errorf("initExplain: %q IsNotExist error: %s", path, "stat " + path + ": " + reason);
  }
  if ((st.st_mode & 0111) == 0) return Errorf("initExplain: %q is not executable", path);
  return Error();
}

// Chooses the log level only: failed runs for these database names are logged at debug level.
bool QuietDatabase(const std::string& db) {
  return db.empty() || db == "unknown_database" || db == "null_database";
}

}  // namespace

// Errors are told apart by their exact text, so adding a prefix to one on its way up would make it
// unrecognizable here.
bool IsBlacklisted(const Error& err) { return !err.ok() && err.message() == kBlacklistedText; }
bool IsFatal(const Error& err) { return !err.ok() && err.message() == kFatalText; }

FamilyFilter::FamilyFilter(uint64_t max_sample_slots)
    : explainable_(stats::sketch::set::NewSketch(max_sample_slots)),
      not_explainable_(stats::sketch::set::NewSketch(max_sample_slots)) {}

// The verdict is reached once from the digest and then remembered under the id, so later calls
// with a remembered id skip digesting and ignore the text. Id 0 is refused before either sketch is
// touched.
bool FamilyFilter::CanExplain(std::string_view text, uint64_t id) {
  using stats::sketch::kDefinitelySeen;
  if (id == 0) return false;
  if (explainable_.Lookup(id) == kDefinitelySeen) {
    (void)explainable_.Update(id);
    return true;
  }
  if (not_explainable_.Lookup(id) == kDefinitelySeen) {
    (void)not_explainable_.Update(id);
    return false;
  }
  digest::DigestView d = digester_.TweakedDigest(text, digest::kFlagNoLengthLimit, 0);
  bool ok = false;
  // A cut-off digest or one containing ";" leaves ok false, and the family is remembered as not
  // explainable.
  if (!d.truncated && d.digest.find(';') == std::string_view::npos) {
    re2::StringPiece digest_text(d.digest.data(), d.digest.size());
    if (d.verb == "select") {
      ok = RE2::PartialMatch(digest_text, SelectForm());
    } else if (d.verb == "update" || d.verb == "delete") {
      ok = true;
    } else if (d.verb == "insert") {
      ok = RE2::PartialMatch(digest_text, InsertForm());
    }
  }
  (void)(ok ? explainable_ : not_explainable_).Update(id);
  return ok;
}

bool SampleExplainable(api::QuerySample& sample, FamilyFilter& filter) {
  std::string& db = sample.database;
  size_t b = db.find_first_not_of('`');
  if (b == std::string::npos) {
    db.clear();
  } else {
    // For "`shop`" b is 1 and the last other character is at 4, so the length is 4 - 1 + 1 = 4 and
    // "shop" remains.
    db = db.substr(b, db.find_last_not_of('`') - b + 1);
  }
  if (db.empty() || db == "unknown_database" || db.find_first_of("`; ") != std::string::npos)
    return false;
  // The digest work in the filter comes last, after the cheaper tests have passed.
  if (!sample.CanExplain()) return false;
  return filter.CanExplain(sample.text, sample.query);
}

// The clock is kept by reference and the database as a raw pointer, so both must outlive the
// explainer.
Explainer::Explainer(Server server, Clock& clock)
    : server_(std::move(server)),
      clock_(clock),
      failures_(stats::sketch::lastseen32p::NewSketch(kFailureSketchSize)) {}

// Settings are filled step by step, so a late failure can leave the tool path already set. Callers
// must go by the returned error, because ExplainQuery tests only that path.
Error Explainer::InitExplain() {
  auto cmdline =
      server_.cmdline ? server_.cmdline() : Result<Cmdline>(Error("getRawCmdline: no cmdline"));
  if (!cmdline) return cmdline.error();
  const std::string& program = cmdline->program;
  settings_.style = DetectFlagStyle(cmdline->flags);

  std::string vtexplain = ToolPath(program, "vtexplain");
  if (vtexplain.empty() || vtexplain[0] != '/')
    return Errorf("initExplain: vtexplain path not absolute %q", vtexplain);
  if (Error err = CheckTool(vtexplain); !err.ok()) return err;
  settings_.vtexplain_path = vtexplain;

  json document;
  if (server_.db == nullptr)
    return Errorf("initExplain: error fetching vschema: %q", "no connection");
  if (Error err = server_.db->JsonRequest("/debug/vschema", &document); !err.ok())
    return Errorf("initExplain: error fetching vschema: %q", err.message());
  auto vschema = ParseVschema(document);
  if (!vschema) return vschema.error();
  settings_.vschema = std::move(*vschema);

  std::string vtctl = ToolPath(program, "vtctl");
  if (vtctl.empty() || vtctl[0] != '/')
    return Errorf("initExplain: vtctl path not absolute %q", vtctl);
  if (Error err = CheckTool(vtctl); !err.ok()) return err;
  settings_.schema_source.vtctl_path = vtctl;

  // A vttablet has no cell flag; only a server that has one is asked for it.
  std::vector<std::string> names = {"topo_implementation", "topo_global_server_address",
                                    "topo_global_root"};
  if (program.find("vttablet") == std::string::npos) names.push_back("cell");
  std::vector<std::string> flags;
  for (const auto& name : names) {
    auto value = GetCmdVariable(cmdline->flags, name);
    if (!value) return Errorf("initExplain: %s", value.error());
    // A missing cell value still fails the setup, but the value is not passed on. The other three
    // names give six entries, each flag followed by its value.
    if (name != "cell") {
      flags.push_back(settings_.style.Topo(name));
      flags.push_back(*value);
    }
  }
  // The runner and deadline are copied into the schema source here, so a setter called later would
  // not affect the schema fetch.
  settings_.schema_source.topo_flags = flags;
  settings_.schema_source.send_cmd = send_cmd_;
  settings_.schema_source.deadline = deadline_;

  auto schema = settings_.schema_source.GetDBSchema();
  if (!schema) return Errorf("initExplain: error fetching db schema: %q", schema.error().message());
  settings_.schema = std::move(*schema);
  log::Debugf("dbschema is %d bytes long", static_cast<int64_t>(settings_.schema.size()));
  // A schema of exactly the maximum size passes. The text becomes a single argument of each tool
  // run, and Linux limits the length of one argument.
  if (settings_.schema.size() > kMaxSchemaBytes)
    return Errorf("initExplain: the DB schema size exceed the maximum allowed of %d KiB",
                  static_cast<int64_t>(kMaxSchemaBytes / 1000));
  return Error();
}

Result<std::string> Explainer::ExplainQuery(uint64_t id, const std::string& statement,
                                            const std::string& database) {
  if (settings_.vtexplain_path.empty()) {
    log::Warnln("explainQuery: vtexplain path not set");
    return Error(kFatalText);
  }
  const uint32_t now = ts::Now(clock_);
  // With a hash of 0 the key is the plain query id; otherwise the XOR keeps failures of the same
  // query in different databases apart.
  const uint64_t db_hash = database == "null_database" ? 0 : Md5Uint64BigEndian(database);
  const uint64_t key = id ^ db_hash;
  auto seen = failures_.Lookup(key);
  // The signed 64-bit arithmetic keeps a clock value below 3600 from wrapping around. For a
  // failure at 10000, a call at 13599 is refused (9999 < 10000) and one at 13600 runs again. A
  // refusal does not renew the stored time, so the hour counts from the last failed run.
  if (seen.outcome == stats::sketch::kDefinitelySeen &&
      static_cast<int64_t>(now) - kRetryAfterSeconds < static_cast<int64_t>(seen.time))
    return Error(kBlacklistedText);

  log::Debugln("explainQuery", statement);
  const FlagStyle& f = settings_.style;
  subprocess::Options options;
  options.deadline = deadline_;
  options.max_stdout = kMaxToolOutput;
  options.capture_stderr = false;
  subprocess::Outcome run = subprocess::Run(
      {settings_.vtexplain_path, f.Tool("output-mode"), "json", f.Tool("vschema"),
       settings_.vschema, f.Tool("schema"), settings_.schema, f.Tool("sql"), statement},
      options);
  Error err = run.error;
  // Cut-off output is treated as a failed run, so it also blocks retries for the hour.
  if (err.ok() && run.out_truncated)
    err = Errorf("vtexplain output exceeds %d bytes", static_cast<int64_t>(kMaxToolOutput));
  if (!err.ok()) {
    (void)failures_.Update(key, now);
    return err;
  }
  log::Debugf("vtexplain output: %s", run.out);
  return std::move(run.out);
}

void ExplainSamples(Explainer& explainer, report::Feature* feature,
                    analytics::QuerySampleQueue& queue, analytics::QuerySampleQueue& out,
                    Chan<Unit>& done) {
  bool explaining = true;
  if (Error err = explainer.InitExplain(); !err.ok()) {
    log::Warnln("vtexplain failed init:", err);
    explaining = false;
  }
  // The loop goes on even after a failed setup, because the queue must still be drained and its
  // samples forwarded.
  while (auto item = queue.Recv()) {
    analytics::QuerySamplePtr sample = std::move(*item);
    if (!sample) continue;
    // Once nothing reads the explained samples (the sender stopped: the agent is stopping),
    // the tool is not run for the samples still waiting.
    if (!explaining || out.Closed()) {
      (void)out.Send(std::move(sample));
      continue;
    }
    auto plan = explainer.ExplainQuery(sample->query, sample->text, sample->database);
    if (plan) {
      // Parsing with exceptions off yields a discarded value for bad input. A JSON null is
      // accepted and becomes a null query_block.
      json list = json::parse(*plan, nullptr, false);
      if (list.is_discarded() || !(list.is_array() || list.is_null())) {
        log::Warnf("explainSamples: JSON decoding of the plan failed: %s",
                   list.is_discarded() ? std::string("invalid JSON")
                                       : "cannot unmarshal " + JsonTypeName(list) + " into a list");
        continue;
      }
      json object = json::object();
      object["query_block"] = std::move(list);
      object["ExplainType"] = "vitess/json/1";
      std::string text;
      std::string why = "empty result";
      // An exception leaving this function would end the program, since it runs as the body of a
      // thread.
      try {
        text = object.dump();
      } catch (const json::exception& e) {
        why = e.what();
        text.clear();
      }
      if (text.empty()) {
        log::Warnf("explainSamples: JSON encoding of the plan failed: %s", why);
        continue;
      }
      log::Debugf("plan output:%s", text);
      // The plan is stored as a JSON string holding the serialized object, not as a nested object.
      sample->plan = json(std::move(text));
      if (feature) feature->SetState(report::kOk);
      (void)out.Send(std::move(sample));
      continue;
    }
    const Error err = plan.error();
    if (IsFatal(err)) {
      log::Warnln(kFatalText);
      if (feature) feature->SetState(report::kUnsupported);
      explaining = false;
    } else if (IsBlacklisted(err)) {
      log::Debugf("Rejected by blacklist %s / %d", sample->database, sample->query);
    } else if (QuietDatabase(sample->database)) {
      log::Debugf("Can't EXPLAIN query %s / %016x: %s", sample->database, sample->query, err);
    } else {
      log::Printf("Can't EXPLAIN query %s / %016x: %s", sample->database, sample->query, err);
    }
    (void)out.Send(std::move(sample));
  }
  done.Close();
}

void HandleSamples(const ExplainEnv& env, analytics::QuerySampleQueue& query_samples,
                   analytics::QuerySampleQueue& explained) {
  FamilyFilter filter(env.max_sample_slots);
  auto queue = MakeChan<analytics::QuerySamplePtr>(kExplainQueueCapacity);
  auto done = MakeSignal();
  Explainer explainer(Server{env.db.get(), env.cmdline}, env.clock ? *env.clock : RealClock());
  if (env.send_cmd) explainer.SetSendCmd(env.send_cmd);
  explainer.SetToolDeadline(env.tool_deadline);
  // The worker uses this function's locals by reference, so it must be joined before they go away.
  // The setters come first because the worker starts with InitExplain.
  std::thread worker(
      [&] { ExplainSamples(explainer, env.feature.get(), *queue, explained, *done); });
  while (auto item = query_samples.Recv()) {
    analytics::QuerySamplePtr sample = std::move(*item);
    if (!sample) continue;
    if (SampleExplainable(*sample, filter)) {
      // Offer keeps the sample here when the queue is full.
      if (!queue->Offer(std::move(sample))) (void)explained.Send(std::move(sample));
    } else {
      (void)explained.Send(std::move(sample));
    }
  }
  // Closing the queue is what ends the worker's loop; waiting for done before that would block
  // forever.
  queue->Close();
  done->Recv();
  worker.join();
}

}  // namespace nv::vitess::explain
