/*
 * Serves pseudo-random numbers from one generator built on first use; seeding and drawing both
 * take g_mu, so they cannot interleave.
 */
#include "runtime/random.h"

#include <mutex>
#include <random>

namespace nv::runtime {
namespace {

std::mutex g_mu;

std::mt19937_64& Generator() {
  static std::mt19937_64 generator;
  return generator;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(g_mu);
  Generator().seed(seed);
}

uint64_t RandomUint64() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Generator()();
}

}  // namespace nv::runtime
