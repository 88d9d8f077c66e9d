#include "stats/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace nv::stats::quantile {

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {
  b_.reserve(kBufferCapacity);
}

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f = q * n_ <= r ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    if (f < m) m = f;
  }
  return m;
}

void Stream::Insert(double v) {
  // A NaN has no rank: it would make the buffer's order undefined and the summary
  // meaningless, so it is not counted.
  if (std::isnan(v)) return;
  b_.push_back(Sample{v, 1, 0});
  sorted_ = false;
  if (b_.size() == kBufferCapacity) {
    Flush();
    Compress();
  }
}

void Stream::SortBuffer() {
  if (sorted_) return;
  std::sort(b_.begin(), b_.end(),
            [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  sorted_ = true;
}

void Stream::Flush() {
  SortBuffer();
  Merge(b_);
  b_.clear();
}

void Stream::Merge(const Samples& samples) {
  // Builds the merged summary in a second list instead of inserting in the middle of l_, which
  // would move the tail once per sample. The result is the same: each sample goes before the
  // first summary entry with a greater Value, with Delta = floor(f(r)) - 1 where r is the
  // weight of the summary entries passed so far, or at the end with Delta 0.
  merged_.clear();
  merged_.reserve(l_.size() + samples.size());
  double r = 0;
  size_t i = 0;
  for (const Sample& s : samples) {
    bool inserted = false;
    while (i < l_.size()) {
      const Sample& c = l_[i];
      if (c.Value > s.Value) {
        merged_.push_back(Sample{s.Value, s.Width, std::floor(Invariant(r)) - 1});
        inserted = true;
        break;
      }
      r += c.Width;
      merged_.push_back(c);
      i++;
    }
    if (!inserted) merged_.push_back(Sample{s.Value, s.Width, 0});
    n_ += s.Width;
  }
  merged_.insert(merged_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
  std::swap(l_, merged_);
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  // Walks from the end towards the front with `x` the entry that absorbs its left
  // neighbours. Kept entries are packed towards the end of l_ (at index w and after), so the
  // pass moves each entry at most once.
  size_t w = l_.size() - 1;
  double r = n_ - 1 - l_[w].Width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    Sample& x = l_[w];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      l_[--w] = c;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::QuerySummary(double q) const {
  const double rank = std::ceil(q * n_);
  const double half_error = std::ceil(Invariant(rank) / 2);
  const double t = rank + half_error;
  // Walk until the next entry could rank above t; p is then the answer.
  size_t i = 0;
  double r = 0;
  for (; i + 1 < l_.size(); i++) {
    const Sample& c = l_[i + 1];
    if (r + c.Width + c.Delta > t) break;
    r += l_[i].Width;
  }
  // An entry inserted at a low rank may carry an uncertainty larger than the whole band
  // around the target, and then the walk stops far below it (at the minimum, for a summary
  // whose lower ranks were compressed into its top entry). An answer whose rank is certainly
  // below rank - half_error is refused; the first entry certainly at or above it is taken.
  const double lowest = rank - half_error;
  r += l_[i].Width;  // now the smallest rank l_[i] can have
  while (r < lowest && i + 1 < l_.size()) {
    i++;
    r += l_[i].Width;
  }
  return l_[i].Value;
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    Flush();
    return QuerySummary(q);
  }
  if (b_.empty()) return 0;
  SortBuffer();
  // floor(len * q), less one when positive; q outside [0, 1] (or NaN) is held to the ends of
  // the buffer instead of indexing past them.
  double len = static_cast<double>(b_.size());
  double at = std::floor(len * q);
  size_t index = 0;
  if (at > 0) index = at >= len + 1 ? b_.size() - 1 : static_cast<size_t>(at) - 1;
  return b_[index].Value;
}

void Stream::Reset() {
  n_ = 0;
  l_.clear();
  b_.clear();
  sorted_ = true;
}

Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

}  // namespace nv::stats::quantile
