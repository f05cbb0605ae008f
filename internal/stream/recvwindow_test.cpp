#include "internal/stream/recvwindow.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::stream {
namespace {

struct outcome {
  std::vector<uint64_t> released;
  uint64_t lost = 0;
  uint64_t duplicates = 0;
  uint64_t stale = 0;
  uint64_t far = 0;
};

// Admits frames (gen, seq) in order and collects what comes out.
outcome run(reorderBuffer& b, const std::vector<std::pair<uint32_t, uint64_t>>& frames) {
  outcome o;
  for (auto [gen, seq] : frames) {
    const uint8_t byte = static_cast<uint8_t>(seq);
    auto r = b.admit(gen, seq, static_cast<int64_t>(seq % 1'000'000) * 1000, std::span(&byte, 1),
                     [&](const frameRec& f) {
                       EXPECT_EQ(f.pts, static_cast<int64_t>(f.seq % 1'000'000) * 1000);
                       EXPECT_EQ(f.payload, std::vector<uint8_t>{static_cast<uint8_t>(f.seq)});
                       o.released.push_back(f.seq);
                     });
    o.lost += r.lost;
    o.duplicates += r.duplicate;
    o.stale += r.stale;
    o.far += r.far;
  }
  return o;
}

std::vector<uint64_t> seqs(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t s = from; s <= to; s++)
    v.push_back(s);
  return v;
}

TEST(ReorderBuffer, PutsFramesBackInOrderAndCountsDuplicates) {
  reorderBuffer b(0);
  auto o = run(b, {{0, 10}, {0, 12}, {0, 11}, {0, 11}, {0, 9}});
  EXPECT_EQ(o.released, (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(o.lost, 0u);
  EXPECT_EQ(o.duplicates, 2u);  // the second 11, and 9 from before the start
  EXPECT_EQ(b.pending(), 0u);
}

TEST(ReorderBuffer, SkipsAGapOnceFramesThirtyTwoBeyondItArrive) {
  reorderBuffer b(0);
  std::vector<std::pair<uint32_t, uint64_t>> in = {{0, 9}};
  for (uint64_t s = 11; s <= 41; s++)
    in.push_back({0, s});
  auto o = run(b, in);
  EXPECT_EQ(o.released, std::vector<uint64_t>{9});
  EXPECT_EQ(b.pending(), 31u);
  o = run(b, {{0, 42}});
  EXPECT_EQ(o.lost, 1u);
  EXPECT_EQ(o.released, seqs(11, 42));
  EXPECT_EQ(b.next(), 43u);
}

TEST(ReorderBuffer, SkippingAGapReleasesTheFramesItPasses) {
  // 100 is missing, 101..130 wait, 131 and 132 are lost: 133 gives up 100
  // and must deliver 101, not throw it away.
  reorderBuffer b(0);
  std::vector<std::pair<uint32_t, uint64_t>> in = {{0, 99}};
  for (uint64_t s = 101; s <= 130; s++)
    in.push_back({0, s});
  in.push_back({0, 133});
  auto o = run(b, in);
  std::vector<uint64_t> want = {99};
  for (uint64_t s = 101; s <= 130; s++)
    want.push_back(s);
  EXPECT_EQ(o.released, want);
  EXPECT_EQ(o.lost, 1u);
  EXPECT_EQ(b.next(), 131u);
  o = run(b, {{0, 163}});
  EXPECT_EQ(o.lost, 1u);  // 131 given up; 132 still awaited
  EXPECT_EQ(b.next(), 132u);
}

TEST(ReorderBuffer, FarJumpSkipsInOneStepAndReleasesWhatItPasses) {
  reorderBuffer b(0);
  run(b, {{0, 0}, {0, 2}, {0, 3}});  // 1 is missing, 2 and 3 wait
  // A sequence number near the top of the range must not loop over the gap.
  // It moves the window once three in a row confirm it.
  const uint64_t far = (uint64_t{1} << 62);
  auto o = run(b, {{0, far - 2}, {0, far - 1}});
  EXPECT_EQ(o.far, 2u);
  EXPECT_EQ(b.next(), 1u);
  o = run(b, {{0, far}});
  EXPECT_EQ(o.released, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(b.next(), far - 31);
  // Lost are 1 and 4 to 32, the numbers awaited within a window of the
  // front; the rest of the jump is a resynchronisation, and counting it
  // would let one sender wrap the counter.
  EXPECT_EQ(o.lost, 30u);
  EXPECT_EQ(b.pending(), 1u);
  o = run(b, {{0, 2}});
  EXPECT_EQ(o.far, 1u) << "far behind the window now";
}

// One stray datagram far ahead of (or, as the first of a generation, far
// before) the real stream does not wedge it: it is dropped and counted, and
// every real frame after it is delivered. Real frames in between end a run
// of strays, so strays spread out never confirm one.
TEST(ReorderBuffer, AStrayFarFrameDoesNotWedgeTheStream) {
  const uint64_t huge = uint64_t{1} << 40;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> in;
    std::vector<uint64_t> released;
    uint64_t far;
  } cases[] = {
      {"far ahead", {{0, 10}, {0, huge}, {0, 11}, {0, 12}}, {10, 11, 12}, 1},
      {"four windows beyond the next", {{0, 10}, {0, 11 + 128}, {0, 11}}, {10, 11}, 1},
      {"a hundred beyond the next", {{0, 10}, {0, 111}, {0, 11}, {0, 12}}, {10, 11, 12}, 1},
      {"just beyond the window", {{0, 10}, {0, 11 + 33}, {0, 11}, {0, 12}}, {10, 11, 12}, 1},
      {"strays between real frames",
       {{0, 10}, {0, huge}, {0, 11}, {0, huge + 1}, {0, 12}, {0, huge + 2}, {0, 13}},
       {10, 11, 12, 13},
       3},
      {"stray first, then the real stream from far below",
       {{0, huge}, {0, 5}, {0, 6}, {0, 7}, {0, 8}},
       {huge, 7, 8},
       2},
  };
  for (const auto& c : cases) {
    reorderBuffer b(0);
    auto o = run(b, c.in);
    EXPECT_EQ(o.released, c.released) << c.name;
    EXPECT_EQ(o.far, c.far) << c.name;
    EXPECT_EQ(o.duplicates, 0u) << c.name;
  }
}

TEST(ReorderBuffer, NewerGenerationRestartsAtItsFirstFrameOlderIsStale) {
  reorderBuffer b(4);
  run(b, {{4, 100}, {4, 102}});
  auto o = run(b, {{5, 7}, {5, 8}, {4, 101}});
  EXPECT_EQ(b.gen(), 5u);
  EXPECT_EQ(o.released, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(o.stale, 1u);
  EXPECT_EQ(o.lost, 0u);
}

// One stray datagram of a newer generation (the master's address, any
// number) is adopted like the start of a new session, but the generation it
// left takes the window back once a run of its frames shows that it goes on.
// A real new session is confirmed by its own frames and keeps the window.
TEST(ReorderBuffer, AStrayNewerGenerationDoesNotWedgeTheStream) {
  constexpr uint32_t kStray = 0xFFFFFFFF;
  struct Case {
    const char* name;
    uint32_t gen;  // the buffer's generation at the start
    std::vector<std::pair<uint32_t, uint64_t>> in;
    std::vector<uint64_t> released;
    uint64_t stale;
    uint32_t genAfter;
  } cases[] = {
      {"while playing",
       1,
       {{1, 10}, {1, 11}, {kStray, 5}, {1, 12}, {1, 13}, {1, 14}, {1, 15}},
       {10, 11, 5, 14, 15},
       2,
       1},
      {"before the first frame", 0, {{7, 100}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}, {100, 2, 3}, 2, 1},
      {"a real new session, with late frames of the old one",
       1,
       {{1, 10},
        {1, 11},
        {2, 0},
        {1, 12},
        {1, 13},
        {2, 1},
        {1, 14},
        {2, 2},
        {2, 3},
        {1, 15},
        {1, 16},
        {1, 17}},
       {10, 11, 0, 1, 2, 3},
       6,
       2},
  };
  for (const auto& c : cases) {
    reorderBuffer b(c.gen);
    auto o = run(b, c.in);
    EXPECT_EQ(o.released, c.released) << c.name;
    EXPECT_EQ(o.stale, c.stale) << c.name;
    EXPECT_EQ(b.gen(), c.genAfter) << c.name;
  }
}

}  // namespace
}  // namespace velmora::stream

namespace velmora::stream {
namespace {

// Two frames lost in a row: they are waited for only while they could still
// play; once the first is past its moment both are given up as soon as the
// second is, and what was held behind them comes out at once.
TEST(ReorderBufferTest, GivesUpAMissingFrameOnceItCanNoLongerPlay) {
  reorderBuffer b(1);
  uint64_t playable = 0;  // frames below this can no longer play
  auto expired = [&](uint32_t gen, uint64_t seq) { return gen == 1 && seq < playable; };
  std::vector<uint64_t> released;
  uint64_t lost = 0;
  auto admit = [&](uint64_t seq) {
    const uint8_t byte = 0;
    lost += b.admit(
                 1, seq, 0, std::span(&byte, 1),
                 [&](const frameRec& f) { released.push_back(f.seq); }, expired)
                .lost;
  };
  admit(10);
  for (uint64_t s = 13; s <= 20; s++)
    admit(s);  // 11 and 12 are missing
  EXPECT_EQ(released, std::vector<uint64_t>{10});
  playable = 12;  // 11's moment has passed, 12's not yet
  admit(21);
  EXPECT_EQ(released, std::vector<uint64_t>{10});
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(b.next(), 12u);
  playable = 13;
  admit(22);
  EXPECT_EQ(released.size(), 1u + 10u);  // 13 to 22
  EXPECT_EQ(released.back(), 22u);
  EXPECT_EQ(lost, 2u);
  // Nothing pending: a number behind the next one is not skipped ahead of
  // its frame, and no other generation's numbers are asked about.
  playable = 1000;
  admit(23);
  EXPECT_EQ(released.back(), 23u);
  EXPECT_EQ(lost, 2u);
}

// A jump beyond the window that the pending frames do not lead up to is
// taken at once when the frame at the front can no longer play (a burst of
// loss that outlasted the buffer), and waits for confirmation otherwise.
TEST(ReorderBufferTest, AJumpBeyondTheWindowMovesItOnceTheFrontHasExpired) {
  reorderBuffer b(1);
  uint64_t playable = 0;
  auto expired = [&](uint32_t gen, uint64_t seq) { return gen == 1 && seq < playable; };
  const uint8_t byte = 0;
  auto admit = [&](uint64_t seq) {
    return b.admit(
        1, seq, 0, std::span(&byte, 1), [](const frameRec&) {}, expired);
  };
  admit(10);
  EXPECT_TRUE(admit(60).far) << "11 can still play";
  EXPECT_EQ(b.next(), 11u);
  playable = 12;
  auto r = admit(61);
  EXPECT_FALSE(r.far);
  EXPECT_EQ(b.next(), 30u);
  EXPECT_EQ(r.lost, 19u);  // 11 to 29
}

}  // namespace
}  // namespace velmora::stream
