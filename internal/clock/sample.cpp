#include "internal/clock/sample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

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

estimator::kept estimator::combine(kept a, kept b) {
  // Inverse-variance weighting of two independent estimates.
  return kept{(a.rate * b.var + b.rate * a.var) / (a.var + b.var), a.var * b.var / (a.var + b.var)};
}

void estimator::keep(kept ring) {
  // The first ring is weighed against the spread of crystals like any
  // slope; after that what was kept counts for a little less with each ring.
  kept before = kept_.value_or(kept{0, kRateSpread * kRateSpread});
  if (kept_) before.var /= kForget;
  kept k = combine(before, ring);
  if (!std::isfinite(k.rate) || !std::isfinite(k.var)) return;
  k.rate = std::clamp(k.rate, -kMaxRate * 1e9, kMaxRate * 1e9);
  kept_ = k;
}

void estimator::add(sample s) {
  if (n_ == kRing) {
    ring_[head_] = s;
    head_ = (head_ + 1) % kRing;
  } else {
    ring_[(head_ + n_) % kRing] = s;
    n_++;
  }
  sinceKept_++;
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
  // is off by anything up to half of what its rtt exceeds the quickest one's
  // by, on top of the noise every exchange has: it weighs by the inverse of
  // that variance, so a probe that queued counts for next to nothing.
  const int64_t ref = byRTT[0].offset;
  std::array<double, kRing> x{}, y{}, w{};
  double sw = 0, swx = 0, swy = 0;
  for (size_t i = 0; i < n_; i++) {
    x[i] = static_cast<double>(static_cast<i128>(byRTT[i].local) - newest) / 1e9;
    y[i] = static_cast<double>(static_cast<i128>(byRTT[i].offset) - ref);
    const double half = static_cast<double>(static_cast<i128>(byRTT[i].rtt) - byRTT[0].rtt) / 2;
    // Anywhere within ±half: a variance of half squared over three.
    w[i] = 1 / (kTrustNs * kTrustNs + half * half / 3);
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
    // No baseline, no line: the median offset of the five quickest, carried
    // along the rate the earlier rings showed.
    const size_t k = std::min(kBest, n_);
    std::array<int64_t, kBest> offsets;
    for (size_t i = 0; i < k; i++)
      offsets[i] = byRTT[i].offset;
    std::sort(offsets.begin(), offsets.begin() + k);
    // The kept rate is in ns per s; the estimate's is a plain ratio.
    double keptNs = kept_ ? kept_->rate : 0;
    if (!std::isfinite(keptNs) || std::abs(keptNs) > kMaxRate * 1e9) keptNs = 0;
    est_ = estimate_t{offsets[(k - 1) / 2], byRTT[0].rtt, newest, keptNs / 1e9};
    return;
  }

  // The ring's slope and its variance, from the scatter about the line but
  // never less than kMinScatter allows, so that a few samples that happen to
  // line up are not taken for precision.
  const double slope = sxy / sxx;  // ns per s
  double ss = 0;
  for (size_t i = 0; i < n_; i++) {
    const double r = y[i] - yc - slope * (x[i] - xc);
    ss += w[i] * r * r;
  }
  const double dof = n_ > 2 ? static_cast<double>(n_ - 2) : 1;
  const double slopeVar = std::max(ss / dof, kMinScatter) / sxx;

  // The slope is weighed against what is known of the rate before it: the
  // rate of the rings that have left the ring entirely, or else the spread
  // of crystals. A slope fitted over a short span is mostly jitter and
  // counts for little; over a full ring it counts for much, and rings that
  // follow each other refine the rate further than one ring can. What is
  // left within its own noise of the prior is drawn towards the prior:
  // carried over a second, a slope's jitter tilts the offset by more than
  // it corrects.
  const kept prior = kept_.value_or(kept{0, kRateSpread * kRateSpread});
  const kept fused = combine(prior, {slope, slopeVar});
  const double d = fused.rate - prior.rate;
  double rateNs = prior.rate + d * d * d / (d * d + kRateZ * kRateZ * fused.var);
  if (!std::isfinite(rateNs) || std::abs(rateNs) > kMaxRate * 1e9) rateNs = 0;

  // Each time the ring has turned over, its own slope waits until the ring
  // holds none of its samples any more, and then joins the kept rate: so
  // no sample ever counts twice.
  if (sinceKept_ >= kRing && std::isfinite(slopeVar)) {
    if (turned_) keep(*turned_);
    turned_ = kept{slope, slopeVar};
    sinceKept_ = 0;
  }

  // The line's offset at the centroid, carried to the newest sample: only
  // the distance from the centroid meets the rate's error.
  const double atNewest = yc - rateNs * xc;
  const i128 v = static_cast<i128>(ref) + std::llround(atNewest);
  est_ = estimate_t{fits(v) ? static_cast<int64_t>(v) : ref, byRTT[0].rtt, newest, rateNs / 1e9};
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
  kept_.reset();
  turned_.reset();
  sinceKept_ = 0;
}

std::optional<sample> roundFilter::offer(uint64_t round, sample s) {
  if (round == 0) return s;
  if (round <= closed_) return std::nullopt;  // late: its round went into the ring
  // An earlier round than the open one is closed as soon as a later one
  // has a reply, so only the open round or a later one can come here.
  if (n_ > 0 && round < open_) return std::nullopt;
  std::optional<sample> done;
  if (n_ > 0 && round > open_) done = take();
  open_ = round;
  got_[static_cast<size_t>(n_++)] = s;
  if (n_ >= perRound_) {
    // A round can be done here only when another closed with this reply
    // (perRound 1); it waits for the next close then.
    if (!done) return take();
  }
  return done;
}

std::optional<sample> roundFilter::take() {
  closed_ = open_;
  if (n_ == 0) return std::nullopt;
  const size_t n = static_cast<size_t>(std::exchange(n_, 0));
  int64_t quickest = got_[0].rtt;
  for (size_t i = 1; i < n; i++)
    quickest = std::min(quickest, got_[i].rtt);
  // Sums relative to the first sample, so that they stay small and exact.
  double sw = 0, so = 0, sl = 0;
  for (size_t i = 0; i < n; i++) {
    const double half = static_cast<double>(static_cast<i128>(got_[i].rtt) - quickest) / 2;
    const double w = 1 / (estimator::kTrustNs * estimator::kTrustNs + half * half / 3);
    sw += w;
    so += w * static_cast<double>(static_cast<i128>(got_[i].offset) - got_[0].offset);
    sl += w * static_cast<double>(static_cast<i128>(got_[i].local) - got_[0].local);
  }
  const i128 offset = static_cast<i128>(got_[0].offset) + std::llround(so / sw);
  const i128 local = static_cast<i128>(got_[0].local) + std::llround(sl / sw);
  if (!fits(offset) || !fits(local)) return got_[0];
  return sample{static_cast<int64_t>(offset), quickest, static_cast<int64_t>(local)};
}

std::optional<sample> roundFilter::close(uint64_t round) {
  if (round <= closed_) return std::nullopt;
  if (n_ == 0 || open_ > round) {
    closed_ = round;
    return std::nullopt;
  }
  auto s = take();
  closed_ = round;
  return s;
}

void roundFilter::reset() {
  n_ = 0;
  open_ = 0;
  closed_ = 0;
}

}  // namespace velmora::clock
