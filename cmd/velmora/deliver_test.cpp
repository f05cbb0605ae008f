#include "cmd/velmora/deliver.h"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/audio/opus.h"
#include "internal/stream/recvwindow.h"

namespace velmora::cmd {
namespace {

// Records what reaches the playout; optionally reports its armed state.
class FakePlayout : public contracts::Sink, public contracts::ArmedGenReporter {
 public:
  struct Pushed {
    uint32_t gen;
    uint64_t seq;
    size_t bytes;
  };
  void Push(uint32_t gen, uint64_t seq, int64_t, std::span<const uint8_t> pcm) override {
    pushed.push_back({gen, seq, pcm.size()});
  }
  void Reset(uint32_t gen) override {
    resets.push_back(gen);
    resetAt.push_back(pushed.size());
    armedGen = gen;
    armed = true;
  }
  void Disarm() override { armed = false; }
  void SetGain(double) override {}
  void SetDelayOffset(int64_t) override {}
  contracts::SinkStats Stats() override { return {}; }
  errs::Status Close() override { return {}; }
  std::pair<uint32_t, bool> ArmedGen() override { return {armedGen, armed}; }

  std::vector<Pushed> pushed;
  std::vector<uint32_t> resets;
  std::vector<size_t> resetAt;  // how many frames had been pushed at each reset
  uint32_t armedGen = 0;
  bool armed = false;
};

stream::Header frame(uint32_t gen, uint64_t seq) {
  stream::Header h;
  h.Type = stream::TypeFrame;
  h.Gen = gen;
  h.Seq = seq;
  return h;
}

struct LogCapture {
  std::string text;
  logging::Logger logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view s) { text += s; });
  }
};

TEST(Deliver, ResetsOnNewGenerationOrWhenDisarmed) {
  FakePlayout p;
  LogCapture lc;
  auto deliver = newDeliver(p, nullptr, lc.logger());
  std::vector<uint8_t> pcm(3840);
  deliver(frame(7, 0), pcm);
  deliver(frame(8, 0), pcm);
  for (uint64_t s = 1; s < 10; s++)
    deliver(frame(8, s), pcm);
  EXPECT_EQ(p.resets, (std::vector<uint32_t>{7, 8}));
  p.Disarm();  // a session ended under the stream client's feet
  deliver(frame(8, 10), pcm);
  EXPECT_EQ(p.resets, (std::vector<uint32_t>{7, 8, 8}));
  EXPECT_EQ(p.pushed.size(), 12u);
}

// A stray datagram that came first in a generation started the receive
// window far from the real stream, which it then went back to: the playout
// anchored on the stray is anchored anew at the real stream's first frame.
// A transport switch that resends a few frames does not re-anchor.
TEST(Deliver, AStrayFirstFrameDoesNotKeepTheAnchor) {
  FakePlayout p;
  LogCapture lc;
  auto deliver = newDeliver(p, nullptr, lc.logger());
  const std::vector<uint8_t> pcm(3840);
  stream::reorderBuffer window(3);
  auto admit = [&](uint64_t seq) {
    window.admit(3, seq, 0, pcm,
                 [&](const stream::frameRec& f) { deliver(frame(3, f.seq), f.payload); });
  };
  const uint64_t stray = uint64_t{1} << 40;
  for (uint64_t seq : {stray, uint64_t{5}, uint64_t{6}, uint64_t{7}, uint64_t{8}})
    admit(seq);
  ASSERT_EQ(p.pushed.size(), 3u);
  EXPECT_EQ(p.pushed[1].seq, 7u);
  EXPECT_EQ(p.resets, (std::vector<uint32_t>{3, 3}));
  EXPECT_EQ(p.resetAt, (std::vector<size_t>{0, 1})) << "anchored anew before frame 7";

  for (uint64_t seq = 9; seq < 20; seq++)
    deliver(frame(3, seq), pcm);
  deliver(frame(3, 16), pcm);
  EXPECT_EQ(p.resets.size(), 2u);

  // Sequences at the top of their range are frames like any others.
  for (uint64_t seq = UINT64_MAX - 5; seq != 0; seq++)
    deliver(frame(3, seq), pcm);
  EXPECT_EQ(p.resets.size(), 2u);
}

TEST(Deliver, PCMAlwaysPassesOpusObeysTheDisableSet) {
  FakePlayout p;
  LogCapture lc;
  disableState disabled;
  EXPECT_FALSE(disabled.has("opus"));
  disabled.set({"opus"});
  EXPECT_TRUE(disabled.has("opus"));
  auto deliver = newDeliver(p, &disabled, lc.logger());
  deliver(frame(1, 0), std::vector<uint8_t>(3840));
  deliver(frame(1, 1), std::vector<uint8_t>(200));
  ASSERT_EQ(p.pushed.size(), 1u);
  EXPECT_EQ(p.pushed[0].bytes, 3840u);
  EXPECT_NE(lc.text.find("opus disabled on this node, dropping frame"), std::string::npos);
}

TEST(Deliver, DecodesOpusFrames) {
  if (!audio::OpusAvailable()) GTEST_SKIP() << "libopus is not installed";
  auto enc = audio::NewOpusEncoder();
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  std::vector<uint8_t> tone(3840);
  for (int j = 0; j < 960; j++) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * j / 48000.0));
    for (int c = 0; c < 2; c++) {
      tone[4 * j + 2 * c] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
      tone[4 * j + 2 * c + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
  }
  auto packet = (*enc)->Encode(tone);
  ASSERT_TRUE(packet.has_value());
  std::vector<uint8_t> copy(packet->begin(), packet->end());
  ASSERT_NE(copy.size(), 3840u);

  FakePlayout p;
  LogCapture lc;
  auto deliver = newDeliver(p, nullptr, lc.logger());
  deliver(frame(1, 0), copy);
  deliver(frame(1, 1), std::vector<uint8_t>{0xff, 0xff, 0xff});  // not a valid packet
  ASSERT_EQ(p.pushed.size(), 1u);
  EXPECT_EQ(p.pushed[0].bytes, 3840u);
  EXPECT_NE(lc.text.find("msg=\"opus decoder created\" comp=deliver rate=48000 channels=2"),
            std::string::npos)
      << lc.text;
  EXPECT_NE(lc.text.find("opus decode failed, dropping frame"), std::string::npos);
}

}  // namespace
}  // namespace velmora::cmd
