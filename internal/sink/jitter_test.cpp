/*
 * Tests the jitter buffer's ordering, its refusal of late frames, replacement, gaps and capacity
 * eviction through insert, pop and advance.
 */
#include "internal/sink/jitter.h"

#include <gtest/gtest.h>

namespace velmora::sink {
namespace {

std::vector<uint8_t> payload(uint8_t v) {
  return std::vector<uint8_t>(8, v);
}

TEST(JitterBuffer, OrderLateAndPending) {
  jitterBuffer jb(4);
  EXPECT_FALSE(jb.hasPending());
  jb.setOrigin(10);
  EXPECT_FALSE(jb.hasPending());  // nothing seen yet
  EXPECT_TRUE(jb.insert(12, 120, payload(12)));
  EXPECT_TRUE(jb.hasPending());
  EXPECT_TRUE(jb.insert(10, 100, payload(10)));
  EXPECT_FALSE(jb.insert(9, 90, payload(9)));    // before nextSeq
  EXPECT_TRUE(jb.insert(10, 101, payload(11)));  // replaced
  EXPECT_EQ(jb.len(), 2);

  std::vector<int64_t> pts;
  // Each take pops whatever sits at nextSeq and then advances either way, so a missing frame still
  // moves playout on.
  auto take = [&] {
    bool held = jb.pop([&](const slot& s) { pts.push_back(s.pts); });
    jb.advance();
    return held;
  };
  EXPECT_TRUE(take());   // 10
  EXPECT_FALSE(take());  // 11 is missing: silence
  EXPECT_TRUE(take());   // 12
  // The second insert of 10 replaced pts 100 with 101.
  EXPECT_EQ(pts, (std::vector<int64_t>{101, 120}));
  EXPECT_FALSE(jb.hasPending());
  EXPECT_EQ(jb.nextSeq(), 13u);
}

TEST(JitterBuffer, FullBufferRefusesHigherAndEvictsHighest) {
  jitterBuffer jb(256);
  jb.setOrigin(0);
  // The even numbers 0 to 510 fill all 256 slots.
  for (uint64_t s = 0; s < 512; s += 2)
    ASSERT_TRUE(jb.insert(s, 0, payload(1)));
  ASSERT_EQ(jb.len(), 256);
  EXPECT_FALSE(jb.insert(1000, 0, payload(2)));  // above all held
  EXPECT_FALSE(jb.has(1000));
  EXPECT_TRUE(jb.insert(1, 0, payload(3)));  // below: the highest (510) goes
  EXPECT_FALSE(jb.has(510));
  EXPECT_TRUE(jb.has(1));
  EXPECT_EQ(jb.len(), 256);
  // The refused 1000 still raised the highest sequence seen.
  for (int i = 0; i < 600; i++) {
    // After 600 advances nextSeq is 600, still below the highest seen, 1000, so hasPending stays
    // true although nothing is held.
    jb.pop([](const slot&) {});
    jb.advance();
  }
  EXPECT_TRUE(jb.hasPending());
  // reset also clears the origin and the highest seen.
  jb.reset();
  EXPECT_FALSE(jb.hasPending());
  EXPECT_EQ(jb.len(), 0);
}

}  // namespace
}  // namespace velmora::sink
