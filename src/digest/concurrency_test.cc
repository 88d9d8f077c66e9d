// Digests made on several threads at once while the tag lists and the global flags change.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "digest/digester.h"
#include "digest/mysql.h"
#include "digest/settings.h"

namespace nv::digest {
namespace {

// Two workers compare each digest with a fixed text while this thread keeps changing the settings.
// The statements are chosen so that no combination of these settings alters their digests.
TEST(DigestConcurrencyTest, ParallelDigestsWithChangingTagListsAndFlags) {
  constexpr int kRounds = 2000;
  std::atomic<bool> failed{false};
  auto worker = [&] {
    // Each worker needs its own Digester, since an instance is not thread-safe.
    Digester d;
    for (int i = 0; i < kRounds; i++) {
      DigestView v =
          d.Digest("/* app=shop uuid=1 */ SELECT a FROM t WHERE id = " + std::to_string(i));
      if (v.digest != "select a from t where id=?") failed = true;
      // The denylist may drop the uuid tag at any moment, so its absence is fine and only its
      // value is checked.
      for (const Tag& t : v.tags)
        if (t.Name == "uuid" && t.Value != "1") failed = true;
      if (TweakedDigest("select 1", 0, 0).digest != "select ?") failed = true;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(worker);
  threads.emplace_back(worker);
  // Periods 2 and 3 pair both denylist states with both allowlist states.
  for (int i = 0; i < kRounds; i++) {
    SetDenylistedTags(i % 2 ? std::vector<std::string>{"uuid"} : std::vector<std::string>{});
    SetAllowlistedTags(i % 3 ? std::vector<std::string>{} : std::vector<std::string>{"app"});
    SetGlobalFlags(i % 2 ? kFlagMySQL : kFlagMySQL | kFlagKeepHexInNames);
  }
  // The workers use `failed` by reference and read the settings, so they must end before the check
  // and the reset.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  ResetSettings();
}

}  // namespace
}  // namespace nv::digest
