// Test helpers shared by the tests that run the built agent against the local stand-ins: the
// agent's command line and start, its orderly stop and "exiting on" line, the simulated
// server and aggregator stand-in, and the points the aggregator printed. Header only; tests
// only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "config/testutil/subprocess.h"
#include "vitess/testutil/spawned.h"

namespace nv::vitess::testutil {

// Where the agent under test reports and keeps its files.
struct AgentSetup {
  int host = 7;         // --host-id
  std::string token;    // --api-token
  std::string api_url;  // --api-uri, the API stand-in's BaseUrl()
  int server_port = 0;  // the simulated server on 127.0.0.1
  std::string aggr;     // --aggr-uri: a Unix socket path or "127.0.0.1:<port>"
  std::string dir;      // lock and run files; the (absent) configuration file
};

// The agent's command line for `setup`: logs to standard error, no configuration file
// required; `extra` follows (a later flag wins).
inline std::vector<std::string> AgentArgs(const AgentSetup& setup,
                                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {BinDir() + "/nv-vitess-metrics",
                                "--host-id=" + std::to_string(setup.host),
                                "--api-token=" + setup.token,
                                "--api-uri=" + setup.api_url,
                                "--binding-http=127.0.0.1:" + std::to_string(setup.server_port),
                                "--aggr-uri=" + setup.aggr,
                                "--log-type=stderr",
                                "--lock-dir=" + setup.dir + "/lock",
                                "--run-dir=" + setup.dir,
                                "--config-file=" + setup.dir + "/none.conf",
                                "--config-file-strict=false"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Starts the agent with this process's environment less its NV_, AWS_ and __NV_ variables,
// plus `env`; its output goes to `log_path`.
inline bool StartAgent(Spawned& agent, const std::vector<std::string>& args,
                       const std::string& log_path, const std::vector<std::string>& env = {}) {
  return agent.Start(args, config::testutil::Environ(env, {"NV_", "AWS_", "__NV_"}), log_path);
}

// Starts the simulated server of `kind` ("vtgate", "vttablet") with `extra` arguments and
// waits until it listens; false when it did not. Its port: PrintedPort(server.Output()).
inline bool StartServer(Spawned& server, const std::string& kind,
                        const std::vector<std::string>& extra, const std::string& output_path) {
  std::vector<std::string> argv = {
      Python(), SourceDir() + "/tools/vitess_standin/vitess_standin.py", "--kind", kind};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return server.Start(argv, {"PATH=/usr/bin:/bin"}, output_path) &&
         server.WaitContains("listening on");
}

// Starts the aggregator stand-in on a Unix socket (`where` starts with "/") or a UDP address
// "127.0.0.1:<port>" and waits until it listens; false when it did not.
inline bool StartAggregator(Spawned& aggregator, const std::string& where,
                            const std::string& output_path) {
  const bool unix_socket = where.starts_with("/");
  return aggregator.Start(
             {BinDir() + "/nv-aggregator-standin", unix_socket ? "--unix" : "--udp", where}, {},
             output_path) &&
         aggregator.WaitContains(unix_socket ? "listening unix" : "listening udp");
}

// One point the aggregator stand-in printed: "<source> host=<id> ts=<time> <name> <value>
// <type>".
struct AggrPoint {
  std::string source, host, ts, name, value, type;
};

// The points of host `host` in the aggregator's output from byte `from` on, in order.
inline std::vector<AggrPoint> PointsOf(const std::string& output, int host = 7, size_t from = 0) {
  const std::string tag = "host=" + std::to_string(host);
  std::vector<AggrPoint> out;
  std::istringstream in(from < output.size() ? output.substr(from) : "");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    AggrPoint p;
    f >> p.source >> p.host >> p.ts >> p.name >> p.value >> p.type;
    if (p.host == tag) out.push_back(std::move(p));
  }
  return out;
}

// The agent's last "exiting on" line (without its newline), or "" when it printed none.
inline std::string ExitLine(const std::string& output) {
  const size_t at = output.rfind("exiting on");
  if (at == std::string::npos) return "";
  const size_t end = output.find('\n', at);
  return output.substr(at, end == std::string::npos ? end : end - at);
}

// Expects an "exiting on" line without "timeout" that shows the clean-up finished in time
// ("[extra:clean]"); with `or_during_startup`, a stop that came before the orderly shutdown
// was in place (the line ends "during start-up") passes too.
inline void ExpectCleanExit(const std::string& output, bool or_during_startup) {
  const std::string line = ExitLine(output);
  ASSERT_FALSE(line.empty()) << output;
  EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("timeout"))) << output;
  EXPECT_TRUE(line.find("[extra:clean]") != std::string::npos ||
              (or_during_startup && line.ends_with("during start-up")))
      << line;
}

// Sends SIGTERM and expects exit status 0 within 5.5 s (the agent's shutdown limit); checks
// nothing of what it printed.
inline void StopAgent(Spawned& agent) {
  agent.Signal(SIGTERM);
  auto status = agent.Wait(std::chrono::milliseconds(5500));
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
}

}  // namespace nv::vitess::testutil
