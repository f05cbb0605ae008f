#include "internal/clock/sample.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/timebase/timebase.h"

namespace velmora::clock {
namespace {

using timebase::kMicrosecond;
using timebase::kMillisecond;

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

}  // namespace
}  // namespace velmora::clock
