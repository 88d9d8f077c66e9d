// The explainer against the simulated server of each release, with the vtctl and vtexplain
// stand-ins of that release beside its program: flag spellings, tablet types, the server's
// VSchema with lookup vindexes and owned columns, and plans for the statements that use them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/error.h"
#include "vitess/explain/explain.h"
#include "vitess/explain/explain_test_util.h"
#include "vitess/identity.h"
#include "vitess/testutil/spawned.h"
#include "vitess/vitess_client.h"

namespace nv::vitess::explain {
namespace {

using nlohmann::json;

// The stand-ins are Python programs: on a loaded machine they need more than three seconds
// to start, so these runs get more time.
constexpr std::chrono::milliseconds kPatientDeadline{60000};

[[maybe_unused]] bool Started(bool b) { return b; }
[[maybe_unused]] bool Started(const Error& e) { return e.ok(); }

using testutil::Python;

class Installation {
 public:
  explicit Installation(const std::string& release) {
    char tmpl[] = "/tmp/nv_explain_rel_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> argv = {
        Python(),      testing::ToolsSourceDir() + "/vitess_standin/vitess_standin.py",
        "--kind",      "vtgate",
        "--qps",       "0",
        "--release",   release,
        "--tools-dir", dir_ + "/bin"};
    started_ = Started(server_.Start(argv, {"PATH=/usr/bin:/bin"}, dir_ + "/server.out")) &&
               server_.WaitContains("listening on", std::chrono::seconds(120));
    port_ = started_ ? testutil::PrintedPort(server_.Output()) : 0;
  }
  ~Installation() { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  int port() const { return port_; }
  std::string Output() const { return server_.Output(); }
  // The arguments of the tool's runs, one JSON list per run.
  std::vector<json> Calls(const std::string& tool) const {
    std::vector<json> out;
    FILE* f = std::fopen((dir_ + "/bin/" + tool + ".calls").c_str(), "r");
    if (!f) return out;
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      out.push_back(json::parse(line, nullptr, false));
      line.clear();
    }
    std::fclose(f);
    return out;
  }

 private:
  std::string dir_;
  testutil::Spawned server_;
  bool started_ = false;
  int port_ = 0;
};

struct ReleaseCase {
  std::string release;
  std::string topo_flag;    // as given to vtctl
  std::string output_flag;  // as given to vtexplain
};

class ExplainReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ExplainReleaseTest, PlansForEveryKindOfStatement) {
  const ReleaseCase& c = GetParam();
  Installation inst(c.release);
  ASSERT_GT(inst.port(), 0) << inst.Output();
  auto db = VitessClient::New("127.0.0.1:" + std::to_string(inst.port()));
  ASSERT_TRUE(db) << db.error().message();
  Identity identity;
  auto tablet = identity.IsTablet(**db);
  ASSERT_TRUE(tablet) << tablet.error().message();
  EXPECT_FALSE(*tablet);

  Explainer ex(Server{db->get(), [&identity] { return identity.GetCmdline(); }});
  ex.SetToolDeadline(kPatientDeadline);
  Error err = ex.InitExplain();
  ASSERT_TRUE(err.ok()) << err.message();
  // Three primary tablets ("master" or "primary" as the release writes it).
  EXPECT_EQ(inst.Calls("vtctl").size(), 5u);
  EXPECT_EQ(inst.Calls("vtctl").at(0).at(0), c.topo_flag);
  EXPECT_NE(ex.settings().schema.find("CREATE TABLE `customer`"), std::string::npos);

  struct Statement {
    std::string sql, query_type, vindex;
  } statements[] = {
      // Routed by the owned unique lookup vindex.
      {"select name from customer where email = 'a@example.com'", "SELECT", "customer_email_idx"},
      // By the non-unique lookup vindex.
      {"select price from corder where product_id = 7", "SELECT", "corder_product_idx"},
      {"update customer set name = 'x' where customer_id = 5", "UPDATE", "hash"},
      {"delete from corder where customer_id = 5", "DELETE", "hash"},
      {"insert into payment (payment_id, customer_id, amount) select order_id, customer_id, price "
       "from corder",
       "INSERT", ""},
      {"select sku from product", "SELECT", ""},
  };
  uint64_t id = 1;
  for (const auto& s : statements) {
    SCOPED_TRACE(s.sql);
    auto plan = ex.ExplainQuery(id++, s.sql, "customer");
    ASSERT_TRUE(plan) << plan.error().message();
    json list = json::parse(*plan, nullptr, false);
    ASSERT_TRUE(list.is_array()) << *plan;
    const json& p = list.at(0).at("Plans").at(0);
    EXPECT_EQ(p.at("QueryType"), s.query_type);
    if (!s.vindex.empty()) {
      EXPECT_EQ(p.at("Instructions").value("Vindex", ""), s.vindex);
    }
  }
  auto calls = inst.Calls("vtexplain");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].at(0), c.output_flag);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ExplainReleaseTest,
    ::testing::Values(ReleaseCase{"v4", "-topo_implementation", "-output-mode"},
                      ReleaseCase{"v9", "-topo_implementation", "-output-mode"},
                      ReleaseCase{"v15", "--topo_implementation", "--output-mode"},
                      ReleaseCase{"v19", "--topo_implementation", "--output-mode"},
                      ReleaseCase{"v23", "--topo-implementation", "--output-mode"}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.release; });

// What the server publishes, rewritten as the text before this agent mended it (every vindex's
// type is its name, the "owned" members stay): the strict tools refuse it, which is why the
// explainer recovers the types and drops the members.
TEST(ExplainReleaseStrictness, LiteralRewriteIsRefused) {
  testing::ToolsDir dir("v9");
  std::string vschema =
      R"({"customer":{"sharded":true,"vindexes":{"hash":{"type":"hash"},)"
      R"("customer_email_idx":{"type":"customer_email_idx"}},"tables":{"customer":{)"
      R"("column_vindexes":[{"columns":["customer_id"],"name":"hash"},)"
      R"({"columns":["email"],"name":"customer_email_idx","owned":true}]}}}})";
  std::string cmd = "'" + dir.File("vtexplain") + "' -output-mode json -vschema '" + vschema +
                    "' -schema 'create table customer (customer_id bigint)' -sql 'select 1 from "
                    "customer' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "ERROR: vindexType \"customer_email_idx\" not found\n");
}

// The server's status endpoint, as far as InitExplain reads it.
class VschemaOnlyDB : public VitessDB {
 public:
  void Close() override {}
  Error JsonRequest(const std::string& path, json* target) override {
    if (path != "/debug/vschema") return Error("unexpected path " + path);
    *target = json{{"keyspaces", {{"commerce", {{"sharded", false}}}}}};
    return Error();
  }
  void SetTimeout(std::chrono::nanoseconds) override {}
  Result<Stream> StreamRequest(const std::string&) override { return Error("no stream"); }
  std::string String() const override { return "fake"; }
  Result<std::string> StringRequest(const std::string&) override { return Error("none"); }
};

// A flag repeated on the server's command line, in different spellings: the explainer gives
// vtctl the occurrence the server itself uses (the last), in that occurrence's spelling, and
// agrees with the identity's reading of the same command line.
TEST(ExplainCmdline, RepeatedFlagLastOccurrenceWins) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;  // the topology arguments of every vtctl run
  } cases[] = {
      {"one dash last",
       {"--topo_implementation", "zk2", "-topo_global_server_address", "localhost:2379",
        "--topo-global-root", "/other", "-topo_global_root", "/vitess/global", "-cell", "zone1",
        "-topo_implementation", "etcd2"},
       {"-topo_implementation", "etcd2", "-topo_global_server_address", "localhost:2379",
        "-topo_global_root", "/vitess/global"}},
      {"underscores after hyphens",
       {"--topo-implementation", "zk2", "--topo-global-server-address=localhost:2379",
        "--topo_global_root", "/vitess/global", "--cell", "zone1", "--topo_implementation=etcd2"},
       {"--topo_implementation", "etcd2", "--topo_global_server_address", "localhost:2379",
        "--topo_global_root", "/vitess/global"}},
      {"hyphens after underscores",
       {"--topo_implementation", "zk2", "--topo_global_server_address", "zk:2181",
        "--topo_global_root", "/vitess/global", "--cell", "zone1", "--topo-implementation", "etcd2",
        "--topo-global-server-address", "localhost:2379"},
       {"--topo-implementation", "etcd2", "--topo-global-server-address", "localhost:2379",
        "--topo-global-root", "/vitess/global"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ToolsDir dir;
    std::vector<std::string> words = {dir.File("vtgate")};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Identity identity;
    identity.SetSnapshot(json{{"cmdline", words}});
    VschemaOnlyDB db;
    std::vector<std::vector<std::string>> runs;
    Explainer ex(Server{&db, [&identity] { return identity.GetCmdline(); }});
    ex.SetSendCmd([&runs](const std::vector<std::string>& args) -> Result<std::string> {
      runs.push_back(args);
      if (args.at(6) == "GetCellInfoNames") return std::string("zone1\n");
      return std::string("");
    });
    Error err = ex.InitExplain();
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs)
      EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 6), c.want);
    auto flags = identity.GetFlags();
    ASSERT_TRUE(flags);
    EXPECT_EQ(FlagValue(*flags, "topo_implementation"), c.want[1]);
    EXPECT_EQ(FlagValue(*flags, "topo_global_server_address"), c.want[3]);
    EXPECT_EQ(FlagValue(*flags, "topo_global_root"), c.want[5]);
  }
}

}  // namespace
}  // namespace nv::vitess::explain
