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

  // Times in seconds before the newest sample and offsets in ns from the
  // quickest one's, so that the sums stay small and exact. A sample's offset
  // is off by up to half of what its rtt exceeds the quickest one's by, so it
  // weighs by the inverse square of that: a probe that queued counts for
  // next to nothing, the quickest ones for most.
  const int64_t ref = byRTT[0].offset;
  std::array<double, kRing> x{}, y{}, w{};
  double sw = 0, swx = 0, swy = 0;
  for (size_t i = 0; i < n_; i++) {
    x[i] = static_cast<double>(static_cast<i128>(byRTT[i].local) - newest) / 1e9;
    y[i] = static_cast<double>(static_cast<i128>(byRTT[i].offset) - ref);
    const double spread =
        static_cast<double>(static_cast<i128>(byRTT[i].rtt) - byRTT[0].rtt) / 2 + kTrustNs;
    w[i] = 1 / (spread * spread);
    sw += w[i];
    swx += w[i] * x[i];
    swy += w[i] * y[i];
  }
  const double xc = swx / sw, yc = swy / sw;  // the weighted centroid
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n_; i++) {
    sxx += w[i] * (x[i] - xc) * (x[i] - xc);
    sxy += w[i] * (x[i] - xc) * (y[i] - yc);
  }
  // The weighted spread of the samples' times: the baseline the line rests on.
  const double baseline = std::sqrt(sxx / sw);
  if (!(baseline * 1e9 >= static_cast<double>(kMinBaselineNs)) || !std::isfinite(yc)) {
    // No baseline, no line: the median offset of the five quickest.
    const size_t k = std::min(kBest, n_);
    std::array<int64_t, kBest> offsets;
    for (size_t i = 0; i < k; i++)
      offsets[i] = byRTT[i].offset;
    std::sort(offsets.begin(), offsets.begin() + k);
    est_ = estimate_t{offsets[(k - 1) / 2], byRTT[0].rtt, newest, 0};
    return;
  }

  // The line through the centroid. Its slope is used only as far as it
  // stands out of its own noise: a slope fitted over a short span is mostly
  // jitter, and carried over seconds it would tilt the offset by far more
  // than no rate at all. The slope's variance comes from the scatter about
  // the line, but never less than kMinScatter allows, so that a few samples
  // that happen to line up are not taken for precision.
  const double slope = sxy / sxx;  // ns per s
  double rate = 0;
  if (n_ > 2) {
    double ss = 0;
    for (size_t i = 0; i < n_; i++) {
      const double r = y[i] - yc - slope * (x[i] - xc);
      ss += w[i] * r * r;
    }
    const double variance = std::max(ss / static_cast<double>(n_ - 2), kMinScatter) / sxx;
    const double s2 = slope * slope;
    rate = slope * s2 / (s2 + kRateZ * kRateZ * variance) / 1e9;
    if (!std::isfinite(rate) || std::abs(rate) > kMaxRate) rate = 0;
  }

  // The line's offset at the centroid, carried to the newest sample: only
  // the distance from the centroid meets the slope's error.
  const double atNewest = yc - rate * 1e9 * xc;
  const i128 v = static_cast<i128>(ref) + std::llround(atNewest);
  est_ = estimate_t{fits(v) ? static_cast<int64_t>(v) : ref, byRTT[0].rtt, newest, rate};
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
