// Replays the fuzzer's seeds and the inputs it once failed on through the fuzz driver, so
// that every build (and the sanitizer builds) checks them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "digest/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace nv::digest {
namespace {

TEST(FuzzRegressionTest, StoredInputsDigestCleanly) {
  const std::filesystem::path dir = NV_DIGEST_FUZZ_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream f(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              0);
    replayed++;
  }
  EXPECT_GT(replayed, 0);
  ResetSettings();
}

}  // namespace
}  // namespace nv::digest
