#include "stats/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace nv::stats::quantile {
namespace {

// The summary written the plain way, one list operation per step, as a reference for the
// packed merge and compress of Stream.
class PlainModel {
 public:
  explicit PlainModel(std::vector<double> targets) : targets_(std::move(targets)) {}

  void Insert(double v) {
    b_.push_back({v, 1, 0});
    if (b_.size() == 500) {
      Flush();
      Compress();
    }
  }
  // What a query does to the summary: merge the buffer, without compressing.
  void FlushForQuery() {
    if (!l_.empty()) Flush();
  }
  const Samples& summary() const { return l_; }

 private:
  double F(double r) const {
    double m = std::numeric_limits<double>::max();
    for (double q : targets_) {
      double f = q * n_ <= r ? 2 * 0.01 * r / q : 2 * 0.01 * (n_ - r) / (1 - q);
      m = std::min(m, f);
    }
    return m;
  }
  void Sort() {
    std::sort(b_.begin(), b_.end(), [](auto& a, auto& b) { return a.Value < b.Value; });
  }
  void Flush() {
    Sort();
    double r = 0;
    size_t i = 0;
    for (const Sample& s : b_) {
      bool done = false;
      for (; i < l_.size(); i++) {
        if (l_[i].Value > s.Value) {
          l_.insert(l_.begin() + static_cast<long>(i), {s.Value, s.Width, std::floor(F(r)) - 1});
          i++;
          done = true;
          break;
        }
        r += l_[i].Width;
      }
      if (!done) {
        l_.push_back({s.Value, s.Width, 0});
        i++;
      }
      n_ += s.Width;
    }
    b_.clear();
  }
  void Compress() {
    if (l_.size() < 2) return;
    size_t xi = l_.size() - 1;
    Sample x = l_[xi];
    double r = n_ - 1 - x.Width;
    for (long i = static_cast<long>(l_.size()) - 2; i >= 0; i--) {
      Sample c = l_[static_cast<size_t>(i)];
      if (c.Width + x.Width + x.Delta <= F(r)) {
        x.Width += c.Width;
        l_[xi] = x;
        l_.erase(l_.begin() + i);
        xi--;
      } else {
        x = c;
        xi = static_cast<size_t>(i);
      }
      r -= c.Width;
    }
  }

  std::vector<double> targets_;
  double n_ = 0;
  Samples l_, b_;
};

std::vector<double> Shuffled(int n, uint32_t seed) {
  std::vector<double> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1.0);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

TEST(Stream, EmptyStreamAnswersZero) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Query(0.5), 0);
  EXPECT_TRUE(s.summary().empty());
}

TEST(Stream, UnflushedBufferAnswersFromSortedIndex) {
  Stream s = NewTargeted({0.99});
  for (double v : Shuffled(100, 1)) s.Insert(v);
  // floor(len * q), less one when positive; q outside [0, 1] stays on the buffer's ends.
  struct Case {
    double q, want;
  } cases[] = {{0.99, 99},
               {0.5, 50},
               {0.015, 1},
               {0, 1},
               {1, 100},
               {1.7, 100},
               {-0.5, 1},
               {std::numeric_limits<double>::quiet_NaN(), 1},
               {std::numeric_limits<double>::infinity(), 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(s.Query(c.q), c.want);
  }
  EXPECT_TRUE(s.summary().empty()) << "a query must not merge an unflushed buffer";
  s.Insert(1000);
  EXPECT_EQ(s.Query(1), 1000) << "an insert after a query must re-sort the buffer";
}

TEST(Stream, FiveHundredthInsertMergesAndResetForgets) {
  Stream s = NewTargeted({0.99});
  for (double v : Shuffled(499, 2)) s.Insert(v);
  EXPECT_TRUE(s.summary().empty());
  s.Insert(500);
  ASSERT_FALSE(s.summary().empty());
  EXPECT_EQ(s.merged(), 500);
  EXPECT_LT(s.summary().size(), 500u) << "the merge is followed by a compress";
  double p99 = s.Query(0.99);
  EXPECT_GE(p99, 490);
  EXPECT_LE(p99, 500);
  EXPECT_EQ(s.summary().back().Value, 500);

  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_TRUE(s.summary().empty());
  EXPECT_EQ(s.merged(), 0);
  // After a reset the stream is as new: the buffer answers again.
  for (double v : Shuffled(100, 3)) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 99);
}

TEST(Stream, QueryMergesPendingBufferOnceSummaryExists) {
  Stream s = NewTargeted({0.99});
  for (int i = 1; i <= 500; i++) s.Insert(i);
  for (int i = 0; i < 30; i++) s.Insert(1e9);
  EXPECT_EQ(s.merged(), 500);
  // The 30 large values are 5.6% of 530: the 0.99 answer must see them.
  EXPECT_EQ(s.Query(0.99), 1e9);
  EXPECT_EQ(s.merged(), 530);
}

// The packed merge and compress must produce the very summary the plain list operations do,
// entry for entry, for several target sets and value shapes (ties, ascending, descending,
// random), with queries merging the buffer now and then.
TEST(Stream, MatchesPlainModelExactly) {
  struct Case {
    std::string name;
    std::vector<double> targets;
    int n;
    std::function<double(std::mt19937_64&, int)> next;
  };
  std::vector<Case> cases = {
      {"uniform",
       {0.99},
       20'000,
       [](auto& g, int) { return std::uniform_real_distribution<double>(0, 1000)(g); }},
      {"ties", {0.99}, 20'000, [](auto& g, int) { return static_cast<double>(g() % 37); }},
      {"ascending", {0.99}, 12'345, [](auto&, int i) { return static_cast<double>(i); }},
      {"descending", {0.99}, 12'345, [](auto&, int i) { return static_cast<double>(-i); }},
      {"exponential",
       {0.5, 0.9, 0.99},
       20'000,
       [](auto& g, int) { return std::exponential_distribution<double>(0.01)(g); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(42);
    Stream s(c.targets);
    PlainModel m(c.targets);
    for (int i = 0; i < c.n; i++) {
      double v = c.next(gen, i);
      s.Insert(v);
      m.Insert(v);
      if (i % 1733 == 0 || i == c.n - 1) {
        s.Query(0.99);
        m.FlushForQuery();
        ASSERT_EQ(s.summary(), m.summary()) << "after " << i;
      }
    }
  }
}

// For a target q the answer's rank lies within epsilon * n of q * n.
TEST(Stream, NinetyNinthPercentileWithinRankError) {
  struct Case {
    std::string name;
    int n;
    std::function<double(std::mt19937_64&, int)> next;
  };
  std::vector<Case> cases = {
      {"uniform 1e5", 100'000,
       [](auto& g, int) { return std::uniform_real_distribution<double>(0, 1)(g); }},
      {"latency-like 1e5 + 250", 100'250,
       [](auto& g, int) { return std::lognormal_distribution<double>(0, 2)(g); }},
      {"ascending 1e5", 100'000, [](auto&, int i) { return static_cast<double>(i); }},
      {"descending 1e5", 100'000, [](auto&, int i) { return static_cast<double>(-i); }},
      {"few distinct 1e5", 100'000, [](auto& g, int) { return static_cast<double>(g() % 200); }},
      {"uniform 1e6", 1'000'000,
       [](auto& g, int) { return std::uniform_real_distribution<double>(0, 1)(g); }},
  };
  const double q = 0.99, eps = 0.01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(7);
    Stream s = NewTargeted({q});
    std::vector<double> all;
    all.reserve(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; i++) {
      double v = c.next(gen, i);
      s.Insert(v);
      all.push_back(v);
    }
    std::sort(all.begin(), all.end());
    const double n = c.n;
    auto lower = static_cast<size_t>(std::max(1.0, std::floor((q - eps) * n)));
    auto upper = static_cast<size_t>(std::min(n, std::ceil((q + eps) * n)));
    double got = s.Query(q);
    EXPECT_GE(got, all[lower - 1]);
    EXPECT_LE(got, all[upper - 1]);
    EXPECT_LT(s.summary().size(), 2000u) << "the summary must stay small";
  }
}

// Values merged below a compressed summary carry an uncertainty wider than the band around
// the target; the answer must still come from the band, not from the bottom of the summary.
TEST(Stream, LowInsertsAfterCompressStayInBand) {
  Stream s = NewTargeted({0.99});
  for (int i = 1001; i <= 1500; i++) s.Insert(i);
  ASSERT_FALSE(s.summary().empty());
  for (int i = 1; i <= 10; i++) s.Insert(i);
  // 510 values: ranks 499..510 are within 1% of the 0.99 rank; value 1489 has rank 499.
  double got = s.Query(0.99);
  EXPECT_GE(got, 1489);
  EXPECT_LE(got, 1500);
  // The same after the values arrive in descending batches.
  s.Reset();
  for (int batch = 10; batch > 0; batch--) {
    for (int i = 0; i < 500; i++) s.Insert(batch * 1000 + i);
  }
  // 5000 values; rank 4900 is 10399.
  got = s.Query(0.99);
  EXPECT_GE(got, 10'399);
  EXPECT_LE(got, 10'499);
}

// A NaN has no rank; it is not counted, in the buffer or in the summary.
TEST(Stream, NaNIsNotCounted) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Stream s = NewTargeted({0.99});
  for (int i = 1; i <= 100; i++) {
    s.Insert(i);
    s.Insert(nan);
  }
  EXPECT_EQ(s.Query(0.99), 99);
  for (int i = 101; i <= 1000; i++) {
    s.Insert(nan);
    s.Insert(i);
  }
  EXPECT_EQ(s.merged(), 1000);
  for (const Sample& e : s.summary()) EXPECT_FALSE(std::isnan(e.Value));
}

}  // namespace
}  // namespace nv::stats::quantile
