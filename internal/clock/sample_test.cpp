#include "internal/clock/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "internal/timebase/timebase.h"

namespace velmora::clock {
namespace {

using timebase::kMicrosecond;
using timebase::kMillisecond;
using timebase::kSecond;

TEST(ClockSampleTest, NewSample) {
  struct Case {
    const char* name;
    int64_t t1, t2, t3, t4;
    int64_t offset, rtt;
  } cases[] = {
      // Master 1000 ahead, 10 each way, 5 in the server.
      {"symmetric", 0, 1010, 1015, 25, 1000, 20},
      {"master behind", 5000, 10, 15, 5025, -5000, 20},
      // (t2-t1)+(t3-t4) = -1: the halving truncates toward zero.
      {"truncation toward zero", 0, 0, 0, 1, 0, 1},
      {"odd positive", 0, 2, 2, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newSample(c.t1, c.t2, c.t3, c.t4);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->offset, c.offset);
    EXPECT_EQ(s->rtt, c.rtt);
  }
}

TEST(ClockSampleTest, TimestampsThatOverflowGiveNoSample) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(newSample(kMin, kMax, kMax, kMin).has_value());
  EXPECT_FALSE(newSample(0, kMax, kMin, 0).has_value());
  // Far apart but representable.
  auto s = newSample(0, kMax, kMax, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->offset, kMax);
  EXPECT_EQ(s->rtt, 0);
}

TEST(ClockEstimatorTest, MedianOffsetOfTheFiveQuickestSamples) {
  estimator e;
  EXPECT_FALSE(e.estimate().has_value());
  EXPECT_FALSE(e.offset().has_value());
  const int64_t rtts[] = {9, 1, 7, 3, 5, 2};
  const int64_t offsets[] = {100, 10, 70, 30, 50, 20};
  for (int i = 0; i < 6; i++)
    e.add({offsets[i] * kMicrosecond, rtts[i] * kMillisecond});
  auto est = e.estimate();
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->offset, 30 * kMicrosecond);
  EXPECT_EQ(est->rtt, 1 * kMillisecond);
  EXPECT_EQ(e.offset(), 30 * kMicrosecond);
  EXPECT_EQ(e.len(), 6u);
}

TEST(ClockEstimatorTest, FewerThanFiveSamplesTakeTheLowerMedian) {
  struct Case {
    std::vector<int64_t> offsets;
    int64_t want;
  } cases[] = {{{7}, 7}, {{4, 1}, 1}, {{3, 9, 6}, 6}, {{8, 2, 6, 4}, 4}};
  for (const auto& c : cases) {
    estimator e;
    for (int64_t o : c.offsets)
      e.add({o, 100});
    EXPECT_EQ(e.offset(), c.want);
  }
}

TEST(ClockEstimatorTest, RingKeepsTheThirtyNewest) {
  estimator e;
  e.add({-999, 1});  // the quickest sample of all, and the oldest
  for (int i = 0; i < 29; i++)
    e.add({5, 1000});
  EXPECT_EQ(e.len(), 30u);
  EXPECT_EQ(e.estimate()->rtt, 1);
  e.add({5, 1000});  // the 31st evicts the oldest, whatever its rtt
  EXPECT_EQ(e.len(), 30u);
  EXPECT_EQ(e.estimate()->rtt, 1000);
  EXPECT_EQ(e.offset(), 5);

  // Eviction keeps going round the ring in order of arrival.
  for (int i = 0; i < 30; i++)
    e.add({i, 2000 - i});
  EXPECT_EQ(e.estimate()->rtt, 1971);
  EXPECT_EQ(e.offset(), 27);  // offsets 25..29 of the five quickest

  e.count = 3;
  e.reset();
  EXPECT_EQ(e.len(), 0u);
  EXPECT_FALSE(e.estimate().has_value());
  EXPECT_EQ(e.count, 3u);
}

// A full ring of one probe a second over a path of 100-500 us each way, where
// one probe in ten queues 20 ms on one leg, between clocks that drift apart.
struct DriftPath {
  std::vector<sample> samples;
  int64_t offset0;
  double drift;  // master minus local rate

  DriftPath(double ppm, uint64_t seed, int n = 30) : offset0(3'200'000'000), drift(ppm * 1e-6) {
    std::mt19937_64 rng(seed);
    auto leg = [&] { return 100 * kMicrosecond + static_cast<int64_t>(rng() % 400'000); };
    for (int i = 0; i < n; i++) {
      const int64_t t = (i + 1) * kSecond;
      int64_t fwd = leg(), back = leg();
      if (rng() % 10 == 0) (rng() % 2 ? fwd : back) += 20 * kMillisecond;
      samples.push_back({truth(t) + (fwd - back) / 2, fwd + back, t});
    }
  }
  int64_t truth(int64_t t) const { return offset0 + std::llround(drift * static_cast<double>(t)); }
};

// The rule without a rate: the median offset of the five quickest samples.
int64_t medianOfFiveQuickest(std::vector<sample> v) {
  std::sort(v.begin(), v.end(), [](const sample& a, const sample& b) { return a.rtt < b.rtt; });
  std::vector<int64_t> o;
  for (size_t i = 0; i < 5; i++)
    o.push_back(v[i].offset);
  std::sort(o.begin(), o.end());
  return o[2];
}

TEST(ClockEstimatorTest, RateKeepsTheOffsetRightWhileTheClocksDrift) {
  struct Case {
    double ppm;
    int64_t bound;  // largest error over every seed, at the newest sample and 1 s later
  } cases[] = {{0, 80 * kMicrosecond},
               {20, 200 * kMicrosecond},
               {100, 150 * kMicrosecond},
               {-100, 150 * kMicrosecond}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    int64_t worst = 0, worstMedian = 0;
    for (uint64_t seed = 1; seed <= 20; seed++) {
      DriftPath p(c.ppm, seed);
      estimator e;
      for (const auto& s : p.samples)
        e.add(s);
      auto est = e.estimate();
      ASSERT_TRUE(est.has_value());
      const int64_t newest = p.samples.back().local;
      for (int64_t t : {newest, newest + kSecond})
        worst = std::max(worst, std::abs(est->offsetAt(t) - p.truth(t)));
      worstMedian =
          std::max(worstMedian, std::abs(medianOfFiveQuickest(p.samples) - p.truth(newest)));
      if (c.ppm == 0) {
        // At no drift the rate may not tilt the offset over the next second
        // by more than a few microseconds.
        EXPECT_LE(std::abs(est->offsetAt(newest + kSecond) - est->offsetAt(newest)),
                  10 * kMicrosecond);
      }
    }
    EXPECT_LE(worst, c.bound);
    // The bound is tight enough that the median alone misses it under drift.
    if (std::abs(c.ppm) >= 100) {
      EXPECT_GT(worstMedian, c.bound);
    }
  }
}

// On a quiet path (a wired network, or this host) two clocks 50 ppm apart
// are a few microseconds apart in their samples' scatter after a few seconds:
// the rate is there to be seen, and the offset carried along it must be
// right by then. A floor on the scatter sized for busy paths took ten seconds
// to believe it, and rooms on such clocks were 50-100 us apart meanwhile.
TEST(ClockEstimatorTest, AQuietPathsRateIsLearnedWithinSeconds) {
  for (double ppm : {50.0, -50.0}) {
    SCOPED_TRACE(ppm);
    int64_t worst = 0;
    for (uint64_t seed = 1; seed <= 20; seed++) {
      std::mt19937_64 rng(seed);
      const double drift = ppm * 1e-6;
      auto truth = [&](int64_t t) -> int64_t {
        return std::llround(drift * static_cast<double>(t));
      };
      auto exchange = [&](int64_t t) {
        const int64_t fwd = 30 * kMicrosecond + static_cast<int64_t>(rng() % 10'000);
        const int64_t back = 30 * kMicrosecond + static_cast<int64_t>(rng() % 10'000);
        return sample{truth(t) + (fwd - back) / 2, fwd + back, t};
      };
      estimator e;
      // The burst on a new master, then a sample a second.
      for (int i = 0; i < 8; i++)
        e.add(exchange(i * 40 * kMillisecond));
      for (int i = 1; i <= 3; i++)
        e.add(exchange(i * kSecond));
      const int64_t next = 4 * kSecond;  // until the next sample
      worst = std::max(worst, std::abs(e.estimate()->offsetAt(next) - truth(next)));
    }
    EXPECT_LE(worst, 15 * kMicrosecond);
  }
}

// One ring's slope is only as good as its half minute allows; the samples
// that went before know the rate better, and the offset carried along it
// stays closer to the truth. They count from the moment they leave the ring,
// not only once a whole ring of them has.
TEST(ClockEstimatorTest, TheRateOfEarlierRingsIsKept) {
  struct Case {
    int samples;
    double offsetRatio;                 // of the error 1 s ahead, to the one of the last ring alone
  } cases[] = {{45, 0.9}, {150, 0.8}};  // half a ring after the first, and four rings
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    double keptErr = 0, oneRingErr = 0, keptOffset = 0, oneRingOffset = 0;
    constexpr int kSeeds = 200;  // averages over many paths: one path proves little
    for (uint64_t seed = 1; seed <= kSeeds; seed++) {
      DriftPath p(60, seed, c.samples);
      estimator all, last;
      for (size_t i = 0; i < p.samples.size(); i++) {
        all.add(p.samples[i]);
        if (i + estimator::kRing >= p.samples.size()) last.add(p.samples[i]);
      }
      const int64_t ahead = p.samples.back().local + kSecond;
      keptErr += std::abs(all.estimate()->rate - p.drift) / kSeeds;
      oneRingErr += std::abs(last.estimate()->rate - p.drift) / kSeeds;
      keptOffset +=
          std::abs(static_cast<double>(all.estimate()->offsetAt(ahead) - p.truth(ahead))) / kSeeds;
      oneRingOffset +=
          std::abs(static_cast<double>(last.estimate()->offsetAt(ahead) - p.truth(ahead))) / kSeeds;
    }
    EXPECT_LT(keptErr, 0.7 * oneRingErr);
    EXPECT_LT(keptErr, 1e-6);
    EXPECT_LT(keptOffset, c.offsetRatio * oneRingOffset);
  }

  // A new master's clock is another clock: reset forgets the rate too.
  estimator e;
  DriftPath p(60, 1, 150);
  for (const auto& s : p.samples)
    e.add(s);
  e.reset();
  for (int i = 0; i < 8; i++)
    e.add({0, 200 * kMicrosecond, i * 40 * kMillisecond});
  EXPECT_EQ(e.estimate()->rate, 0);

  // A ring without a baseline (a burst of probes) carries the offset along
  // the kept rate, in the same unit as a fitted one.
  estimator b;
  DriftPath q(60, 2, 150);
  for (const auto& s : q.samples)
    b.add(s);
  const int64_t from = q.samples.back().local;
  for (size_t i = 1; i <= estimator::kRing; i++) {
    const int64_t at = from + static_cast<int64_t>(i) * 5 * kMillisecond;
    b.add({q.truth(at), 200 * kMicrosecond, at});
  }
  const auto est = b.estimate();
  ASSERT_TRUE(est.has_value());
  EXPECT_NEAR(est->rate, q.drift, 20e-6);
  const int64_t later = from + 200 * kMillisecond + kSecond;
  EXPECT_LT(std::abs(static_cast<double>(est->offsetAt(later) - q.truth(later))), 1e6);
}

// A crystal that warms up changes its rate; the rate kept from the rings
// before must give way to the new one within a few turns of the ring, not
// ever more slowly the longer the clocks have run.
TEST(ClockEstimatorTest, TheKeptRateFollowsACrystalThatWarmsUp) {
  constexpr int kSeeds = 20;
  constexpr int64_t kWarm = 300 * kSecond;  // ten turns of the ring at 0 ppm, then 20 ppm
  struct Case {
    int64_t after;  // time at the new rate
    double bound;   // mean rate error over the seeds
  } cases[] = {{60 * kSecond, 3e-6}, {180 * kSecond, 1e-6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after / kSecond);
    double err = 0;
    for (uint64_t seed = 1; seed <= kSeeds; seed++) {
      std::mt19937_64 rng(seed);
      auto leg = [&] { return 100 * kMicrosecond + static_cast<int64_t>(rng() % 400'000); };
      auto truth = [](int64_t t) { return t < kWarm ? 0 : std::llround(20e-6 * (t - kWarm)); };
      estimator e;
      for (int64_t t = kSecond; t <= kWarm + c.after; t += kSecond) {
        const int64_t fwd = leg(), back = leg();
        e.add({truth(t) + (fwd - back) / 2, fwd + back, t});
      }
      err += std::abs(e.estimate()->rate - 20e-6) / kSeeds;
    }
    EXPECT_LT(err, c.bound);
  }
}

// Over a path that jitters by milliseconds (each leg 0.1-5.1 ms, one probe
// in a hundred held 20 ms), fed as the follower feeds it (rounds of four
// merged), the ring's slope strays now and then for a few seconds past what
// its scatter claims. Such a stray must not cost the samples that left the
// ring: left with the ring's slope alone, the rate is off by tens of ppm.
TEST(ClockEstimatorTest, AJitteryPathDoesNotDropTheRate) {
  constexpr double kDrift = 20e-6;
  double worst = 0, sum = 0;
  int n = 0;
  for (uint64_t seed = 1; seed <= 8; seed++) {
    std::mt19937_64 rng(seed);
    auto leg = [&] {
      int64_t l = 100 * kMicrosecond + static_cast<int64_t>(rng() % 5'000'000);
      if (rng() % 100 == 0) l += 20 * kMillisecond;
      return l;
    };
    estimator e;
    roundFilter rounds(4);
    for (uint64_t r = 1; r <= 3600; r++) {
      for (int64_t i = 0; i < 4; i++) {
        const int64_t t = static_cast<int64_t>(r) * kSecond + i * kSecond / 4;
        const int64_t fwd = leg(), back = leg();
        const int64_t truth = 3 * kSecond + std::llround(kDrift * static_cast<double>(t));
        if (auto s = rounds.offer(r, {truth + (fwd - back) / 2, fwd + back, t})) e.add(*s);
      }
      if (auto s = rounds.close(r)) e.add(*s);
      if (r <= 120) continue;  // the first rings, before the rate has settled
      const double err = std::abs(e.estimate()->rate - kDrift);
      worst = std::max(worst, err);
      sum += err;
      n++;
    }
  }
  EXPECT_LT(worst, 10e-6);
  EXPECT_LT(sum / n, 1e-6);
}

// The offset steps by 2 ms (a route that changed its asymmetry): once a ring
// has turned over, the offset is right again, whatever the samples from
// before the step did to the rate on the way.
TEST(ClockEstimatorTest, TheOffsetRecoversWithinARingOfAStep) {
  constexpr double kDrift = 20e-6;
  constexpr int64_t kStep = 2 * kMillisecond, kStepAt = 600 * kSecond;
  double err = 0;
  constexpr int kSeeds = 20;
  for (uint64_t seed = 1; seed <= kSeeds; seed++) {
    std::mt19937_64 rng(seed);
    auto leg = [&] { return 100 * kMicrosecond + static_cast<int64_t>(rng() % 400'000); };
    auto truth = [&](int64_t t) {
      return 3 * kSecond + std::llround(kDrift * static_cast<double>(t)) +
             (t > kStepAt ? kStep : 0);
    };
    estimator e;
    for (int64_t t = kSecond; t <= kStepAt + static_cast<int64_t>(estimator::kRing) * kSecond;
         t += kSecond) {
      const int64_t fwd = leg(), back = leg();
      e.add({truth(t) + (fwd - back) / 2, fwd + back, t});
    }
    const int64_t ahead = e.estimate()->at + kSecond;
    err += std::abs(static_cast<double>(e.estimate()->offsetAt(ahead) - truth(ahead))) / kSeeds;
  }
  EXPECT_LT(err, 50 * kMicrosecond);
}

TEST(ClockRoundFilterTest, OnlyTheQuickestOfARoundGoesIntoTheRing) {
  roundFilter f(4);
  auto rtt = [](std::optional<sample> s) { return s ? s->rtt : -1; };
  EXPECT_EQ(rtt(f.offer(0, {0, 7, 0})), 7);  // a burst's passes at once
  EXPECT_EQ(rtt(f.offer(1, {0, 30, 0})), -1);
  EXPECT_EQ(rtt(f.offer(1, {0, 10, 0})), -1);
  EXPECT_EQ(rtt(f.offer(1, {0, 20, 0})), -1);
  EXPECT_EQ(rtt(f.offer(2, {0, 50, 0})), 10);  // a later round's reply ends round 1
  EXPECT_EQ(rtt(f.offer(1, {0, 1, 0})), -1);   // too late for round 1
  EXPECT_EQ(rtt(f.close(1)), -1);              // round 2 is still open
  EXPECT_EQ(rtt(f.close(2)), 50);
  EXPECT_EQ(rtt(f.close(2)), -1);
  EXPECT_EQ(rtt(f.offer(2, {0, 40, 0})), -1);  // its round is over
  EXPECT_EQ(rtt(f.close(3)), -1);              // a round without replies
  // A round with all its replies is over at once.
  for (int64_t r : {60, 45, 70})
    EXPECT_EQ(rtt(f.offer(4, {0, r, 0})), -1);
  EXPECT_EQ(rtt(f.offer(4, {0, 55, 0})), 45);
  EXPECT_EQ(rtt(f.close(4)), -1);
  f.reset();
  EXPECT_EQ(rtt(f.offer(1, {0, 5, 0})), -1);
  EXPECT_EQ(rtt(f.close(1)), 5);
  // A round of more probes is over only once each of them has its reply.
  f.expect(6);
  for (int64_t r : {30, 35, 40, 45, 50})
    EXPECT_EQ(rtt(f.offer(2, {0, r, 0})), -1);
  EXPECT_EQ(rtt(f.offer(2, {0, 55, 0})), 30);
}

// A round's exchanges merge into one sample at their weighted time; one that
// queued for 20 ms counts for next to nothing.
TEST(ClockRoundFilterTest, ARoundsRepliesMergeWeighedByTheirRoundTrips) {
  roundFilter f(4);
  const int64_t ms = kMillisecond;
  EXPECT_FALSE(f.offer(1, {1000, 300 * kMicrosecond, 0}));
  EXPECT_FALSE(f.offer(1, {1200, 300 * kMicrosecond, 250 * ms}));
  EXPECT_FALSE(f.offer(1, {5 * ms, 40 * ms, 500 * ms}));
  auto s = f.offer(1, {1100, 300 * kMicrosecond, 750 * ms});
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(static_cast<double>(s->offset), 1100, 500);
  EXPECT_EQ(s->rtt, 300 * kMicrosecond);
  EXPECT_NEAR(static_cast<double>(s->local), 1000.0 * ms / 3, 0.1 * ms);
}

TEST(ClockEstimatorTest, ABurstGivesNoRate) {
  // Eight samples 40 ms apart whose offsets climb steeply: jitter, not rate.
  estimator e;
  for (int i = 0; i < 8; i++)
    e.add({i * 50 * kMicrosecond, 200 * kMicrosecond + i, i * 40 * kMillisecond});
  auto est = e.estimate();
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->rate, 0);
  EXPECT_EQ(est->offset, 100 * kMicrosecond);  // the median of the five quickest
}

}  // namespace
}  // namespace velmora::clock
