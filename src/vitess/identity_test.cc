/*
 * Exercises the identity code without a server or backend: snapshots are built as JSON literals,
 * FakeDB stands in for the debug endpoint and FakeHosts for the hosts service. Much of the
 * behaviour is visible only in the log, so tests capture it and match exact message text, which
 * makes the wording of those messages part of what is checked. The first tests cover parsing,
 * classification, registration, roles and host variables one at a time. The table tests at the end
 * run whole command lines and tablet types, as different releases write them, through the same
 * paths.
 */
#include "vitess/identity.h"

#include <gtest/gtest.h>

#include <mutex>

#include "log/log.h"
#include "log/testing_log.h"

namespace nv::vitess {
namespace {

using nlohmann::json;

// Base of the fixtures that inspect log text. GoogleTest builds a new fixture object for each
// test, so captured lines do not carry over from one test to the next.
class LogTest : public ::testing::Test {
 protected:
  log::CapturedLog captured_;
};

// Records the arguments of the latest call and returns a preset result. Arguments are recorded
// even when the preset result is an error, so an empty last_name after RegisterCluster means that
// SetCluster was not reached.
class FakeHosts : public HostsApi {
 public:
  Result<int64_t> SetCluster(uint64_t host, const std::string& name) override {
    last_host = host;
    last_name = name;
    return set_cluster_result;
  }
  Error PutConfig(uint64_t host, const std::map<std::string, std::string>& config) override {
    last_host = host;
    last_config = config;
    return put_config_error;
  }
  // The default is a successful call with id 0, the standalone outcome; tests assign another id or
  // an Error to steer RegisterCluster.
  Result<int64_t> set_cluster_result = int64_t{0};
  Error put_config_error;
  uint64_t last_host = 0;
  std::string last_name;
  std::map<std::string, std::string> last_config;
};

// Answers every JSON request with one fixed document or one fixed error, whatever the path. The
// remaining overrides exist only because the interface requires them.
class FakeDB : public VitessDB {
 public:
  explicit FakeDB(json doc, Error err = Error()) : doc_(std::move(doc)), err_(std::move(err)) {}
  void Close() override {}
  Error JsonRequest(const std::string&, json* target) override {
    // On failure the target stays untouched, so IsTablet stores a null snapshot in that case.
    if (err_.ok()) *target = doc_;
    return err_;
  }
  void SetTimeout(std::chrono::nanoseconds) override {}
  Result<Stream> StreamRequest(const std::string&) override { return Error("no streams"); }
  std::string String() const override { return "http://fake:1"; }
  Result<std::string> StringRequest(const std::string&) override { return Error("none"); }

 private:
  json doc_;
  Error err_;
};

using CmdlineTest = LogTest;

// The program path, then each flag as "flag=value", in order.
std::vector<std::string> Words(const Cmdline& c) {
  std::vector<std::string> out = {c.program};
  // A flag without a value ends in a bare '=', so "-enable_x" and an explicit "-enable_x=" look
  // the same here.
  for (const auto& f : c.flags) out.push_back(f.flag + "=" + f.value);
  return out;
}

// Traces the pairing: "-port" waits, "-15" starts with a dash and a digit and so fills it,
// "orphan" finds no waiting flag and is logged, and "-enable_x" ends the list with an empty value.
TEST_F(CmdlineTest, FlagsValuesAndOrphans) {
  Identity id;
  id.SetSnapshot(json{{"cmdline",
                       {"/vt/bin/vttablet", "-topo_implementation", "etcd2", "-port", "-15",
                        "orphan", "-enable_x"}}});
  auto m = id.GetCmdline();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(Words(*m), (std::vector<std::string>{"/vt/bin/vttablet", "-topo_implementation=etcd2",
                                                 "-port=-15", "-enable_x="}));
  std::string logged = captured_.Text();
  EXPECT_NE(logged.find("[DEBUG] pid["), std::string::npos) << logged;
  // The list in the message holds flag names only: the program path, "etcd2" and "-15" are absent
  // from it.
  EXPECT_NE(logged.find("orphan cmdline value \"orphan\" in []string{\"-topo_implementation\", "
                        "\"-port\", \"-enable_x\"}"),
            std::string::npos)
      << logged;
}

// Mixes values in the same word with values in the next one. "--enable_x" is followed by another
// flag and stays empty, and "--empty=" is empty by its own word.
TEST_F(CmdlineTest, DoubleDashFormsAndSpellings) {
  Identity id;
  id.SetSnapshot(json{{"cmdline",
                       {"/vt/bin/vtgate", "--topo_implementation=etcd2", "--port", "15001",
                        "--enable_x", "-cell=zone1", "--empty=", "--a=b=c"}}});
  auto m = id.GetCmdline();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(Words(*m), (std::vector<std::string>{"/vt/bin/vtgate", "--topo_implementation=etcd2",
                                                 "--port=15001", "--enable_x=", "-cell=zone1",
                                                 "--empty=", "--a=b=c"}));
  // Lookups give the name without leading dashes, and either separator finds the flag although it
  // was written with an underscore.
  EXPECT_EQ(FlagValue(m->flags, "topo_implementation"), "etcd2");
  EXPECT_EQ(FlagValue(m->flags, "topo-implementation"), "etcd2");
  EXPECT_EQ(FlagValue(m->flags, "cell"), "zone1");
  // An absent flag reads as empty text, just like a flag given without a value; RegisterCluster
  // relies on this to treat both as missing.
  EXPECT_EQ(FlagValue(m->flags, "absent"), "");
}

TEST_F(CmdlineTest, Errors) {
  struct Case {
    json doc;
    std::string want;
  };
  // The braces follow nlohmann's rule: a list made up of pairs that start with a string becomes an
  // object, other lists become arrays. So the outer braces give an object and {"vtgate", 5} an
  // array. The cases follow the order of the checks, from a missing key to a blank program name.
  const Case cases[] = {
      {json::object(), "getRawCmdline: no cmdline"},
      {json{{"cmdline", nullptr}}, "getRawCmdline: no cmdline"},
      {json{{"cmdline", "x"}}, "getRawCmdline: invalid or blank cmdline"},
      {json{{"cmdline", json::array()}}, "getRawCmdline: invalid or blank cmdline"},
      {json{{"cmdline", {"vtgate", 5}}}, "getRawCmdline: invalid component type number"},
      {json{{"cmdline", {""}}}, "getCmdline: blank processname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    Identity id;
    id.SetSnapshot(c.doc);
    auto m = id.GetCmdline();
    // Fatal, because error() may only be read when the result holds no value.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST_F(CmdlineTest, IsTabletClassifiesByProgramPath) {
  struct Case {
    std::string program;
    bool ok, tablet;
  };
  const Case cases[] = {
      {"/vt/bin/vttablet", true, true},
      {"/vt/bin/vtgate", true, false},
      {"/opt/vttablet/bin/vtgate", true, true},  // vttablet is tested first
      {"/usr/bin/mysqld", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The document holds the program path alone, so flags play no part in the classification.
    FakeDB db(json{{"cmdline", {c.program}}});
    Identity id;
    auto r = id.IsTablet(db);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*r, c.tablet);
    else
      EXPECT_EQ(r.error().message(), "cannot tell vtgate/vttablet, cmdline=\"/usr/bin/mysqld\"");
  }
  // A request error is passed on unchanged. If the null snapshot were examined first, the message
  // would be about a missing cmdline instead.
  FakeDB broken(json(), Error("HTTP 500"));
  Identity id;
  EXPECT_EQ(id.IsTablet(broken).error().message(), "HTTP 500");
}

// Literal digests pin both the algorithm and the cut to 16 digits. Comparing with a computed value
// would let a change go unnoticed that renames clusters already registered.
TEST(ClusterName, FirstSixteenHexDigitsOfMd5) {
  EXPECT_EQ(ClusterName("etcd2,localhost:2379,/vitess/global"), "f77c659a33fa5339");
  EXPECT_EQ(ClusterName(""), "d41d8cd98f00b204");
}

using RegisterTest = LogTest;

// Runs one command line through the three possible answers: a nonzero id, id 0 and an error. The
// log accumulates over the calls, so it is read once at the end and searched for a message from
// each.
TEST_F(RegisterTest, OutcomesAreLogged) {
  Identity id;
  id.SetSnapshot(
      json{{"cmdline",
            {"/vt/bin/vtgate", "-topo_implementation", "etcd2", "-topo_global_server_address",
             "localhost:2379", "-topo_global_root", "/vitess/global"}}});
  FakeHosts api;
  const std::string name = ClusterName("etcd2,localhost:2379,/vitess/global");
  api.set_cluster_result = int64_t{7};
  id.RegisterCluster(api, 42);
  EXPECT_EQ(api.last_host, 42u);
  // The fake must receive the hash and not the readable description, which appears only in the
  // log.
  EXPECT_EQ(api.last_name, name);
  api.set_cluster_result = int64_t{0};
  id.RegisterCluster(api, 42);
  api.set_cluster_result = Error("boom");
  id.RegisterCluster(api, 42);
  std::string logged = captured_.Text();
  const std::string desc = "etcd2,localhost:2379,/vitess/global";
  EXPECT_NE(logged.find("running on cluster \"" + name + "\" (" + desc + ") with id 7"),
            std::string::npos);
  EXPECT_NE(logged.find("running standalone, cluster is \"" + name + "\" (" + desc + ")"),
            std::string::npos);
  // Of the three calls only the failed one logs a warning; the other two outcomes are ordinary
  // messages.
  EXPECT_NE(logged.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(logged.find("registerCluster: SetCluster(\"" + name + "\")(" + desc + ") failed: boom"),
            std::string::npos);
}

// The three topology flags use three forms: '=' with underscores, a separate value, and '=' with
// hyphens.
TEST_F(RegisterTest, DoubleDashCommandLineRegisters) {
  Identity id;
  id.SetSnapshot(
      json{{"cmdline",
            {"/vt/bin/vtgate", "--topo_implementation=etcd2", "--topo_global_server_address",
             "localhost:2379", "--topo-global-root=/vitess/global"}}});
  FakeHosts api;
  api.set_cluster_result = int64_t{7};
  id.RegisterCluster(api, 1);
  EXPECT_EQ(api.last_name, ClusterName("etcd2,localhost:2379,/vitess/global"));
  // No warning means that no topology flag was missing or given twice with differing values.
  EXPECT_EQ(captured_.Text().find("[WARN]"), std::string::npos) << captured_.Text();
}

// Address and root are missing, so registration stops before the API call and the warning lists
// which flags were present.
TEST_F(RegisterTest, IncompleteCmdlineIsLoggedWithoutValues) {
  Identity id;
  id.SetSnapshot(
      json{{"cmdline",
            {"/vt/bin/vtgate", "--topo_implementation=etcd2", "--db_app_password=s3cret-word",
             "-db_dba_password", "other-s3cret", "stray-s3cret"}}});
  FakeHosts api;
  id.RegisterCluster(api, 1);
  EXPECT_TRUE(api.last_name.empty());
  std::string logged = captured_.Text();
  // The names come out of a set, so they are sorted and not in command-line order: "--" sorts
  // before "-d" because '-' precedes letters.
  EXPECT_NE(logged.find("registerCluster: cmdline incomplete; cmdline = []string{"
                        "\"--db_app_password\", \"--topo_implementation\", "
                        "\"-db_dba_password\"}"),
            std::string::npos)
      << logged;
  // One password was given after '=' and the other as a separate word; both forms are checked
  // because they take different branches in the parser.
  EXPECT_EQ(logged.find("s3cret-word"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("other-s3cret"), std::string::npos) << logged;
}

TEST_F(RegisterTest, ClusterRole) {
  FakeHosts api;
  Identity id;
  id.SetSnapshot(json{{"TabletType", "REPLICA"}});
  EXPECT_EQ(id.SendClusterRole(api, 3, true), "vttablet,replica");
  std::map<std::string, std::string> want = {{"role", "vttablet"}, {"replica-state", "replica"}};
  // Compares the whole map, so an additional key would fail as well. It has to precede the next
  // call, which overwrites last_config.
  EXPECT_EQ(api.last_config, want);
  // The snapshot still says REPLICA, yet a vtgate has no tablet type, so the state stays empty.
  EXPECT_EQ(id.SendClusterRole(api, 3, false), "vtgate,");
  id.SetSnapshot(json::object());
  // A tablet without a TabletType is still reported with its role; "unknown" is kept for a failed
  // PutConfig.
  EXPECT_EQ(id.SendClusterRole(api, 3, true), "vttablet,");
  api.put_config_error = Error("HTTP 500");
  EXPECT_EQ(id.SendClusterRole(api, 3, true), "unknown");
  EXPECT_NE(captured_.Text().find("error updating cluster state: HTTP 500"), std::string::npos);
  EXPECT_NE(captured_.Text().find("sending cluster role \"vtgate\" with state \"\""),
            std::string::npos);
}

using HostVarsTest = LogTest;

// Covers each kind of value: numbers large, small and fractional, a list, a string, an unsupported
// boolean and a name outside HostVarNames.
TEST_F(HostVarsTest, NumbersListsAndSkips) {
  json snap = {{"MaxFds", 1048576},       {"BufferSize", 4096},
               {"SchemaReloadTime", 0.5}, {"cmdline", {"/vt/bin/vtgate", "-port", "1"}},
               {"GoVersion", "go"},       {"BuildUser", true},
               {"Unlisted", "x"}};
  auto vars = ParseHostVars(snap);
  std::map<std::string, std::string> want = {{"MaxFds", "1.048576e+06"},
                                             {"BufferSize", "4096"},
                                             {"SchemaReloadTime", "0.5"},
                                             {"cmdline", R"(["/vt/bin/vtgate","-port","1"])"},
                                             {"GoVersion", "go"}};
  // Equality of the maps also proves the omissions: BuildUser is dropped with a warning and
  // Unlisted without one.
  EXPECT_EQ(vars, want);
  EXPECT_NE(captured_.Text().find("unknown type for host var \"BuildUser\": boolean"),
            std::string::npos);
}

// Each release's command-line spelling registers the same cluster.
TEST(ReleaseCmdlines, EverySpellingRegistersTheSameCluster) {
  struct Case {
    const char* release;
    std::vector<std::string> args;
  };
  // The last row mixes styles even within one name, "--topo-global_server-address", and places
  // "--enable-x" before another flag to show that a switch does not take a neighbour's value.
  const Case cases[] = {
      {"v9: one dash, underscores",
       {"-topo_implementation", "etcd2", "-topo_global_server_address", "localhost:2379",
        "-topo_global_root", "/vitess/global", "-cell", "zone1"}},
      {"v19: two dashes, underscores",
       {"--topo_implementation", "etcd2", "--topo_global_server_address", "localhost:2379",
        "--topo_global_root", "/vitess/global", "--cell", "zone1"}},
      {"v23: two dashes, hyphens, some with '='",
       {"--topo-implementation=etcd2", "--topo-global-server-address", "localhost:2379",
        "--topo-global-root=/vitess/global", "--cell=zone1"}},
      {"mixed spellings",
       {"--port", "15001", "-topo_implementation=etcd2", "--topo-global_server-address",
        "localhost:2379", "--enable-x", "-topo-global-root", "/vitess/global", "-cell", "zone1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // Created inside the loop so that the counts below belong to one case only.
    log::CapturedLog log;
    std::vector<std::string> words = {"/vt/bin/vtgate"};
    // Word 0 is taken as the program path, so the flags have to start at word 1.
    words.insert(words.end(), c.args.begin(), c.args.end());
    Identity id;
    id.SetSnapshot(json{{"cmdline", words}});
    FakeHosts api;
    id.RegisterCluster(api, 1);
    // A literal, so every spelling must reduce to the same text
    // "etcd2,localhost:2379,/vitess/global" before hashing.
    EXPECT_EQ(api.last_name, "f77c659a33fa5339") << log.Text();
    EXPECT_EQ(log.Count("[WARN]"), 0) << log.Text();
    auto flags = id.GetFlags();
    ASSERT_TRUE(flags.has_value());
    // Registration does not use "cell"; finding it intact shows that the words after the topology
    // flags were still paired correctly.
    EXPECT_EQ(FlagValue(*flags, "cell"), "zone1");
  }
}

// Repeated, nameless and terminated flags: the server's own reading, a clear log line, and
// no value lands on a flag it does not belong to.
TEST(ReleaseCmdlines, RepeatedEmptyAndEndedFlags) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want_name;  // registered cluster; empty: incomplete
    std::string want_log;
  };
  const std::string name = ClusterName("etcd2,localhost:2379,/vitess/global");
  const std::vector<std::string> addr_root = {"--topo_global_server_address", "localhost:2379",
                                              "--topo_global_root", "/vitess/global"};
  // Appends a valid address and root, so in these cases only the implementation flag decides
  // between registered and incomplete. The vector is taken by value, which leaves addr_root
  // unchanged.
  auto with = [&](std::vector<std::string> v) {
    v.insert(v.end(), addr_root.begin(), addr_root.end());
    return v;
  };
  // In the nameless case both odd flags are skipped and "etcd2" becomes an orphan, so the
  // implementation is missing. In the first case with "--", that word is number 5 of 8 counting
  // the program as 0, which leaves 8 - 5 - 1 = 2 arguments; the root is among them, so
  // registration is incomplete.
  const Case cases[] = {
      {"the last of two spellings wins",
       with({"-topo_implementation", "zk2", "--topo-implementation", "etcd2"}), name,
       "registerCluster: flag \"topo_implementation\" is given 2 times with different values; "
       "the last one is used, as by the server"},
      {"the same value twice is quiet",
       with({"--topo_implementation=etcd2", "-topo-implementation", "etcd2"}), name, ""},
      {"an empty value is not filled from elsewhere", with({"--topo_implementation=", "etcd2"}), "",
       "orphan cmdline value \"etcd2\""},
      {"a flag without a name takes no value",
       with({"--=etcd2", "---topo_implementation", "etcd2"}), "",
       "ignoring cmdline flag without a name \"---topo_implementation\""},
      {"words after -- are arguments",
       {"--topo_implementation", "etcd2", "--topo_global_server_address", "localhost:2379", "--",
        "--topo_global_root", "/vitess/global"},
       "",
       "cmdline: 2 arguments after \"--\" are not flags"},
      {"a flag given after -- does not override",
       {"--topo_implementation", "etcd2", "--topo_global_server_address", "localhost:2379",
        "--topo_global_root", "/vitess/global", "--", "--topo_implementation", "zk2"},
       name,
       "cmdline: 2 arguments after \"--\" are not flags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CapturedLog log;
    std::vector<std::string> words = {"/vt/bin/vttablet"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Identity id;
    id.SetSnapshot(json{{"cmdline", words}});
    FakeHosts api;
    id.RegisterCluster(api, 1);
    // For an incomplete command line the expected name is empty, which is also the fake's initial
    // value: SetCluster must not have been called.
    EXPECT_EQ(api.last_name, c.want_name) << log.Text();
    if (c.want_name.empty()) {
      EXPECT_EQ(log.Count("registerCluster: cmdline incomplete"), 1) << log.Text();
    }
    if (!c.want_log.empty()) {
      // Exactly one: a message repeated for each lookup or each remaining word would fail.
      EXPECT_EQ(log.Count(c.want_log), 1) << log.Text();
    } else if (!c.want_name.empty()) {
      // Reached only when a case expects a registration and names no message, as for the same
      // value given twice; DEBUG lines are still allowed.
      EXPECT_EQ(log.Count("[WARN]"), 0) << log.Text();
    }
  }
}

// The role and replica state each release reports: the tablet type in the release's own word.
TEST(ReleaseRoles, TabletTypeAsEachReleaseWritesIt) {
  struct Case {
    const char* release;
    json tablet_type;
    std::string want;
  };
  // "PRIMARY" shows the lowering, and the number 1 shows that a tablet type which is not a string
  // gives an empty state instead of an error. The field is a json value so that the table can hold
  // both kinds.
  const Case cases[] = {
      {"v4 primary", "master", "vttablet,master"},
      {"v9 primary", "master", "vttablet,master"},
      {"v11 primary", "master", "vttablet,master"},
      {"v12 primary", "primary", "vttablet,primary"},
      {"v15 primary", "primary", "vttablet,primary"},
      {"v19 primary", "primary", "vttablet,primary"},
      {"v23 primary", "primary", "vttablet,primary"},
      {"v23 replica", "replica", "vttablet,replica"},
      {"v9 rdonly", "rdonly", "vttablet,rdonly"},
      {"upper case", "PRIMARY", "vttablet,primary"},
      {"not a text", 1, "vttablet,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    log::CapturedLog log;
    Identity id;
    id.SetSnapshot(json{{"TabletType", c.tablet_type}, {"cmdline", {"/vt/bin/vttablet"}}});
    FakeHosts api;
    EXPECT_EQ(id.SendClusterRole(api, 1, true), c.want);
    // The expected state is whatever follows the comma, so "vttablet," yields empty text. This
    // ties the configuration sent to the backend to the string returned to the caller.
    std::string state = c.want.substr(c.want.find(',') + 1);
    EXPECT_EQ(api.last_config,
              (std::map<std::string, std::string>{{"role", "vttablet"}, {"replica-state", state}}));
  }
}

}  // namespace
}  // namespace nv::vitess
