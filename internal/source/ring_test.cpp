/*
 * Checks the ring's sizing rule, which frames prime and framesAfter pick once the ring has
 * wrapped, and that a handed-out payload keeps its bytes when its slot is reused.
 */
#include "internal/source/ring.h"

#include <gtest/gtest.h>

#include "internal/timebase/timebase.h"

namespace velmora::source {
namespace {

using timebase::kMillisecond;

std::vector<uint64_t> seqs(const std::vector<primeFrame>& v) {
  std::vector<uint64_t> out;
  for (const auto& f : v)
    out.push_back(f.seq);
  return out;
}

TEST(Ring, CapacityIsTwiceTheBufferAndAtLeastOneSecond) {
  // 2 × 300 = 600 is under the one-second floor, so 1000 / 20 = 50; 2 × 2000 = 4000 gives 200.
  EXPECT_EQ(ringCapacityFrames(300), 50u);
  EXPECT_EQ(ringCapacityFrames(20), 50u);
  EXPECT_EQ(ringCapacityFrames(2000), 200u);
}

TEST(Ring, PrimeSetIsTheLastBufferOfPresentationTimeOldestFirst) {
  ringBuffer r;
  r.resize(10);
  r.bufMs = 60;
  EXPECT_TRUE(r.prime().empty());
  for (uint64_t s = 0; s < 25; s++)
    r.push(s, static_cast<int64_t>(s) * 20 * kMillisecond, std::vector<uint8_t>{uint8_t(s)});
  EXPECT_EQ(r.count(), 10u);
  // The newest pts is 480 ms, and 60 ms before it is 420 ms, the pts of seq 21.
  EXPECT_EQ(seqs(r.prime()), (std::vector<uint64_t>{21, 22, 23, 24}));
  EXPECT_EQ(seqs(r.framesAfter(21)), (std::vector<uint64_t>{22, 23, 24}));
  // The ring holds only seq 15 to 24 after 25 pushes into 10 slots.
  EXPECT_EQ(seqs(r.framesAfter(3)).size(), 10u);  // only what the ring still holds
  EXPECT_TRUE(r.framesAfter(24).empty());
  r.clear();
  EXPECT_TRUE(r.prime().empty());
}

TEST(Ring, APayloadHandedOutIsNeverOverwritten) {
  ringBuffer r;
  r.resize(2);
  r.bufMs = 1000;
  r.push(0, 0, std::vector<uint8_t>{1, 1});
  r.push(1, 1, std::vector<uint8_t>{2, 2});
  auto held = r.prime();
  // held still shares slot 0's payload, so this push gives the slot a new buffer.
  r.push(2, 2, std::vector<uint8_t>{3, 3});  // reuses slot 0
  r.push(3, 3, std::vector<uint8_t>{4, 4});
  EXPECT_EQ(*held[0].payload, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(*held[1].payload, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(*r.framesAfter(2)[0].payload, (std::vector<uint8_t>{4, 4}));
}

}  // namespace
}  // namespace velmora::source
