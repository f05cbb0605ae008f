#include "internal/stream/fec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velmora::stream {
namespace {

using timebase::kMillisecond;

std::vector<uint8_t> payload(uint64_t seq, size_t len) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<uint8_t>(seq * 31 + i * 7 + 1);
  return p;
}

std::vector<uint8_t> parityOf(const std::vector<std::vector<uint8_t>>& frames) {
  size_t n = 0;
  for (const auto& f : frames)
    n = std::max(n, f.size());
  std::vector<uint8_t> par(n);
  for (const auto& f : frames)
    XORInto(par, f);
  return par;
}

int64_t ptsOf(uint64_t seq) {
  return 5'000 * kMillisecond + static_cast<int64_t>(seq) * kFrameNs;
}

// One event offered to the window: a frame (parity false) or the parity of
// the block starting at seq.
struct event {
  bool parity;
  uint64_t seq;
};

TEST(RecoveryWindow, RebuildsOnlySingleLossesWhenParityAndThreeFramesMeet) {
  struct tc {
    const char* name;
    std::vector<event> events;
    std::optional<uint64_t> rebuilt;  // the seq rebuilt by the last event
    size_t blocksLeft;
  };
  const std::vector<tc> cases = {
      {"parity last", {{false, 0}, {false, 1}, {false, 3}, {true, 0}}, 2, 0},
      {"parity first", {{true, 0}, {false, 0}, {false, 2}, {false, 3}}, 1, 0},
      {"complete block is removed",
       {{false, 4}, {false, 5}, {false, 6}, {false, 7}, {true, 4}},
       std::nullopt,
       0},
      {"two losses wait", {{false, 10}, {false, 11}, {true, 8}}, std::nullopt, 1},
      {"parity base rounded down", {{false, 12}, {false, 13}, {false, 14}, {true, 13}}, 15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recoveryWindow w(3);
    std::optional<rebuiltFrame> last;
    for (const auto& e : c.events) {
      const uint64_t base = blockBase(e.seq);
      if (e.parity) {
        std::vector<std::vector<uint8_t>> all;
        for (uint64_t s = base; s < base + 4; s++)
          all.push_back(payload(s, kPCMFrameLen));
        last = w.observeParity(3, e.seq, parityOf(all));
      } else {
        last = w.observeData(3, e.seq, ptsOf(e.seq), payload(e.seq, kPCMFrameLen));
      }
    }
    ASSERT_EQ(last.has_value(), c.rebuilt.has_value());
    if (c.rebuilt) {
      EXPECT_EQ(last->seq, *c.rebuilt);
      EXPECT_EQ(last->pts, ptsOf(*c.rebuilt));
      EXPECT_EQ(last->payload, payload(*c.rebuilt, kPCMFrameLen));
    }
    EXPECT_EQ(w.blocks(), c.blocksLeft);
  }
}

TEST(RecoveryWindow, ShortFrameComesBackZeroPaddedToTheLongest) {
  const std::vector<std::vector<uint8_t>> frames = {payload(0, 100), payload(1, 120),
                                                    payload(2, 80), payload(3, 90)};
  const auto par = parityOf(frames);
  ASSERT_EQ(par.size(), 120u);
  recoveryWindow w(0);
  EXPECT_FALSE(w.observeData(0, 0, ptsOf(0), frames[0]));
  EXPECT_FALSE(w.observeData(0, 1, ptsOf(1), frames[1]));
  EXPECT_FALSE(w.observeData(0, 3, ptsOf(3), frames[3]));
  auto r = w.observeParity(0, 0, par);
  ASSERT_TRUE(r);
  auto want = frames[2];
  want.resize(120, 0);
  EXPECT_EQ(r->payload, want);
  EXPECT_EQ(r->pts, ptsOf(2));
}

TEST(RecoveryWindow, NewerGenerationDropsOlderBlocksAndOlderIsIgnored) {
  recoveryWindow w(1);
  EXPECT_FALSE(w.observeData(1, 0, ptsOf(0), payload(0, 64)));
  EXPECT_FALSE(w.observeData(1, 1, ptsOf(1), payload(1, 64)));
  EXPECT_FALSE(w.observeData(1, 2, ptsOf(2), payload(2, 64)));
  // Generation 2 starts over; the three frames of generation 1 are gone, so
  // its parity cannot complete anything of theirs.
  EXPECT_FALSE(w.observeData(2, 0, ptsOf(0), payload(100, 64)));
  EXPECT_EQ(w.gen(), 2u);
  EXPECT_EQ(w.blocks(), 1u);
  EXPECT_FALSE(w.observeData(1, 1, ptsOf(1), payload(1, 64)));
  EXPECT_FALSE(w.observeData(2, 1, ptsOf(1), payload(101, 64)));
  EXPECT_FALSE(w.observeData(2, 3, ptsOf(3), payload(103, 64)));
  auto r = w.observeParity(
      2, 0, parityOf({payload(100, 64), payload(101, 64), payload(102, 64), payload(103, 64)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 2u);
  EXPECT_EQ(r->payload, payload(102, 64));
}

TEST(RecoveryWindow, MemoryStaysBoundedUnderAnyLossPattern) {
  std::mt19937_64 rng(7);
  // A lossy stream (parity lost too) pruned as the reorder buffer would: at
  // most the blocks spanning the 32 frames of look-ahead remain.
  recoveryWindow w(0);
  uint64_t next = 0;
  size_t most = 0;
  for (uint64_t s = 0; s < 20'000; s++) {
    if (rng() % 3 != 0) (void)w.observeData(0, s, ptsOf(s), payload(s, 32));
    if (s % 4 == 3 && rng() % 2) (void)w.observeParity(0, s - 3, payload(s, 32));
    if (s >= 32) next = s - 31;
    w.discardBefore(next);
    most = std::max(most, w.blocks());
  }
  EXPECT_LE(most, 10u);
  // Hostile input that is never pruned: parity for ever new blocks far ahead
  // and frames all over the sequence space still stay within the cap.
  for (int i = 0; i < 10'000; i++) {
    (void)w.observeParity(0, rng(), payload(i, 16));
    (void)w.observeData(0, rng(), 0, payload(i, 16));
    ASSERT_LE(w.blocks(), recoveryWindow::kMaxBlocks);
  }
}

}  // namespace
}  // namespace velmora::stream
