/*
 * Checks flag lookup and spelling, the VSchema rewrite and the vtctl chain, mostly against exact
 * texts, so a reworded message in the code needs the same change here. The flag and rewrite tests
 * feed literal values straight into the functions. GetDBSchema runs on FakeVtctl, a map from
 * command to answer plugged in through send_cmd, while SendCmdToVTClient starts real shell scripts
 * that ScriptDir writes to a temporary directory.
 */
#include "vitess/explain/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "log/testing_log.h"
#include "vitess/cmdline.h"

namespace nv::vitess::explain {
namespace {

using nlohmann::json;
using Flags = std::vector<CmdlineFlag>;

// Puts the same flags through FindFlag, GetCmdVariable and FlagValue. One is asked with hyphens
// and the others with underscores, so the rows also show that the spelling of the question doesn't
// matter.
TEST(CmdlineTest, FindsEverySpellingLastOneWins) {
  struct Case {
    const char* name;
    Flags flags;
    std::string want;  // "<absent>" when not found
    // The spelling of the occurrence that wins, dashes included.
    std::string want_flag;
    // Occurrences under any spelling, added up.
    int want_count;
    // Whether the occurrences disagree in value. Two spellings that both say "etcd2" do not
    // differ.
    bool want_differing;
  } cases[] = {
      {"one dash", {{"-topo_implementation", "etcd2"}}, "etcd2", "-topo_implementation", 1, false},
      {"two dashes",
       {{"--topo_implementation", "etcd2"}},
       "etcd2",
       "--topo_implementation",
       1,
       false},
      {"hyphenated",
       {{"--port", "1"}, {"--topo-implementation", "etcd2"}},
       "etcd2",
       "--topo-implementation",
       1,
       false},
      {"empty value", {{"-topo_implementation", ""}}, "", "-topo_implementation", 1, false},
      // The server reads its flags in order: the last occurrence wins whatever its spelling
      // (the alphabetically first spelling is not the one the server uses).
      {"repeated, one dash last",
       {{"--topo_implementation", "zk2"}, {"-cell", "zone1"}, {"-topo_implementation", "etcd2"}},
       "etcd2",
       "-topo_implementation",
       2,
       true},
      {"repeated, underscores after hyphens",
       {{"--topo-implementation", "zk2"}, {"--topo_implementation", "etcd2"}},
       "etcd2",
       "--topo_implementation",
       2,
       true},
      {"repeated, an empty value last",
       {{"-topo_implementation", "etcd2"}, {"--topo-implementation", ""}},
       "",
       "--topo-implementation",
       2,
       true},
      {"repeated, same value",
       {{"-topo_implementation", "etcd2"}, {"--topo-implementation", "etcd2"}},
       "etcd2",
       "--topo-implementation",
       2,
       false},
      {"longer name is another flag",
       {{"-topo_implementation_x", "etcd2"}},
       "<absent>",
       "",
       0,
       false},
      {"absent", {{"-cell", "zone1"}}, "<absent>", "", 0, false},
      {"no flags", {}, "<absent>", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at values the row does not expect, so the checks fail if FindFlag leaves
    // them unwritten, also when nothing is found.
    int count = -1;
    bool differing = !c.want_differing;
    const CmdlineFlag* m = FindFlag(c.flags, "topo_implementation", &count, &differing);
    EXPECT_EQ(count, c.want_count);
    EXPECT_EQ(differing, c.want_differing);
    // The error below repeats the name as it is asked for here, with hyphens.
    auto v = GetCmdVariable(c.flags, "topo-implementation");
    if (std::string(c.want) == "<absent>") {
      EXPECT_EQ(m, nullptr);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "topo-implementation not found in cmdline");
      // FlagValue gives "" for an absent flag as well as for an empty value. The "empty value" row
      // shows that GetCmdVariable tells the two apart: there it succeeds with "".
      EXPECT_EQ(FlagValue(c.flags, "topo_implementation"), "");
    } else {
      // Stops the test before a null pointer is dereferenced; the rows after this one are then not
      // run.
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->flag, c.want_flag);
      EXPECT_EQ(m->value, c.want);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(FlagValue(c.flags, "topo_implementation"), c.want);
    }
  }
}

// The dashes of the topology flag decide those of both tools' flags, but its hyphens affect Topo
// alone. In the row without a topology flag, "--port" is enough for two dashes, and the
// underscores stay.
TEST(FlagStyleTest, FollowsTheServersSpelling) {
  struct Case {
    const char* name;
    Flags flags;
    // Read by position below, so each row needs exactly these two entries in this order.
    std::vector<std::string> want;  // topology flag, vtexplain flag
  } cases[] = {
      {"v4-v14 single dash",
       {{"-topo_implementation", "etcd2"}, {"-port", "1"}},
       {"-topo_implementation", "-output-mode"}},
      {"v15+ double dash",
       {{"--topo_implementation", "etcd2"}},
       {"--topo_implementation", "--output-mode"}},
      {"v23 hyphens",
       {{"--topo-implementation", "etcd2"}},
       {"--topo-implementation", "--output-mode"}},
      // The spelling of the occurrence the server uses, the last one.
      {"repeated, single dash last",
       {{"--topo-implementation", "zk2"}, {"--port", "1"}, {"-topo_implementation", "etcd2"}},
       {"-topo_implementation", "-output-mode"}},
      {"repeated, hyphens last",
       {{"-topo_implementation", "zk2"}, {"--topo-implementation", "etcd2"}},
       {"--topo-implementation", "--output-mode"}},
      {"no topology flag, other double-dash flags",
       {{"-cell", "zone1"}, {"--port", "1"}},
       {"--topo_implementation", "--output-mode"}},
      {"nothing to go by", {}, {"-topo_implementation", "-output-mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagStyle s = DetectFlagStyle(c.flags);
    EXPECT_EQ(s.Topo("topo_implementation"), c.want[0]);
    EXPECT_EQ(s.Tool("output-mode"), c.want[1]);
  }
}

// The server's /debug/vschema of a keyspace whose vindexes are named after their types.
TEST(ParseVschemaTest, RewritesTheKeyspacesAsBefore) {
  // "hash" gets its type from the table's entry and "binary_md5" from its own name. The sequence
  // of "u" has no name and turns into null. "v" and "odd" are no objects and must pass through
  // unchanged. The "type" inside "columns" survives, because the filtering does not reach into
  // that list.
  json doc = json::parse(R"({
    "routing_rules": {"rules": []},
    "keyspaces": {
      "ks": {
        "sharded": true,
        "vindexes": {"hash": {}, "binary_md5": {}},
        "tables": {
          "t": {
            "name": "t",
            "column_vindexes": [{"column": "id", "name": "hash", "type": "hash", "vindex": {}}],
            "ordered": [{"column": "id", "name": "hash"}],
            "auto_increment": {"column": "id", "sequence": {"type": "sequence", "name": "id_seq"}},
            "columns": [{"name": "c", "type": "VARCHAR"}]
          },
          "u": {"auto_increment": {"column": "id", "sequence": {"type": "sequence"}}},
          "v": "not an object"
        }
      },
      "plain": {"sharded": false, "tables": {"p": {}}},
      "odd": 5
    }
  })");
  auto text = ParseVschema(doc);
  ASSERT_TRUE(text) << text.error().message();
  // Compact, members in name order; the document outside "keyspaces" is not part of it.
  EXPECT_EQ(
      *text,
      R"({"ks":{"sharded":true,"tables":{"t":{"auto_increment":{"column":"id","sequence":"id_seq"},)"
      R"("column_vindexes":[{"column":"id","name":"hash"}],"columns":[{"name":"c","type":"VARCHAR"}]},)"
      R"("u":{"auto_increment":{"column":"id","sequence":null}},"v":"not an object"},)"
      R"("vindexes":{"binary_md5":{"type":"binary_md5"},"hash":{"type":"hash"}}},)"
      R"("odd":5,"plain":{"sharded":false,"tables":{"p":{}}}})");
}

TEST(ParseVschemaTest, NoKeyspaces) {
  // Each text fails in its own way: member missing, an array, null, and a document that is no
  // object at all.
  for (const char* text : {R"({})", R"({"keyspaces": []})", R"({"keyspaces": null})", R"([])"}) {
    SCOPED_TRACE(text);
    // Needs a variable of its own, as ParseVschema takes a reference it may write through.
    json doc = json::parse(text);
    auto r = ParseVschema(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "parseVschema error: incorrect vschema definition (no keyspaces)");
  }
}

TEST(ParseVschemaTest, EncodingErrorIsReported) {
  // The byte 0xff can't occur in UTF-8. It sits in a table's "type", a member the filtering keeps;
  // in a dropped member it would be gone before the dump could fail on it.
  json doc = {{"keyspaces", {{"ks", {{"tables", {{"t", {{"type", std::string("\xff")}}}}}}}}}};
  auto r = ParseVschema(doc);
  ASSERT_FALSE(r);
  // Compares the prefix alone, since the rest is the JSON library's wording.
  EXPECT_EQ(r.error().message().rfind("parseVschema Marshal error: ", 0), 0u)
      << r.error().message();
}

// A keyspace as servers publish it: vindexes as {}, owned lookup vindexes listed in "owned"
// members the tool refuses on the older releases, lookup vindexes without their parameters.
TEST(ParseVschemaTest, KeyspaceWithLookupVindexesBecomesLoadable) {
  // Keyspace and owning table are both called "customer": in "customer.email_idx" below it is the
  // keyspace, in "owner" the table. The vindexes cover the sources of a type: a table's entry
  // (email_idx, product_idx), the vindex itself (idx_user) and the bare name (spare).
  json doc = json::parse(R"({"keyspaces": {"customer": {
    "sharded": true,
    "error": "partial vschema",
    "vindexes": {"hash": {}, "email_idx": {}, "product_idx": {}, "spare": {},
                 "idx_user": {"type": "lookup_hash", "params": {"table": "user_idx", "from": "name", "to": "user_id"}}},
    "tables": {
      "customer": {
        "name": "customer",
        "column_vindexes": [
          {"columns": ["customer_id"], "type": "hash", "name": "hash", "vindex": {}},
          {"columns": ["email"], "type": "lookup_hash_unique", "name": "email_idx", "owned": true, "vindex": {}}],
        "owned": [{"columns": ["email"], "type": "lookup_hash_unique", "name": "email_idx", "owned": true}],
        "child_foreign_keys": []
      },
      "corder": {
        "column_vindexes": [
          {"columns": ["customer_id"], "type": "hash", "name": "hash"},
          {"columns": ["product_id", "sku"], "type": "consistent_lookup", "name": "product_idx"}]
      },
      "dual": {"type": "reference", "name": "dual"}
    }}}})");
  auto text = ParseVschema(doc);
  ASSERT_TRUE(text) << text.error().message();
  // Parsed again so that the checks compare values and not the text's layout.
  json ks = json::parse(*text)["customer"];
  EXPECT_FALSE(ks.contains("error"));
  // "name", "owned" and "child_foreign_keys" are gone from the table, and "type", "owned" and
  // "vindex" from its entries.
  EXPECT_EQ(ks["tables"]["customer"],
            json::parse(R"({"column_vindexes":[{"columns":["customer_id"],"name":"hash"},
                                                {"columns":["email"],"name":"email_idx"}]})"));
  EXPECT_EQ(ks["tables"]["dual"], json::parse(R"({"type":"reference"})"));
  EXPECT_EQ(ks["vindexes"]["hash"], json::parse(R"({"type":"hash"})"));
  // Type, owner and the "from" column all come from the table's entry, as the vindex was published
  // as {}.
  EXPECT_EQ(ks["vindexes"]["email_idx"],
            json::parse(R"({"type":"lookup_hash_unique","owner":"customer",
      "params":{"table":"customer.email_idx","from":"email","to":"keyspace_id"}})"));
  // Two columns are joined by a comma. No entry is marked as owned, so an "owner" member here
  // would fail the comparison.
  EXPECT_EQ(ks["vindexes"]["product_idx"], json::parse(R"({"type":"consistent_lookup",
      "params":{"table":"customer.product_idx","from":"product_id,sku","to":"keyspace_id"}})"));
  // A server that writes a vindex's type and parameters: both are kept.
  EXPECT_EQ(ks["vindexes"]["idx_user"], json::parse(R"({"type":"lookup_hash",
      "params":{"table":"user_idx","from":"name","to":"user_id"}})"));
  // Named by no table: the name stays the type, as before.
  EXPECT_EQ(ks["vindexes"]["spare"], json::parse(R"({"type":"spare"})"));
}

// vtctl answers, by command, for GetDBSchema.
struct FakeVtctl {
  // Keyed by command name; for GetSchema the tablet alias follows after a space, so that tablets
  // can answer differently.
  std::map<std::string, Result<std::string>> answers;
  // The full arguments of each call in order, topology flags included.
  std::vector<std::vector<std::string>> calls;

  // The function keeps a pointer to this object, so the fake must outlive the SchemaSource that
  // uses it and stay where it is.
  VtctlFunc Func() {
    return [this](const std::vector<std::string>& args) -> Result<std::string> {
      calls.push_back(args);
      // The six topology arguments come first, which puts the command at index 6 and its argument
      // at 7. A source with fewer flags would not find its answers.
      std::string key = args.size() > 6 ? args[6] : "";
      if (args.size() > 7 && args[6] == "GetSchema") key += " " + args[7];
      auto it = answers.find(key);
      // An unplanned command is an error, so a call the test did not foresee makes GetDBSchema
      // fail.
      if (it == answers.end()) return Error("unexpected command " + key);
      return it->second;
    };
  }
};

// A GetSchema answer with one definition per table, indented so that parsing is tried on text of
// several lines.
std::string SchemaJson(std::vector<std::string> tables) {
  // Starts as an array, so an empty table list gives [] and not null.
  json defs = json::array();
  for (const auto& t : tables)
    defs.push_back(
        {{"name", t}, {"schema", "CREATE TABLE `" + t + "` (id int)"}, {"type", "BASE TABLE"}});
  return json{
      {"database_schema", "CREATE DATABASE x"}, {"table_definitions", defs}, {"version", "v"}}
      .dump(2);
}

// Must stay at six entries, as FakeVtctl finds the command by its position after them.
const std::vector<std::string> kTopo = {"-topo_implementation",        "etcd2",
                                        "-topo_global_server_address", "localhost:2379",
                                        "-topo_global_root",           "/vitess/global"};

TEST(GetDBSchemaTest, ReadsThePrimaryTabletsOfEveryCell) {
  FakeVtctl vtctl;
  // The blanks and the empty line must not reach the cell list, which is checked below as
  // "zone1,zone2".
  vtctl.answers.emplace("GetCellInfoNames", std::string(" zone1\n\nzone2 \n"));
  // Two rows qualify, one as "master" and one as "primary". The others are a replica, a row of
  // three fields, a row whose double space leaves the fourth field empty, and a blank line.
  vtctl.answers.emplace(
      "ListAllTablets",
      std::string(
          "zone1-0000000100 commerce 0 master vt-100:15100 vt-100:3306 []\n"
          "zone1-0000000101 commerce 0 replica vt-101:15101 vt-101:3306 [] <null>\n"
          "zone1-0000000102 commerce 0\n"
          "zone2-0000000200 customer -80 primary vt-200:15200 vt-200:3306 [] 2021-03-01T10:00:00Z\n"
          "zone2-0000000201 customer -80  master\n"
          "\n"));
  vtctl.answers.emplace("GetSchema zone1-0000000100", SchemaJson({"product", "inventory"}));
  vtctl.answers.emplace("GetSchema zone2-0000000200", SchemaJson({"customer", "corder"}));
  // The path is not run, because send_cmd is set.
  SchemaSource source{"/unused", kTopo, vtctl.Func()};
  log::CapturedLog captured;
  auto schema = source.GetDBSchema();
  ASSERT_TRUE(schema) << schema.error().message();
  EXPECT_EQ(*schema,
            "CREATE TABLE `product` (id int);\nCREATE TABLE `inventory` (id int);\n"
            "CREATE TABLE `customer` (id int);\nCREATE TABLE `corder` (id int);\n");
  // Cells, tablets and one GetSchema for each of the two primaries; a query for a tablet that
  // should be skipped would raise the count.
  ASSERT_EQ(vtctl.calls.size(), 4u);
  std::vector<std::string> list = kTopo;
  list.insert(list.end(), {"ListAllTablets", "zone1,zone2"});
  EXPECT_EQ(vtctl.calls[1], list);
  // The log counts definitions, not tablets: two tablets with two tables each.
  EXPECT_EQ(captured.Count("getDBSchema 4 schemas"), 1);
}

// The cases fail one step further along the chain each time, then fail in the ways a GetSchema
// answer can be unusable. The alias appears in quotes once a tablet is known.
TEST(GetDBSchemaTest, ErrorsNameTheStep) {
  struct Case {
    const char* name;
    std::map<std::string, Result<std::string>> answers;
    std::string want;
  } cases[] = {
      {"cells", {{"GetCellInfoNames", Error("boom")}}, "getDBSchema GetCellInfoNames error: boom"},
      {"tablets",
       {{"GetCellInfoNames", std::string("zone1\n")}, {"ListAllTablets", Error("boom")}},
       "getDBSchema ListAllTablets error: boom"},
      {"schema run",
       {{"GetCellInfoNames", std::string("zone1\n")},
        {"ListAllTablets", std::string("zone1-1 ks 0 master\n")},
        {"GetSchema zone1-1", Error("boom")}},
       R"(getDBSchema GetSchema("zone1-1") error: boom)"},
      {"schema not JSON",
       {{"GetCellInfoNames", std::string("zone1\n")},
        {"ListAllTablets", std::string("zone1-1 ks 0 master\n")},
        {"GetSchema zone1-1", std::string("not json")}},
       R"(getDBSchema GetSchema("zone1-1") error: invalid JSON)"},
      {"schema not an object",
       {{"GetCellInfoNames", std::string("zone1\n")},
        {"ListAllTablets", std::string("zone1-1 ks 0 master\n")},
        {"GetSchema zone1-1", std::string("[1]")}},
       R"(getDBSchema GetSchema("zone1-1") error: cannot unmarshal array into GetSchemaRes)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVtctl vtctl;
    vtctl.answers = c.answers;
    SchemaSource source{"/unused", kTopo, vtctl.Func()};
    auto r = source.GetDBSchema();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A directory with shell scripts standing for vtctl; removed at the end.
class ScriptDir {
 public:
  ScriptDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/nv_vtctl_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~ScriptDir() { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Adds the shebang line, makes the script executable and returns its full path, ready to serve
  // as vtctl_path.
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it can be run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::string dir_;
};

TEST(SendCmdToVTClientTest, RunsVtctlAndReportsItsFailures) {
  ScriptDir dir;
  log::CapturedLog captured;
  // The shell's printf repeats its format for each argument, so three arguments print three "|"
  // and a wrongly split or joined one would show.
  SchemaSource ok{dir.Write("ok", "printf '%s|' \"$@\"\n"), {}, nullptr};
  auto out = ok.SendCmdToVTClient({"-topo_implementation", "etcd2", "GetCellInfoNames"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "-topo_implementation|etcd2|GetCellInfoNames|");
  EXPECT_EQ(
      captured.Count(R"(Executing vtctl. Command:[-topo_implementation etcd2 GetCellInfoNames])"),
      1);

  // Writes to both streams before failing: the error must carry "no such tablet" with its newline,
  // and "partial" from standard output must not appear.
  SchemaSource bad{
      dir.Write("bad", "echo partial; echo 'no such tablet' >&2; exit 255\n"), {}, nullptr};
  out = bad.SendCmdToVTClient({"GetSchema", "x"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Error executing vtctl: exit status 255 : no such tablet\n");
}

TEST(SendCmdToVTClientTest, HangingVtctlIsKilledAtTheDeadline) {
  ScriptDir dir;
  // No deadline is given, so the default of 3000 ms applies and the test takes about that long.
  // The script writes before it sleeps, to show that standard error captured up to the kill still
  // reaches the message.
  SchemaSource slow{dir.Write("slow", "echo waiting >&2\nsleep 600\n"), {}, nullptr};
  auto out = slow.SendCmdToVTClient({"GetCellInfoNames"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Error executing vtctl: context deadline exceeded (signal: killed) : waiting\n");
}

}  // namespace
}  // namespace nv::vitess::explain
