/*
 * Has several threads write through one LogfileWriter with a small size limit, then reads back the
 * files to check that each line survived whole and exactly once.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/logfile.h"

namespace nv::log {
namespace {

namespace fs = std::filesystem;

TEST(LogfileConcurrencyTest, LinesNeverInterleaveOrGetLostAcrossRotations) {
  char tmpl[] = "/tmp/nv-logfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  FakeClock clock;
  // Lines take roughly 45 bytes, a little over 50,000 in all, so this limit gives more than 20
  // files. Finding every line again also needs the default MaxBackups to prune nothing.
  auto w = LogfileWriter::Open(dir + "/a.log", {.MaxSize = 2000}, clock);
  ASSERT_TRUE(w.has_value());
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        (*w)->Write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                    " ..........................\n");
        // Six advances per thread make 168 fake seconds in all, so rotations both share a minute
        // and cross into new ones.
        if (i % 50 == 0) clock.Advance(std::chrono::seconds(7));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    files++;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" .........................."))
          << line;
      EXPECT_TRUE(seen.insert(line).second) << "duplicate: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(files, 10);  // the rotation really ran while the threads wrote
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nv::log
