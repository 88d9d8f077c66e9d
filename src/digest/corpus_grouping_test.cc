// Grouping over the shared benchmark corpus: with default options every template (label)
// gives one digest and different templates give different digests.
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
  const char* dir = std::getenv("NV_BENCH_CORPUS");
  return dir ? dir : "/work/shared/bench";
}

TEST(CorpusGroupingTest, OneDigestPerTemplateAndNoSharedDigests) {
  std::ifstream text(CorpusDir() + "/corpus.txt", std::ios::binary);
  std::ifstream labels(CorpusDir() + "/corpus.labels");
  if (!text || !labels) GTEST_SKIP() << "no corpus in " << CorpusDir() << " (NV_BENCH_CORPUS)";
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
