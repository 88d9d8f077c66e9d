// The built agent in off-host mode against the simulated vtgate and vttablet of each Vitess
// release whose query log differs: every line layout and bind-variable form is read for what
// it is. Errors, durations, rows, users and origins come out right (a statement without an
// error is never counted as failed), samples carry their values, and nothing is warned about.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api_standin/standin.h"
#include "config/testutil/subprocess.h"
#include "vitess/testutil/e2e.h"
#include "vitess/testutil/spawned.h"

namespace nv::vitess::querylog {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Spawned;

std::string Base64Decode(const std::string& in) {
  std::string out;
  int bits = 0;
  unsigned acc = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

struct Release {
  std::string kind;     // "vtgate" or "vttablet"
  std::string release;  // the stand-in's --release
};

void PrintTo(const Release& r, std::ostream* os) { *os << r.kind << " " << r.release; }

std::string Name(const ::testing::TestParamInfo<Release>& p) {
  return p.param.kind + "_" + p.param.release;
}

class ReleasesEndToEnd : public ::testing::TestWithParam<Release> {
 protected:
  void SetUp() override {
    dir_ = config::testutil::TempDir();
    ASSERT_EQ(api_.Start(), "");
    ASSERT_TRUE(testutil::StartAggregator(aggregator_, Sock(), dir_ + "/aggregator.out"));
  }

  std::string Sock() const { return dir_ + "/aggr.sock"; }

  // A steady, seeded query log without malformed lines, beginning with the release's own
  // unit-test line where Vitess has one.
  int StartServer() {
    if (!testutil::StartServer(server_, GetParam().kind,
                               {"--release", GetParam().release, "--qps", "200", "--seed", "7",
                                "--malformed", "0", "--vitess-test-lines"},
                               dir_ + "/server.out"))
      return 0;
    return testutil::PrintedPort(server_.Output());
  }

  bool StartAgent(int port) {
    const auto args = testutil::AgentArgs({.token = "e2e-token-releases",
                                           .api_url = api_.BaseUrl(),
                                           .server_port = port,
                                           .aggr = Sock(),
                                           .dir = dir_},
                                          {"--fetch-config=false", "--enable-offhost=query-log"});
    return testutil::StartAgent(agent_, args, dir_ + "/agent.log");
  }

  // The sum over every interval of the points with this name, and whether there was one.
  std::pair<double, bool> Sum(const std::string& name) {
    double sum = 0;
    bool seen = false;
    for (const auto& p : testutil::PointsOf(aggregator_.Output())) {
      if (p.name == name) sum += std::stod(p.value), seen = true;
    }
    return {sum, seen};
  }

  // Names of the points that reached the aggregator.
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (const auto& p : testutil::PointsOf(aggregator_.Output())) out.insert(p.name);
    return out;
  }

  std::vector<json> Samples() {
    std::vector<json> out;
    for (const json& r : api_.RequestsTo("POST", "/v2/queries/samples")) {
      for (const json& s : standin::Body(r)) out.push_back(s);
    }
    return out;
  }

  std::string dir_;
  standin::ApiStandIn api_;
  Spawned aggregator_, server_, agent_;
};

TEST_P(ReleasesEndToEnd, StatementsDecodeAndSamplesCarryTheirValues) {
  const bool tablet = GetParam().kind == "vttablet";
  const int port = StartServer();
  ASSERT_GT(port, 0) << server_.Output();
  ASSERT_TRUE(StartAgent(port));

  // Enough statements for the rare errors of the simulated families to show (about one in
  // two hundred lines fails), and a number of samples.
  ASSERT_TRUE(agent_.WaitOutput(
      [&](const std::string&) {
        return Sum("host.totals.queries.errors.tput").first >= 3 &&
               Sum("host.totals.queries.tput").first >= 1000 && Samples().size() >= 10;
      },
      seconds(60)))
      << agent_.Output();

  // Errors: only the statements that failed. Read from the wrong field, every statement of a
  // newer vttablet would count as failed.
  const double queries = Sum("host.totals.queries.tput").first;
  const double errors = Sum("host.totals.queries.errors.tput").first;
  EXPECT_LT(errors, queries * 0.03) << errors << " errors in " << queries << " statements";
  // The family that always fails with an unsupported construct.
  EXPECT_TRUE(Sum("host.totals.queries.errors.vitess.tput").second);

  // Rows, users and origins.
  EXPECT_GT(Sum("host.totals.queries.affected_rows.tput").first, 0);
  const std::set<std::string> users = {"app", "report", "batch", "admin", "health", "blank_user"};
  bool callers = false;
  for (const std::string& name : Names()) {
    callers |= name.starts_with("host.callers.");
    if (!name.starts_with("host.users.")) continue;
    const std::string user = name.substr(11, name.find('.', 11) - 11);
    EXPECT_TRUE(users.count(user)) << name;
  }
  EXPECT_TRUE(callers);
  EXPECT_TRUE(Sum("host.users.app.tput").second);

  // Samples: placeholders filled, values as the server logs them, durations in range.
  const std::regex placeholder(":vtg[0-9]");
  const std::regex origin(tablet ? "10\\.0\\.0\\.[56]:[0-9]+" : "10\\.0\\.1\\.[0-9]+:[0-9]+");
  const std::regex value("= \"[0-9]+\"|= \"[0-9]+ bytes\"");
  int filled = 0;
  for (const json& s : Samples()) {
    const std::string text = Base64Decode(s["text"].get<std::string>());
    SCOPED_TRACE(s.dump() + " " + text);
    EXPECT_FALSE(std::regex_search(text, placeholder));
    const std::string o = s["origin"].get<std::string>();
    const bool vitess_test_line = text.starts_with("sql");
    EXPECT_TRUE(vitess_test_line ? o.empty() : std::regex_match(o, origin)) << o;
    EXPECT_TRUE(users.count(s["user"].get<std::string>()));
    const double latency = s["latency"].get<double>();
    EXPECT_GT(latency, 0);
    EXPECT_LE(latency, vitess_test_line ? 1.000001 : 2.0);
    filled += std::regex_search(text, value);
  }
  EXPECT_GT(filled, 0);
  // Every statement of the simulated families has a value for each of its placeholders.
  EXPECT_EQ(Sum("host.totals.queries.digest_truncated.tput").first, 0);

  const std::string out = agent_.Output();
  for (const char* warning : {"unknown query-log layout", "unable to decode action",
                              "bind variables not readable", "ignoring unknown action"})
    EXPECT_THAT(out, Not(HasSubstr(warning)));

  ASSERT_NO_FATAL_FAILURE(testutil::StopAgent(agent_));
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ReleasesEndToEnd,
                         ::testing::Values(Release{"vtgate", "v4"}, Release{"vtgate", "v9"},
                                           Release{"vtgate", "v11"}, Release{"vtgate", "v15"},
                                           Release{"vtgate", "v19"}, Release{"vtgate", "v23"},
                                           Release{"vttablet", "v4"}, Release{"vttablet", "v9"},
                                           Release{"vttablet", "v11"}, Release{"vttablet", "v15"},
                                           Release{"vttablet", "v19"}, Release{"vttablet", "v23"}),
                         Name);

}  // namespace
}  // namespace nv::vitess::querylog
