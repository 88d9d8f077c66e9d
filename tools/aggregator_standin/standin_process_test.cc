// Runs the stand-in binary and streams samples to it through the real senders, once over
// the Unix socket in the binary format and once over UDP in the text format.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/raw_log.h"
#include "telemetry/send_loops.h"
#include "telemetry/test_sockets.h"

namespace nv::standin {
namespace {

using telemetry::Sample;
using telemetry::SampleQueue;

class NullLog : public telemetry::RawLog {
 public:
  void Line(std::string_view) override {}
  [[noreturn]] void FatalLine(std::string_view m) override {
    throw std::runtime_error(std::string(m));
  }
};

std::string ReadLine(FILE* f) {
  char buf[512];
  if (!fgets(buf, sizeof buf, f)) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(StandinProcessTest, PrintsWhatTheSendersSend) {
  const char* bin_dir = std::getenv("NV_BIN_DIR");
  if (!bin_dir) GTEST_SKIP() << "NV_BIN_DIR is not set";
  telemetry::testing::TempDir dir;
  std::string path = dir.path() + "/ipc.lum";
  std::string cmd = std::string(bin_dir) + "/nv-aggregator-standin --udp 127.0.0.1:0 --unix " +
                    path + " --count 3";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string udp_line = ReadLine(out);
  ASSERT_EQ(udp_line.rfind("listening udp ", 0), 0u) << udp_line;
  ASSERT_EQ(ReadLine(out), "listening unix " + path);
  std::string udp_addr = udp_line.substr(std::string("listening udp ").size());

  NullLog log;
  for (bool binary : {true, false}) {
    SampleQueue samples(1);
    std::thread sender([&] {
      if (binary) {
        telemetry::SendLumsToAggregator(samples, nullptr, path, "demo", log);
      } else {
        telemetry::SendToAggregator(samples, nullptr, udp_addr, "", log);
      }
    });
    Sample s{42, 1'700'000'000, {}};
    s.Add(binary ? "host.status.queries" : "host.status.latency", 1500,
          binary ? telemetry::kTypeTotal : telemetry::kTypeTime);
    samples.Send(std::move(s));
    samples.Close();
    sender.join();
  }
  std::vector<std::string> lines;
  for (std::string l = ReadLine(out); !l.empty(); l = ReadLine(out)) lines.push_back(l);
  EXPECT_EQ(pclose(out), 0);
  std::sort(lines.begin(), lines.end());  // the two listeners may be served in either order
  std::vector<std::string> want = {
      "udp host=42 ts=- host.status.latency 1500 t",
      "unix host=42 ts=1700000000 agents.demo.metrics_sent.count 1 c",
      "unix host=42 ts=1700000000 host.status.queries 1500 d",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace nv::standin
