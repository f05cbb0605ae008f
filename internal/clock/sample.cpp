#include "internal/clock/sample.h"

#include <algorithm>
#include <limits>

namespace velmora::clock {

namespace {

// Wide enough that no difference or sum of two int64 values overflows.
__extension__ using i128 = __int128;

bool fits(i128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

}  // namespace

std::optional<sample> newSample(int64_t t1, int64_t t2, int64_t t3, int64_t t4) {
  const i128 a = static_cast<i128>(t2) - t1;
  const i128 b = static_cast<i128>(t3) - t4;
  const i128 offset = (a + b) / 2;  // truncates toward zero
  const i128 rtt = (static_cast<i128>(t4) - t1) - (static_cast<i128>(t3) - t2);
  if (!fits(offset) || !fits(rtt)) return std::nullopt;
  return sample{static_cast<int64_t>(offset), static_cast<int64_t>(rtt)};
}

void estimator::add(sample s) {
  if (n_ == kRing) {
    ring_[head_] = s;
    head_ = (head_ + 1) % kRing;
    return;
  }
  ring_[(head_ + n_) % kRing] = s;
  n_++;
}

std::optional<estimate_t> estimator::estimate() const {
  if (n_ == 0) return std::nullopt;
  std::array<sample, kRing> byRTT;
  for (size_t i = 0; i < n_; i++)
    byRTT[i] = ring_[(head_ + i) % kRing];
  const size_t k = std::min(kBest, n_);
  std::partial_sort(byRTT.begin(), byRTT.begin() + k, byRTT.begin() + n_,
                    [](const sample& x, const sample& y) { return x.rtt < y.rtt; });
  std::array<int64_t, kBest> offsets;
  for (size_t i = 0; i < k; i++)
    offsets[i] = byRTT[i].offset;
  std::sort(offsets.begin(), offsets.begin() + k);
  return estimate_t{offsets[(k - 1) / 2], byRTT[0].rtt};
}

std::optional<int64_t> estimator::offset() const {
  auto e = estimate();
  if (!e) return std::nullopt;
  return e->offset;
}

void estimator::reset() {
  head_ = 0;
  n_ = 0;
}

}  // namespace velmora::clock
