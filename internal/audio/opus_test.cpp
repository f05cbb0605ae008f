#include "internal/audio/opus.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::audio {
namespace {

std::vector<uint8_t> toneFrame(size_t frameIndex) {
  std::vector<uint8_t> f(kFrameBytes);
  for (size_t i = 0; i < kFramePairs; i++) {
    const double t = static_cast<double>(frameIndex * kFramePairs + i) / kRate;
    const int16_t v = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * t)));
    const uint16_t u = static_cast<uint16_t>(v);
    f[4 * i] = f[4 * i + 2] = static_cast<uint8_t>(u & 0xFF);
    f[4 * i + 1] = f[4 * i + 3] = static_cast<uint8_t>(u >> 8);
  }
  return f;
}

int16_t at(std::span<const uint8_t> f, size_t i) {
  return static_cast<int16_t>(f[2 * i] | (f[2 * i + 1] << 8));
}

class Opus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OpusAvailable()) GTEST_SKIP() << "libopus is not installed";
  }
};

TEST_F(Opus, OneSecondOfA440HzToneSurvives) {
  auto enc = NewOpusEncoder();
  ASSERT_TRUE(enc) << enc.error().Text();
  auto dec = NewOpusDecoder();
  ASSERT_TRUE(dec) << dec.error().Text();
  size_t bytes = 0;
  double signal = 0, noise = 0;
  std::vector<int16_t> out;
  for (size_t f = 0; f < 50; f++) {
    auto pkt = (*enc)->Encode(toneFrame(f));
    ASSERT_TRUE(pkt) << pkt.error().Text();
    ASSERT_GT(pkt->size(), 0u);
    ASSERT_LE(pkt->size(), 1500u);
    bytes += pkt->size();
    std::vector<uint8_t> copy(pkt->begin(), pkt->end());
    auto pcm = (*dec)->Decode(copy);
    ASSERT_TRUE(pcm) << pcm.error().Text();
    ASSERT_EQ(pcm->size(), kFrameBytes);
    for (size_t i = 0; i < kFrameSamples; i++)
      out.push_back(at(*pcm, i));
  }
  // About 128 kbit/s: 320 bytes a packet on average.
  EXPECT_GT(bytes / 50, 150u);
  EXPECT_LT(bytes / 50, 600u);
  // The codec delays the signal a little; find the lag, then compare.
  auto ref = [](size_t pair) {
    return 12000 * std::sin(2 * M_PI * 440 * static_cast<double>(pair) / kRate);
  };
  size_t bestLag = 0;
  double best = 1e300;
  for (size_t lag = 0; lag < 960; lag++) {
    double e = 0;
    for (size_t p = 9600; p < 14400; p++)
      e += std::pow(out[2 * p] - ref(p - lag), 2);
    if (e < best) {
      best = e;
      bestLag = lag;
    }
  }
  for (size_t p = 9600; p < 48000; p++) {
    signal += std::pow(ref(p - bestLag), 2);
    noise += std::pow(out[2 * p] - ref(p - bestLag), 2);
    ASSERT_EQ(out[2 * p], out[2 * p + 1]);
  }
  EXPECT_GT(10 * std::log10(signal / noise), 20.0) << "lag " << bestLag;
  EXPECT_TRUE((*enc)->Close());
  EXPECT_TRUE((*enc)->Close());
  EXPECT_TRUE((*dec)->Close());
  EXPECT_TRUE((*dec)->Close());
}

TEST_F(Opus, DocumentedFailures) {
  auto enc = NewOpusEncoder();
  auto dec = NewOpusDecoder();
  ASSERT_TRUE(enc && dec);
  std::vector<uint8_t> shortFrame(3000);
  EXPECT_EQ((*enc)->Encode(shortFrame).error().Text(),
            "audio: cannot open media: opus encode short frame 3000");
  EXPECT_EQ((*dec)->Decode({}).error().Text(),
            "audio: cannot open media: opus decode empty packet");

  // A 10 ms packet made by hand: TOC byte for CELT fullband 10 ms stereo,
  // one frame, then a frame that decodes as silence.
  std::vector<uint8_t> tenMs = {0xF4, 0xFF, 0xFE};
  auto d = (*dec)->Decode(tenMs);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "audio: cannot open media: opus_decode returned 480 samples");

  std::vector<uint8_t> broken = {0xFF};  // code 3 without the frame count byte
  auto b = (*dec)->Decode(broken);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Text().starts_with("audio: cannot open media: opus_decode status -"))
      << b.error().Text();

  // After Close the objects refuse work instead of touching freed state.
  ASSERT_TRUE((*enc)->Close());
  EXPECT_FALSE((*enc)->Encode(std::vector<uint8_t>(kFrameBytes)));
}

// The loader itself, given a library that is not there or one without the
// codec's entry points, reports it unavailable; on this machine the real
// names load.
TEST(OpusLoading, MissingLibraryIsUnavailable) {
  for (const char* name : {"libopus-not-here.so.9", "libc.so.6"}) {
    auto fns = loadOpus({name});
    ASSERT_FALSE(fns) << name;
    EXPECT_TRUE(fns.error().Is(dl::ErrUnavailable)) << name << ": " << fns.error().Text();
  }
  auto real = loadOpus();
  ASSERT_EQ(real.has_value(), OpusAvailable());
  if (!real) GTEST_SKIP() << "libopus is not installed";
  EXPECT_NE(real->encode, nullptr);
  EXPECT_NE(real->decoder_destroy, nullptr);
}

}  // namespace
}  // namespace velmora::audio
