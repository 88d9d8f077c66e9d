// An approximate quantile summary of a stream of values in bounded memory: the targeted
// (biased) quantiles summary with epsilon 0.01 behind a 500-sample insertion buffer. For a
// target q the answer's rank lies within epsilon * n of q * n. Inserts only append until the
// buffer fills; memory grows only with the summary. Not thread-safe: a stream belongs to one
// task.
#pragma once

#include <cstddef>
#include <vector>

namespace nv::stats::quantile {

// One summary entry: a value, the weight it stands for, and the rank uncertainty it carries.
struct Sample {
  double Value;
  double Width;
  double Delta;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Samples ordered by Value.
using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr double kEpsilon = 0.01;
  static constexpr size_t kBufferCapacity = 500;

  // An empty stream tuned for the target quantiles (each in (0, 1)); see NewTargeted.
  explicit Stream(std::vector<double> targets);

  // Adds the value with weight 1 (a NaN is ignored). Every 500th insert merges the buffer
  // into the summary and compresses it.
  void Insert(double v);
  // The estimated q-quantile (q in [0, 1]); 0 for an empty stream. Before the first merge the
  // answer comes from the sorted buffer itself; afterwards the buffer is merged first (without
  // a compress, so a stream queried more often than every 500 inserts grows until Reset). An
  // answer whose rank is certainly below the error band around q * n is never returned.
  double Query(double q);
  // Forgets every value; the targets stay.
  void Reset();

  // The summary as it stands (for inspection; the buffer is not included).
  const Samples& summary() const { return l_; }
  // Total weight merged into the summary.
  double merged() const { return n_; }

 private:
  // The allowed rank uncertainty f(r) at rank r.
  double Invariant(double r) const;
  void SortBuffer();
  void Flush();
  void Merge(const Samples& samples);
  void Compress();
  double QuerySummary(double q) const;

  std::vector<double> targets_;
  double epsilon_ = kEpsilon;
  double n_ = 0;
  Samples l_;
  Samples b_;
  bool sorted_ = true;
  Samples merged_;  // scratch for Merge, kept to reuse its capacity
};

// A new empty stream for the targets (the agent uses the single target 0.99).
Stream NewTargeted(std::vector<double> targets);

}  // namespace nv::stats::quantile
