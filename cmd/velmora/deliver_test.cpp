#include "cmd/velmora/deliver.h"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/audio/opus.h"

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
