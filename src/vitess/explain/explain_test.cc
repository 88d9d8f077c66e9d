#include "vitess/explain/explain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/ts.h"
#include "log/testing_log.h"
#include "vitess/explain/explain_test_util.h"

namespace nv::vitess::explain {
namespace {

using nlohmann::json;
using testing::ToolsDir;

// The stand-in tools are Python programs; on a loaded machine starting one takes seconds, so
// the tests that need a tool to finish give it more time than the agent's three seconds. The
// three-second deadline itself is tested with a tool that never ends.
constexpr std::chrono::milliseconds kPatientDeadline{60000};

// The server's status endpoint, as far as the explainer reads it.
class FakeDB : public VitessDB {
 public:
  // Returned as it stands for /debug/vschema; a test sets it before InitExplain runs.
  json vschema;
  // When this holds an error, it is returned instead of the document, which simulates a failed
  // fetch.
  Error vschema_error;

  void Close() override {}
  Error JsonRequest(const std::string& path, json* target) override {
    // Any other path is an error, so a request the explainer is not expected to make surfaces in
    // the test instead of being answered with the VSchema.
    if (path != "/debug/vschema") return Error("unexpected path " + path);
    if (!vschema_error.ok()) return vschema_error;
    *target = vschema;
    return Error();
  }
  void SetTimeout(std::chrono::nanoseconds) override {}
  Result<Stream> StreamRequest(const std::string&) override { return Error("no stream"); }
  std::string String() const override { return "fake"; }
  Result<std::string> StringRequest(const std::string&) override { return Error("no string"); }
};

json StandinVschema(const std::string& release = "v4") {
  // The fixture cluster's document, as the stand-in server publishes it.
  std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" + testing::ToolsSourceDir() +
                    "/vitess_standin'); import cluster; print(cluster.vschema_json('" + release +
                    "'))\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  // Parsing without exceptions turns empty or broken output, including a failed popen, into a
  // discarded value. Such a value is not an object, which is what a caller can check for.
  return json::parse(out, nullptr, false);
}

// A vtgate command line that passes all set-up checks. The program's directory matters: the
// explainer looks for vtexplain and vtctl beside the program, so `dir` has to be the tools
// directory. The port is there as a flag that must not end up among the topology arguments.
Cmdline VtgateCmdline(const std::string& dir) {
  return {dir + "/vtgate",
          {{"-topo_implementation", "etcd2"},
           {"-topo_global_server_address", "localhost:2379"},
           {"-topo_global_root", "/vitess/global"},
           {"-cell", "zone1"},
           {"-port", "15001"}}};
}

// Drops every occurrence of `flag` (as written).
void Erase(Cmdline& c, const std::string& flag) {
  // The comparison is on the exact spelling, so erasing "-cell" would leave a "--cell" in place.
  std::erase_if(c.flags, [&](const CmdlineFlag& f) { return f.flag == flag; });
}

// The id serves as the query family, under which both the filter's verdict and the explainer's
// failures are remembered. Samples that should be judged independently need different ids.
std::unique_ptr<api::QuerySample> Sample(uint64_t id, std::string db, std::string text) {
  auto s = std::make_unique<api::QuerySample>();
  s->query = id;
  s->database = std::move(db);
  s->text = std::move(text);
  return s;
}

// Covers the rule by example: a select needs a table to read from, an insert is explainable when
// it selects its rows but not when it lists values, and several statements in one text are
// refused.
TEST(CanExplainTest, ByVerbAndShape) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"select name from customer where id = 5", true},
      {"SELECT\n  c.name FROM `shop`.customer c", true},
      {"select 1", false},
      {"select now()", false},
      {"update customer set name = 'x' where id = 1", true},
      {"delete from customer where id = 1", true},
      {"insert into corder (a, b) values (1, 2), (3, 4)", false},
      {"insert into corder (a) select a from customer", true},
      {"replace into corder (a) values (1)", false},
      {"select a from t; select b from u", false},
      {"show tables", false},
      {"", false},
  };
  FamilyFilter filter(7500);
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The id is raised before each call, giving 101, 102 and so on, because a verdict is kept per
    // id. With a shared id the first case would decide all the later ones.
    EXPECT_EQ(filter.CanExplain(c.text, ++id), c.want);
  }
  // Id 0 is refused even though the same kind of statement is accepted under a nonzero id.
  EXPECT_FALSE(filter.CanExplain("select name from customer", 0));
}

// The first text seen for an id settles the answer in both directions: 7 stays refused although
// its second text is explainable, and 8 stays accepted although its second text is not.
TEST(CanExplainTest, OutcomeIsRememberedPerFamily) {
  FamilyFilter filter(7500);
  EXPECT_FALSE(filter.CanExplain("select 1", 7));
  EXPECT_FALSE(filter.CanExplain("select name from customer", 7));
  EXPECT_TRUE(filter.CanExplain("delete from customer", 8));
  EXPECT_TRUE(filter.CanExplain("select 1", 8));
}

// SampleExplainable also changes its argument: surrounding backquotes are removed from the
// database name in place, even when the sample is then refused. The name "``" shows this, as it
// becomes empty and is refused for being empty.
TEST(SampleExplainableTest, DatabaseAndSampleChecks) {
  struct Case {
    const char* name;
    std::string db;
    bool truncated;
    std::string error;
    std::string text;
    bool want;
    std::string db_after;
  } cases[] = {
      {"quoted name is trimmed", "`shop`", false, "", "select a from t", true, "shop"},
      {"plain", "shop", false, "", "select a from t", true, "shop"},
      {"space", "my shop", false, "", "select a from t", false, "my shop"},
      {"semicolon", "shop;drop", false, "", "select a from t", false, "shop;drop"},
      {"inner backquote", "sh`op", false, "", "select a from t", false, "sh`op"},
      {"empty", "", false, "", "select a from t", false, ""},
      {"only backquotes", "``", false, "", "select a from t", false, ""},
      {"unknown", "unknown_database", false, "", "select a from t", false, "unknown_database"},
      {"truncated", "shop", true, "", "select 1", false, "shop"},
      {"sample error", "shop", false, "too long", "select 1", false, "shop"},
      {"no text", "shop", false, "", "", false, "shop"},
      {"statement", "shop", false, "", "select 1", false, "shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case, since they all use id 42 and would otherwise inherit the first
    // verdict.
    FamilyFilter filter(7500);
    auto s = Sample(42, c.db, c.text);
    s->truncated = c.truncated;
    s->sample_error = c.error;
    EXPECT_EQ(SampleExplainable(*s, filter), c.want);
    EXPECT_EQ(s->database, c.db_after);
    // A sample refused before the family test leaves the family unjudged.
    if (c.truncated || !c.error.empty() || c.text.empty()) {
      // Same family, now with a good text. Had the refused sample been recorded as a verdict, this
      // one would be refused as well, and a single truncated sample would disable plans for its
      // whole family.
      auto good = Sample(42, "shop", "select a from t");
      EXPECT_TRUE(SampleExplainable(*good, filter));
    }
  }
}

// One InitExplain set-up: the tools directory, the server and a way to break one thing.
struct InitCase {
  const char* name;
  // Runs on a working set-up before the explainer is built; null leaves everything intact. If the
  // VtctlFunc is left empty, the explainer runs the vtctl program in the tools directory.
  std::function<void(ToolsDir&, Cmdline&, FakeDB&, VtctlFunc&)> breakage;
  std::string want;  // with {dir} for the tools directory; "" for success
};

// Replaces from the start until no placeholder is left; 5 is the length of "{dir}". The directory
// must not contain the placeholder itself, or the loop would not end.
std::string Expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// vtctl answers whose one table's CREATE text makes a schema of `bytes` bytes.
VtctlFunc SchemaOfSize(size_t bytes) {
  // The first six arguments are the three topology flags with their values, so the vtctl command
  // is at index 6. Commands other than the two named ones get the schema answer.
  return [bytes](const std::vector<std::string>& args) -> Result<std::string> {
    const std::string& cmd = args.at(6);
    if (cmd == "GetCellInfoNames") return std::string("zone1\n");
    if (cmd == "ListAllTablets") return std::string("zone1-0000000100 commerce 0 primary a b []\n");
    // The fixed text around the filler is 19 characters, 18 before and 1 after, and 2 bytes are
    // left for what the explainer adds to the table's text. For 100000 the filler is 99979 and the
    // CREATE text 99998 long. `bytes` must be at least 21, since the subtraction is unsigned and
    // would wrap.
    std::string create = "CREATE TABLE `t` (" + std::string(bytes - 2 - 19, 'x') + ")";
    return json{{"table_definitions", {{{"name", "t"}, {"schema", create}}}}}.dump();
  };
}

// Each case breaks one thing in an otherwise working set-up and compares the whole message, so a
// check that is moved ahead of another or reworded shows up here. The two size cases sit on either
// side of the limit: 100000 bytes are accepted and 100001 are not.
TEST(InitExplainTest, EveryCheckHasItsMessage) {
  const InitCase cases[] = {
      {"success", nullptr, ""},
      {"no command line", [](ToolsDir&, Cmdline& c, FakeDB&, VtctlFunc&) { c = Cmdline{}; },
       "getRawCmdline: no cmdline"},
      {"relative program path",
       [](ToolsDir&, Cmdline& c, FakeDB&, VtctlFunc&) { c.program = "vtgate"; },
       R"(initExplain: vtexplain path not absolute "vtexplain")"},
      {"vtexplain missing",
       [](ToolsDir& d, Cmdline&, FakeDB&, VtctlFunc&) { ::unlink(d.File("vtexplain").c_str()); },
       R"(initExplain: "{dir}/vtexplain" does not exist)"},
      {"vtexplain not executable",
       [](ToolsDir& d, Cmdline&, FakeDB&, VtctlFunc&) {
         ::unlink(d.File("vtexplain").c_str());
         std::ofstream(d.File("vtexplain")) << "#!/bin/sh\n";
         ::chmod(d.File("vtexplain").c_str(), 0644);
       },
       R"(initExplain: "{dir}/vtexplain" is not executable)"},
      {"program path below a file",
       [](ToolsDir& d, Cmdline& c, FakeDB&, VtctlFunc&) {
         // Looking up a path below a regular file fails with "not a directory", not with "no such
         // file", so it takes a different branch and message from the missing tool.
         std::ofstream(d.File("plain")) << "x";
         c.program = d.File("plain") + "/vtgate";
       },
       R"(initExplain: "{dir}/plain/vtexplain" IsNotExist error: stat {dir}/plain/vtexplain: not a directory)"},
      {"vschema fetch fails",
       [](ToolsDir&, Cmdline&, FakeDB& db, VtctlFunc&) { db.vschema_error = Error("HTTP 302"); },
       R"(initExplain: error fetching vschema: "HTTP 302")"},
      {"no keyspaces",
       [](ToolsDir&, Cmdline&, FakeDB& db, VtctlFunc&) { db.vschema = json::object(); },
       "parseVschema error: incorrect vschema definition (no keyspaces)"},
      {"vtctl missing",
       [](ToolsDir& d, Cmdline&, FakeDB&, VtctlFunc&) { ::unlink(d.File("vtctl").c_str()); },
       R"(initExplain: "{dir}/vtctl" does not exist)"},
      {"vtctl not executable",
       [](ToolsDir& d, Cmdline&, FakeDB&, VtctlFunc&) {
         ::unlink(d.File("vtctl").c_str());
         std::ofstream(d.File("vtctl")) << "#!/bin/sh\n";
         ::chmod(d.File("vtctl").c_str(), 0600);
       },
       R"(initExplain: "{dir}/vtctl" is not executable)"},
      {"topology flag missing",
       [](ToolsDir&, Cmdline& c, FakeDB&, VtctlFunc&) { Erase(c, "-topo_global_root"); },
       "initExplain: topo_global_root not found in cmdline"},
      {"vtgate without cell", [](ToolsDir&, Cmdline& c, FakeDB&, VtctlFunc&) { Erase(c, "-cell"); },
       "initExplain: cell not found in cmdline"},
      {"vttablet has no cell flag",
       [](ToolsDir& d, Cmdline& c, FakeDB&, VtctlFunc&) {
         // The missing cell is an error for vtgate, as the case before shows, but not when the
         // program is vttablet. Both changes are needed to show that the program's name decides.
         Erase(c, "-cell");
         c.program = d.File("vttablet");
       },
       ""},
      {"schema fetch fails",
       [](ToolsDir&, Cmdline&, FakeDB&, VtctlFunc& f) {
         // Fails for whatever command it is given; the expected message names GetCellInfoNames
         // because that is the first one the explainer runs.
         f = [](const std::vector<std::string>&) -> Result<std::string> {
           return Error("Error executing vtctl: exit status 1 : no topo");
         };
       },
       R"(initExplain: error fetching db schema: "getDBSchema GetCellInfoNames error: Error executing vtctl: exit status 1 : no topo")"},
      {"schema of 100000 bytes",
       [](ToolsDir&, Cmdline&, FakeDB&, VtctlFunc& f) { f = SchemaOfSize(100000); }, ""},
      {"schema of 100001 bytes",
       [](ToolsDir&, Cmdline&, FakeDB&, VtctlFunc& f) { f = SchemaOfSize(100001); },
       "initExplain: the DB schema size exceed the maximum allowed of 100 KiB"},
  };
  // Fetched once and copied into each case, because fetching starts a Python process.
  const json vschema = StandinVschema();
  ASSERT_TRUE(vschema.is_object());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases delete or overwrite tools, so each one gets a fresh directory.
    ToolsDir dir;
    Cmdline cmdline = VtgateCmdline(dir.path());
    FakeDB db;
    db.vschema = vschema;
    VtctlFunc vtctl;
    if (c.breakage) c.breakage(dir, cmdline, db, vtctl);
    // The command line is captured by reference, so the explainer sees what the case did to it. An
    // empty program stands for a server whose command line cannot be read.
    Explainer ex(Server{&db, [&]() -> Result<Cmdline> {
                          if (cmdline.program.empty()) return Error("getRawCmdline: no cmdline");
                          return cmdline;
                        }});
    if (vtctl) ex.SetSendCmd(vtctl);
    ex.SetToolDeadline(kPatientDeadline);
    log::CapturedLog captured;
    Error err = ex.InitExplain();
    // Success is expected as an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(err.message(), Expand(c.want, dir.path()));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok());
      EXPECT_EQ(ex.settings().vtexplain_path, dir.File("vtexplain"));
      // Flags keep the spelling of the server's command line and come in this fixed order. The
      // cell and the port are left out.
      EXPECT_EQ(
          ex.settings().schema_source.topo_flags,
          (std::vector<std::string>{"-topo_implementation", "etcd2", "-topo_global_server_address",
                                    "localhost:2379", "-topo_global_root", "/vitess/global"}));
      EXPECT_FALSE(ex.settings().schema.empty());
      // The logged size must be that of the stored schema; in the boundary case the line reads
      // "dbschema is 100000 bytes long".
      EXPECT_EQ(captured.Count(Sprintf("dbschema is %d bytes long",
                                       static_cast<int64_t>(ex.settings().schema.size()))),
                1);
    }
  }
}

// An explainer set up against the stand-in tools of `dir`.
std::unique_ptr<Explainer> Ready(ToolsDir& dir, FakeDB& db, Clock& clock) {
  // Set before InitExplain, which fetches the document and fails if it has no keyspaces.
  db.vschema = StandinVschema();
  Cmdline cmdline = VtgateCmdline(dir.path());
  // The command line is captured by copy because the closure is used after this function has
  // returned. The database is held by pointer, so the caller's object has to stay alive.
  auto ex = std::make_unique<Explainer>(Server{&db, [cmdline] { return Result<Cmdline>(cmdline); }},
                                        clock);
  ex->SetToolDeadline(kPatientDeadline);
  Error err = ex->InitExplain();
  // A non-fatal check, since the fatal ASSERT macros can be used only in functions that return
  // void. The explainer is returned even if the set-up failed.
  EXPECT_TRUE(err.ok()) << err.message();
  return ex;
}

TEST(ExplainQueryTest, PlanOfTheStandinTool) {
  ToolsDir dir;
  FakeDB db;
  FakeClock clock;
  auto ex = Ready(dir, db, clock);
  auto plan =
      ex->ExplainQuery(42, "select name from customer where email = 'a@example.com'", "customer");
  ASSERT_TRUE(plan) << plan.error().message();
  json list = json::parse(*plan);
  ASSERT_TRUE(list.is_array());
  // The email column is looked up through its own vindex, so this name in the plan shows that the
  // VSchema and the schema both reached the tool in usable form.
  EXPECT_EQ(list[0]["Plans"][0]["Instructions"]["Vindex"], "customer_email_idx");
}

// A failure is remembered for the pair of database and query id. The run counter tells a
// remembered failure from a new one: it stands still when the pair is rejected without starting
// the tool.
TEST(ExplainQueryTest, FailedPairIsNotRetriedForAnHour) {
  ToolsDir dir;
  FakeDB db;
  FakeClock clock;
  auto ex = Ready(dir, db, clock);
  // Switched to failing after Ready, so that the set-up itself runs against working tools.
  dir.Control("v4", "fail");
  auto r = ex->ExplainQuery(42, "select a from product", "shop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(dir.Runs("vtexplain"), 1);

  // One second short of the hour, so the pair is still held back and the run count stays at 1.
  clock.Advance(std::chrono::seconds(3599));
  r = ex->ExplainQuery(42, "select a from product", "shop");
  EXPECT_TRUE(IsBlacklisted(r.error()));
  EXPECT_EQ(r.error().message(), "blacklisted database or query");
  EXPECT_EQ(dir.Runs("vtexplain"), 1);
  // Another database, another pair.
  r = ex->ExplainQuery(42, "select a from product", "shop2");
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(dir.Runs("vtexplain"), 2);

  // Now exactly 3600 seconds after the first failure, at which point the pair is tried again. The
  // run count of 3 consists of the first failure, the one for shop2 and this success.
  clock.Advance(std::chrono::seconds(1));
  dir.Control("v4", "");
  r = ex->ExplainQuery(42, "select sku from product", "shop");
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(dir.Runs("vtexplain"), 3);
}

// Reads the process state from Linux's /proc. The command name is in parentheses and may itself
// contain spaces or parentheses, so the search is for the last ")": in "412 (sh) S 1" it is at
// index 7 and the state at index 9. A zombie counts as not running, because it has ended and
// merely waits to be reaped.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ExplainQueryTest, HangingToolIsKilledAtThreeSeconds) {
  ToolsDir dir;
  FakeDB db;
  FakeClock clock;
  auto ex = Ready(dir, db, clock);
  // A tool that starts a child and never ends (a shell script: it starts in no time even on a
  // loaded machine, so the run is cut by the deadline and nothing else).
  ::unlink(dir.File("vtexplain").c_str());
  // The script records its run for the counter, starts a long sleep and writes its own pid and the
  // child's. The pids go to a temporary file that is then renamed, so a kill at the wrong moment
  // cannot leave a half-written list under the final name. The closing wait keeps the shell alive
  // as long as its child.
  std::ofstream(dir.File("vtexplain"))
      << "#!/bin/sh\necho run >> '" << dir.File("vtexplain.calls")
      << "'\nsleep 600 &\necho $$ $! > '" << dir.File("vtexplain.pids.tmp") << "'\nmv '"
      << dir.File("vtexplain.pids.tmp") << "' '" << dir.File("vtexplain.pids") << "'\nwait\n";
  ::chmod(dir.File("vtexplain").c_str(), 0755);
  // Ready set the long test deadline; this puts back the real one, which is what is measured here.
  ex->SetToolDeadline(kToolDeadline);
  // Real time is needed, because the fake clock moves only when a test advances it.
  auto start = std::chrono::steady_clock::now();
  auto r = ex->ExplainQuery(7, "select sku from product", "commerce");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded (signal: killed)");
  EXPECT_GE(took, std::chrono::seconds(3));
  // The upper bound leaves room for a slow machine, yet fails if the explainer waits for the
  // sleeping child, which would take 600 seconds.
  EXPECT_LT(took, std::chrono::seconds(6));
  // The tool and the child it started are gone.
  std::istringstream pids(dir.Read("vtexplain.pids"));
  pid_t tool = 0, child = 0;
  pids >> tool >> child;
  ASSERT_GT(tool, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(Running(tool));
  // The child was started by the tool and not by this process, so its end may be visible slightly
  // later; it gets up to 200 waits of 10 ms, about two seconds.
  for (int i = 0; i < 200 && Running(child); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Running(child));
  // Not tried again within the hour.
  clock.Advance(std::chrono::seconds(1800));
  // A timeout is remembered like any other failure: half an hour later the pair is rejected, and
  // the tool has still run once.
  EXPECT_TRUE(IsBlacklisted(ex->ExplainQuery(7, "select sku from product", "commerce").error()));
  EXPECT_EQ(dir.Runs("vtexplain"), 1);
}

// Without InitExplain there is no tool path, and the error is of the fatal kind, distinct from a
// failed or rejected query. The null command line function is enough because nothing here asks for
// it.
TEST(ExplainQueryTest, WithoutInitTheErrorIsFatal) {
  FakeDB db;
  Explainer ex(Server{&db, nullptr});
  log::CapturedLog captured;
  auto r = ex.ExplainQuery(1, "select a from t", "shop");
  EXPECT_TRUE(IsFatal(r.error()));
  EXPECT_EQ(r.error().message(), "vtexplain fatal error, disabling explain");
  EXPECT_EQ(captured.Count("explainQuery: vtexplain path not set"), 1);
}

// Runs the explainer over the samples and returns what it forwarded.
std::vector<analytics::QuerySamplePtr> RunExplainer(Explainer& ex, report::Feature* feature,
                                                    std::vector<analytics::QuerySamplePtr> in) {
  // Everything runs on the calling thread, so both queues must hold the whole input or a send
  // would block forever. The extra slot keeps the capacity above zero for an empty input.
  analytics::QuerySampleQueue queue(in.size() + 1), out(in.size() + 1);
  Chan<Unit> done(0);
  for (auto& s : in) EXPECT_TRUE(queue.Send(std::move(s)));
  // ExplainSamples returns once the queue is closed and drained, so this has to come before the
  // call.
  queue.Close();
  ExplainSamples(ex, feature, queue, out, done);
  // Closing `done` is how ExplainSamples tells its owner that it has finished.
  EXPECT_TRUE(done.TryRecv().closed);
  // Lets the loop below end after the last sample instead of waiting for another.
  out.Close();
  std::vector<analytics::QuerySamplePtr> got;
  while (auto s = out.Recv()) got.push_back(std::move(*s));
  return got;
}

// Returns an empty string when the feature is not registered, which cannot be mistaken for a state
// the tests expect.
std::string FeatureState(const report::Features& features) {
  for (const auto& f : features.Snapshot())
    if (f.name == "Explain Query Samples") return f.state;
  return "";
}

TEST(ExplainSamplesTest, PlansAreAttachedAsJsonText) {
  ToolsDir dir;
  FakeDB db;
  FakeClock clock;
  auto ex = Ready(dir, db, clock);
  report::Features features(clock);
  auto feature = features.Register("Explain Query Samples", "Explain query samples");
  // Starts in a different state, so the "Ok" checked below must have been set by the run.
  feature->SetState(report::kInitializing);
  log::CapturedLog captured;
  std::vector<analytics::QuerySamplePtr> in;
  in.push_back(Sample(1, "customer", "update customer set name = 'x' where customer_id = 5"));
  auto got = RunExplainer(*ex, feature.get(), std::move(in));
  ASSERT_EQ(got.size(), 1u);
  // The plan is a JSON string whose content is itself JSON, so it has to be parsed a second time
  // before its members can be read.
  ASSERT_TRUE(got[0]->plan.is_string());
  json plan = json::parse(got[0]->plan.get<std::string>());
  EXPECT_EQ(plan["ExplainType"], "vitess/json/1");
  ASSERT_TRUE(plan["query_block"].is_array());
  EXPECT_EQ(plan["query_block"][0]["Plans"][0]["QueryType"], "UPDATE");
  // Just the type and the tool's list, with no further members.
  EXPECT_EQ(plan.size(), 2u);
  EXPECT_FALSE(got[0]->explain_error.has_value());
  EXPECT_EQ(FeatureState(features), "Ok");
  EXPECT_EQ(captured.Count("plan output:{\"ExplainType\":\"vitess/json/1\",\"query_block\":["), 1);
}

TEST(ExplainSamplesTest, FailuresAreForwardedOrDropped) {
  ToolsDir dir;
  FakeDB db;
  FakeClock clock;
  auto ex = Ready(dir, db, clock);
  log::CapturedLog captured;

  // A tool that prints an object: the sample is dropped with a warning.
  dir.Control("v4", "object");
  std::vector<analytics::QuerySamplePtr> in;
  in.push_back(Sample(1, "commerce", "select sku from product"));
  // The null feature is accepted, so callers without feature reporting can run the same path. The
  // output is valid JSON but not a list, and the sample is not forwarded at all, unlike one whose
  // tool fails.
  EXPECT_TRUE(RunExplainer(*ex, nullptr, std::move(in)).empty());
  EXPECT_EQ(captured.Count("JSON decoding of the plan failed"), 1);

  // A failing tool: forwarded without a plan, logged by database; the repeat is rejected.
  dir.Control("v4", "fail");
  // The vector was moved from, and clearing it gives it a known state before reuse.
  in.clear();
  in.push_back(Sample(42, "shop", "select sku from product"));
  in.push_back(Sample(42, "shop", "select sku from product"));
  in.push_back(Sample(43, "null_database", "select sku from product"));
  auto got = RunExplainer(*ex, nullptr, std::move(in));
  // All three are forwarded, the rejected repeat included; a failed explain costs the plan but not
  // the sample.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& s : got) EXPECT_TRUE(s->plan.is_null());
  // The failure line writes the id as 16 hexadecimal digits, so 42 appears as 2a, while the
  // rejection line below writes it in decimal.
  EXPECT_EQ(captured.Count("[INFO] pid[" + std::to_string(::getpid()) +
                           "] Can't EXPLAIN query shop / 000000000000002a: exit status 1"),
            1);
  EXPECT_EQ(captured.Count("Rejected by blacklist shop / 42"), 1);
  // The same failure is logged at debug level for null_database and at info level for an ordinary
  // name such as shop.
  EXPECT_EQ(captured.Count("[DEBUG] pid[" + std::to_string(::getpid()) +
                           "] Can't EXPLAIN query null_database / 000000000000002b: exit status 1"),
            1);
}

TEST(ExplainSamplesTest, FailedInitForwardsEverything) {
  FakeDB db;
  FakeClock clock;
  ToolsDir dir;
  Cmdline cmdline = VtgateCmdline(dir.path());
  db.vschema = json::object();  // no keyspaces
  // InitExplain is not called here; ExplainSamples does it, and this run shows what happens to the
  // samples when it fails.
  Explainer ex(Server{&db, [cmdline] { return Result<Cmdline>(cmdline); }}, clock);
  log::CapturedLog captured;
  std::vector<analytics::QuerySamplePtr> in;
  in.push_back(Sample(1, "commerce", "select sku from product"));
  in.push_back(Sample(2, "commerce", "select sku from product"));
  auto got = RunExplainer(ex, nullptr, std::move(in));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0]->plan.is_null());
  // One line for two samples: the failed set-up is not reported again for each sample, and
  // vtexplain is never started.
  EXPECT_EQ(
      captured.Count(
          "vtexplain failed init: parseVschema error: incorrect vschema definition (no keyspaces)"),
      1);
  EXPECT_EQ(dir.Runs("vtexplain"), 0);
}

TEST(HandleSamplesTest, FullExplainQueueLetsSamplesPass) {
  // The explainer is held in its initialisation until the test lets it go, so that the
  // explain queue fills.
  auto release = MakeSignal();
  auto started = MakeSignal();
  ExplainEnv env;
  auto db = std::make_shared<FakeDB>();
  ToolsDir dir;
  db->vschema = StandinVschema();
  Cmdline cmdline = VtgateCmdline(dir.path());
  env.db = db;
  env.cmdline = [cmdline] { return Result<Cmdline>(cmdline); };
  env.send_cmd = [release, started](const std::vector<std::string>&) -> Result<std::string> {
    // Tells the test that set-up has begun, then holds the explainer there. The error returned
    // afterwards ends the set-up at this first vtctl call, so the signal is closed once.
    started->Close();
    release->Recv();
    return Error("topo unavailable");
  };
  // Room for far more than the nine samples, so neither the test nor the filter blocks on these
  // two queues; the explain queue is the only one that can fill.
  analytics::QuerySampleQueue in(64), out(64);
  std::thread filter([&] { HandleSamples(env, in, out); });
  // Wait until the explainer is held in set-up. From here on it takes nothing from its queue,
  // which makes the split of five and three exact.
  started->Recv();

  // Eight explainable samples: five wait for the explainer, three pass at once; an
  // unexplainable one passes too.
  for (uint64_t id = 1; id <= 8; id++)
    ASSERT_TRUE(in.Send(Sample(id, "commerce", "select sku from product")));
  ASSERT_TRUE(in.Send(Sample(99, "commerce", "select 1")));
  std::vector<uint64_t> passed;
  // Reads exactly the four samples that can arrive now; a fifth receive would block until the
  // explainer is released.
  for (int i = 0; i < 4; i++) {
    auto s = out.Recv();
    ASSERT_TRUE(s.has_value());
    passed.push_back((*s)->query);
  }
  EXPECT_EQ(passed, (std::vector<uint64_t>{6, 7, 8, 99}));

  // The order matters. The explainer has to be released before the join, or HandleSamples could
  // not finish with the five samples still waiting, and `out` may be closed only after the join,
  // when nothing sends to it any more.
  release->Close();
  in.Close();
  filter.join();
  out.Close();
  std::vector<uint64_t> later;
  while (auto s = out.Recv()) later.push_back((*s)->query);
  // The failed set-up forwards the five waiting samples in their order, so none of the nine is
  // lost.
  EXPECT_EQ(later, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace nv::vitess::explain
