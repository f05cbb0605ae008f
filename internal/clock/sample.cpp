#include "internal/clock/sample.h"

#include <algorithm>
#include <cmath>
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
  const i128 local = static_cast<i128>(t1) + (static_cast<i128>(t4) - t1) / 2;
  if (!fits(offset) || !fits(rtt) || !fits(local)) return std::nullopt;
  return sample{static_cast<int64_t>(offset), static_cast<int64_t>(rtt),
                static_cast<int64_t>(local)};
}

int64_t estimate_t::offsetAt(int64_t t) const {
  // The change is added in integers: an offset beyond 2^53 ns must not lose
  // its low bits to a double.
  const double d = rate * static_cast<double>(static_cast<i128>(t) - at);
  if (!(std::abs(d) < 1e18)) return offset;  // far off: no extrapolation
  const i128 v = static_cast<i128>(offset) + std::llround(d);
  return fits(v) ? static_cast<int64_t>(v) : offset;
}

void estimator::add(sample s) {
  if (n_ == kRing) {
    ring_[head_] = s;
    head_ = (head_ + 1) % kRing;
  } else {
    ring_[(head_ + n_) % kRing] = s;
    n_++;
  }
  fit();
}

void estimator::fit() {
  est_.reset();
  if (n_ == 0) return;
  std::array<sample, kRing> byRTT;
  for (size_t i = 0; i < n_; i++)
    byRTT[i] = ring_[(head_ + i) % kRing];
  const int64_t newest = byRTT[n_ - 1].local;
  std::sort(byRTT.begin(), byRTT.begin() + n_,
            [](const sample& x, const sample& y) { return x.rtt < y.rtt; });

  // Rate: the median slope between pairs of the quicker half (at least the
  // five quickest) that lie far enough apart in time.
  const size_t h = std::min(n_, std::max(kBest, n_ / 2));
  std::array<double, kRing*(kRing - 1) / 2> slopes;
  size_t m = 0;
  for (size_t i = 0; i < h; i++) {
    for (size_t j = i + 1; j < h; j++) {
      const double dt = static_cast<double>(static_cast<i128>(byRTT[j].local) - byRTT[i].local);
      if (std::abs(dt) < static_cast<double>(kMinPairSpanNs)) continue;
      const double slope =
          static_cast<double>(static_cast<i128>(byRTT[j].offset) - byRTT[i].offset) / dt;
      if (std::abs(slope) <= kMaxRate) slopes[m++] = slope;
    }
  }
  double rate = 0;
  if (m > 0) {
    std::nth_element(slopes.begin(), slopes.begin() + (m - 1) / 2, slopes.begin() + m);
    rate = slopes[(m - 1) / 2];
  }

  // Offset: the median of the quickest samples, each carried to the newest
  // sample's time along the rate.
  const size_t k = std::min(kBest, n_);
  std::array<int64_t, kBest> offsets;
  for (size_t i = 0; i < k; i++) {
    const estimate_t along{byRTT[i].offset, 0, byRTT[i].local, rate};
    offsets[i] = along.offsetAt(newest);
  }
  std::sort(offsets.begin(), offsets.begin() + k);
  est_ = estimate_t{offsets[(k - 1) / 2], byRTT[0].rtt, newest, rate};
}

std::optional<estimate_t> estimator::estimate() const {
  return est_;
}

std::optional<int64_t> estimator::offset() const {
  if (!est_) return std::nullopt;
  return est_->offset;
}

void estimator::reset() {
  head_ = 0;
  n_ = 0;
  est_.reset();
}

}  // namespace velmora::clock
