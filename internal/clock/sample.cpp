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

// A sample's weight: the inverse of the variance of its offset, which is off
// by anything up to half of what its rtt exceeds the quickest one's by, on
// top of the noise every exchange has.
double weightOf(const sample& s, int64_t quickestRTT) {
  const double half =
      std::max(0.0, static_cast<double>(static_cast<i128>(s.rtt) - quickestRTT) / 2);
  // Anywhere within ±half: a variance of half squared over three.
  return 1 / (estimator::kTrustNs * estimator::kTrustNs + half * half / 3);
}

struct rateEstimate {
  double rate;  // ns per s
  double var;
};

// Inverse-variance weighting of two independent estimates.
rateEstimate combine(rateEstimate a, rateEstimate b) {
  return {(a.rate * b.var + b.rate * a.var) / (a.var + b.var), a.var * b.var / (a.var + b.var)};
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

void estimator::moments::add(double xi, double yi, double wi) {
  // West's weighted update: no sum of squares of large values that would
  // cancel.
  const double total = w + wi;
  const double dx = xi - x, dy = yi - y;
  x += wi * dx / total;
  y += wi * dy / total;
  xx += wi * dx * (xi - x);
  xy += wi * dx * (yi - y);
  yy += wi * dy * (yi - y);
  w = total;
  n += 1;
}

void estimator::moments::scale(double f) {
  w *= f;
  n *= f;
  xx *= f;
  xy *= f;
  yy *= f;
}

estimator::moments estimator::moments::join(const moments& a, const moments& b) {
  if (a.w <= 0) return b;
  if (b.w <= 0) return a;
  moments m;
  m.w = a.w + b.w;
  m.n = a.n + b.n;
  m.x = (a.w * a.x + b.w * b.x) / m.w;
  m.y = (a.w * a.y + b.w * b.y) / m.w;
  // Each set's own spread plus that of its centroid about the union's.
  const double k = a.w * b.w / m.w, dx = a.x - b.x, dy = a.y - b.y;
  m.xx = a.xx + b.xx + k * dx * dx;
  m.xy = a.xy + b.xy + k * dx * dy;
  m.yy = a.yy + b.yy + k * dy * dy;
  return m;
}

void estimator::retire(const sample& oldest, int64_t quickestRTT) {
  if (straddling_ > 0) {
    straddling_--;
    return;
  }
  if (gone_.w <= 0) {
    gone_ = {};
    goneLocal_ = oldest.local;
    goneOffset_ = oldest.offset;
  }
  // What a ring's worth of samples that left before still counts for.
  gone_.scale(std::pow(kForget, 1.0 / static_cast<double>(kRing)));
  const double x = static_cast<double>(static_cast<i128>(oldest.local) - goneLocal_) / 1e9;
  const double y = static_cast<double>(static_cast<i128>(oldest.offset) - goneOffset_);
  const moments before = gone_;
  gone_.add(x, y, weightOf(oldest, quickestRTT));
  if (!std::isfinite(gone_.x + gone_.y + gone_.xx + gone_.xy + gone_.yy)) gone_ = before;
}

void estimator::add(sample s) {
  if (n_ == kRing) {
    int64_t quickest = ring_[0].rtt;
    for (const sample& r : ring_)
      quickest = std::min(quickest, r.rtt);
    retire(ring_[head_], quickest);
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
  // quickest one's, so that the sums stay small and exact. A probe that
  // queued counts for next to nothing.
  const int64_t ref = byRTT[0].offset;
  moments ring;
  for (size_t i = 0; i < n_; i++)
    ring.add(static_cast<double>(static_cast<i128>(byRTT[i].local) - newest) / 1e9,
             static_cast<double>(static_cast<i128>(byRTT[i].offset) - ref),
             weightOf(byRTT[i], byRTT[0].rtt));

  // The weighted spread of the samples' times: the baseline a line rests on.
  // Samples whose times spread less say more about jitter than about rate.
  auto hasBaseline = [](const moments& m) {
    return std::sqrt(m.xx / m.w) * 1e9 >= static_cast<double>(kMinBaselineNs) &&
           std::isfinite(m.xy) && std::isfinite(m.y);
  };
  // The variance of the offsets about a set's own line per unit of weight,
  // never less than kMinScatter allows, so that a few samples that happen
  // to line up are not taken for precision.
  auto scatterOf = [](const moments& m) {
    const double ss = std::max(0.0, m.yy - m.xy * m.xy / m.xx);
    return std::max(ss / (m.n > 3 ? m.n - 2 : 1), kMinScatter);
  };
  const bool ringLine = hasBaseline(ring);

  // The rate rests on the ring and on the samples that left it: one line
  // through both, whose slope gains from the whole span between them. When
  // the ring's own slope refutes that line, the crystal's rate has moved
  // (it warmed up): what left the ring describes a rate that no longer
  // holds, and is forgotten.
  moments all = ring;
  bool refuted = false;
  if (gone_.w > 0) {
    moments g = gone_;
    g.x += static_cast<double>(static_cast<i128>(goneLocal_) - newest) / 1e9;
    g.y += static_cast<double>(static_cast<i128>(goneOffset_) - ref);
    all = moments::join(ring, g);
    if (ringLine && hasBaseline(all)) {
      // The ring's slope is part of the joint one: their difference varies
      // by what the ring alone lacks of the joint span.
      const double diff = ring.xy / ring.xx - all.xy / all.xx;
      const double var = scatterOf(ring) * (1 / ring.xx - 1 / all.xx);
      refuted = diff * diff > kRateChangeZ * kRateChangeZ * var;
      if (refuted && ++refuted_ >= kRateChangeFits) {
        gone_ = {};
        straddling_ = n_;
        all = ring;
        refuted = false;
      }
    }
  }
  if (!refuted) refuted_ = 0;
  double rateNs = 0;
  if (hasBaseline(all)) {
    const double slope = all.xy / all.xx;  // ns per s
    const double slopeVar = scatterOf(all) / all.xx;
    // The slope is weighed against the spread of crystals. A slope fitted
    // over a short span is mostly jitter and counts for little; over a long
    // one it counts for much. What is left within its own noise of the
    // prior is drawn towards the prior: carried over a second, a slope's
    // jitter tilts the offset by more than it corrects.
    const rateEstimate prior{0, kRateSpread * kRateSpread};
    const rateEstimate fused = combine(prior, {slope, slopeVar});
    const double d = fused.rate - prior.rate;
    rateNs = prior.rate + d * d * d / (d * d + kRateZ * kRateZ * fused.var);
    if (!std::isfinite(rateNs) || std::abs(rateNs) > kMaxRate * 1e9) rateNs = 0;
  }

  if (!ringLine) {
    // No baseline in the ring, no line: the median offset of the five
    // quickest, carried along the rate the samples before them showed.
    const size_t k = std::min(kBest, n_);
    std::array<int64_t, kBest> offsets;
    for (size_t i = 0; i < k; i++)
      offsets[i] = byRTT[i].offset;
    std::sort(offsets.begin(), offsets.begin() + k);
    // The rate in ns per s; the estimate's is a plain ratio.
    est_ = estimate_t{offsets[(k - 1) / 2], byRTT[0].rtt, newest, rateNs / 1e9};
    return;
  }

  // The ring's offset at its centroid, carried to the newest sample: only
  // the distance from the centroid meets the rate's error, and the offset
  // follows the newest samples alone.
  const double atNewest = ring.y - rateNs * ring.x;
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
  gone_ = {};
  refuted_ = 0;
  straddling_ = 0;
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
    const double w = weightOf(got_[i], quickest);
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
