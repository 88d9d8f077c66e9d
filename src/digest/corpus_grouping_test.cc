// Grouping over the shared benchmark corpus: with default options every template (label)
// gives one digest and different templates give different digests. The corpus must be
// present (NV_BENCH_CORPUS, else ../shared/bench beside the source tree, else
// /work/shared/bench) unless NV_NO_BENCH_CORPUS is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "digest/digester.h"
#include "digest/escaped_line.h"

namespace nv::digest {
namespace {

std::string CorpusDir() {
  if (const char* dir = std::getenv("NV_BENCH_CORPUS")) return dir;
  if (const char* src = std::getenv("NV_SOURCE_DIR")) {
    std::string beside = std::string(src) + "/../shared/bench";
    if (std::ifstream(beside + "/corpus.txt")) return beside;
  }
  return "/work/shared/bench";
}

TEST(CorpusGroupingTest, OneDigestPerTemplateAndNoSharedDigests) {
  std::ifstream text(CorpusDir() + "/corpus.txt", std::ios::binary);
  std::ifstream labels(CorpusDir() + "/corpus.labels");
  if (!text || !labels) {
    // A missing corpus is a broken checkout, not a reason to pass: only a run that says it has
    // no corpus may skip.
    if (std::getenv("NV_NO_BENCH_CORPUS")) {
      GTEST_SKIP() << "NV_NO_BENCH_CORPUS is set and there is no corpus in " << CorpusDir();
    }
    FAIL() << "no corpus in " << CorpusDir()
           << " (set NV_BENCH_CORPUS to its directory, or NV_NO_BENCH_CORPUS to skip)";
  }
  ResetSettings();
  Digester digester;
  std::map<std::string, std::map<std::string, int>> digests_of_label;
  std::map<std::string, std::set<std::string>> labels_of_digest;
  std::string line, label;
  size_t lines = 0;
  while (std::getline(text, line)) {
    ASSERT_TRUE(std::getline(labels, label)) << "fewer labels than statements";
    UnescapeLine(&line);
    std::string digest(digester.Digest(line).digest);
    digests_of_label[label][digest]++;
    labels_of_digest[digest].insert(label);
    lines++;
  }
  ASSERT_GT(lines, 0u);
  for (const auto& [l, digests] : digests_of_label) {
    SCOPED_TRACE("label " + l);
    EXPECT_EQ(digests.size(), 1u) << "first digest: " << digests.begin()->first;
  }
  for (const auto& [digest, ls] : labels_of_digest) {
    SCOPED_TRACE("digest " + digest);
    EXPECT_EQ(ls.size(), 1u);
  }
}

}  // namespace
}  // namespace nv::digest
