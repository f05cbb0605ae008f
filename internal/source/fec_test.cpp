/*
 * Checks the sender's parity block against the receiver's recovery window: a full block's parity
 * rebuilds any single missing frame, a partial block flushes the XOR of what it holds, and an
 * overlong frame is cut to one PCM frame.
 */
#include "internal/source/fec.h"

#include <gtest/gtest.h>

#include "internal/stream/wire.h"

namespace velmora::source {
namespace {

// Distinct bytes per sequence and position, so that a wrongly rebuilt frame shows.
std::vector<uint8_t> frame(uint64_t seq, size_t len) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<uint8_t>(seq * 17 + i * 3 + 5);
  return p;
}

TEST(FecBlock, FullBlockParityRebuildsAnyOneFrameAtTheReceiver) {
  const size_t lens[4] = {100, 120, 80, 90};  // Opus packets vary
  fecBlock b;
  b.reset(9);
  std::vector<uint8_t> out;
  for (uint64_t s = 8; s < 12; s++) {
    // There is no parity message until the fourth frame is folded.
    EXPECT_TRUE(b.parityPacket(out).empty());
    b.fold(s, 9, frame(s, lens[s - 8]));
  }
  ASSERT_TRUE(b.ready());
  auto msg = b.parityPacket(out);
  auto f = stream::DecodeFrame(msg).value();
  EXPECT_EQ(f.H.Type, stream::TypeParity);
  EXPECT_EQ(f.H.Gen, 9u);
  EXPECT_EQ(f.H.Seq, 8u);
  EXPECT_EQ(f.H.PTS, 0);
  // The payload is as long as the longest frame folded, 120 bytes.
  ASSERT_EQ(f.Payload.size(), 120u);
  EXPECT_TRUE(b.flushPartial(out).empty());  // a full block is not partial

  // Each of the four frames is lost in turn; the other three and the parity must give it back,
  // padded with zeros to 120 bytes.
  for (uint64_t lost = 8; lost < 12; lost++) {
    stream::recoveryWindow w(9);
    for (uint64_t s = 8; s < 12; s++)
      if (s != lost) {
        EXPECT_FALSE(w.observeData(9, s, 0, frame(s, lens[s - 8])));
      }
    auto r = w.observeParity(9, 8, f.Payload);
    ASSERT_TRUE(r);
    auto want = frame(lost, lens[lost - 8]);
    want.resize(120, 0);
    EXPECT_EQ(r->payload, want);
  }
  b.resetCounters();
  EXPECT_EQ(b.count(), 0);
  EXPECT_TRUE(b.flushPartial(out).empty());
}

TEST(FecBlock, PartialBlockFlushesOverTheFramesItHas) {
  fecBlock b;
  b.reset(2);
  std::vector<uint8_t> out;
  b.fold(20, 2, frame(20, stream::kPCMFrameLen));
  b.fold(21, 2, frame(21, stream::kPCMFrameLen));
  auto f = stream::DecodeFrame(b.flushPartial(out)).value();
  // The header names the block's first frame, 20.
  EXPECT_EQ(f.H.Seq, 20u);
  std::vector<uint8_t> want = frame(20, stream::kPCMFrameLen);
  stream::XORInto(want, frame(21, stream::kPCMFrameLen));
  EXPECT_EQ(std::vector<uint8_t>(f.Payload.begin(), f.Payload.end()), want);
}

TEST(FecBlock, OverlongFrameTakesPartOnlyUpToAPCMFrame) {
  fecBlock b;
  b.reset(0);
  std::vector<uint8_t> out;
  b.fold(0, 0, frame(0, 5000));
  auto f = stream::DecodeFrame(b.flushPartial(out)).value();
  EXPECT_EQ(f.Payload.size(), stream::kPCMFrameLen);
}

}  // namespace
}  // namespace velmora::source
