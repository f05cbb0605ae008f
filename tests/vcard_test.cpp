// The virtual card's click timing: a click train read by the playout's
// resampler at any fractional position and rate is timed where that position
// puts it, every click, whatever its noise.
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "bench/e2e_sync/vcard.h"
#include "internal/audio/source.h"
#include "internal/sink/resampler.h"

namespace velmora {
namespace {

constexpr int kFrames = 25 * 41;  // 40 clicks at 2 Hz, and one frame past the last

std::vector<std::vector<uint8_t>> clickTrain() {
  std::stop_source stop;
  auto src = audio::Open(stop.get_token(), "calib:click?hz=2&level=0.5", ".");
  EXPECT_TRUE(src.has_value());
  std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(sink::kFrameBytes));
  for (auto& f : frames)
    EXPECT_TRUE(src && (*src)->ReadFrame(f));
  return frames;
}

// Each click's centre, in samples of the output, for the input read from
// `shift` samples on at `ratio`.
std::vector<double> timeClicks(const std::vector<std::vector<uint8_t>>& in, double shift,
                               double ratio) {
  sink::resampler rs;
  rs.shift(shift);
  e2e::ClickTimer timer;
  std::vector<double> out;
  size_t fed = 0;
  int64_t index = 0;
  while (fed < in.size()) {
    while (rs.inputAvail() <= 970 && fed < in.size())
      rs.feed(in[fed++]);
    const auto frame = rs.process(ratio);
    // As the card takes a frame: at once where it is quiet, else sample by
    // sample.
    std::array<int16_t, sink::kFrameSamples> left;
    for (size_t j = 0; j < left.size(); j++)
      left[j] = static_cast<int16_t>(frame[4 * j] | (frame[4 * j + 1] << 8));
    if (timer.addQuiet(left)) {
      index += sink::kFrameSamples;
      continue;
    }
    for (int16_t l : left) {
      if (auto at = timer.add(index++, l)) out.push_back(*at);
    }
  }
  return out;
}

TEST(ClickTimer, FollowsTheReadPositionOfEveryClick) {
  const auto in = clickTrain();
  // At ratio 1 from the start the output is the input sample for sample:
  // each click within its 2 ms from its first sample on, where its noise
  // puts the centre.
  const auto exact = timeClicks(in, 0, 1);
  ASSERT_GE(exact.size(), 40u);
  for (size_t k = 0; k < exact.size(); k++) {
    EXPECT_GT(exact[k], 24000.0 * static_cast<double>(k)) << "click " << k;
    EXPECT_LT(exact[k], 24000.0 * static_cast<double>(k) + 96) << "click " << k;
  }

  // Input position x is output sample (x - shift) / ratio. The rates walk
  // the read position through every fraction of a sample over the clicks.
  struct Case {
    double shift, ratio;
  };
  for (const Case c : {Case{0.5, 1}, Case{0.25, 1}, Case{-0.3, 1}, Case{0, 1 + 100e-6},
                       Case{0.5, 1 - 100e-6}, Case{0, 1 + 300e-6}}) {
    const auto got = timeClicks(in, c.shift, c.ratio);
    ASSERT_EQ(got.size(), exact.size()) << c.shift << " " << c.ratio;
    // The first click starts with the stream, where the resampler's
    // priming makes up the samples before it.
    for (size_t k = 1; k < got.size(); k++) {
      EXPECT_NEAR(got[k], (exact[k] - c.shift) / c.ratio, 0.05)
          << "click " << k << " shift " << c.shift << " ratio " << c.ratio;
    }
  }
}

TEST(ClickTimer, MeasuresNoClickAcrossAGap) {
  e2e::ClickTimer timer;
  int64_t index = 0;
  auto quiet = [&](int n) {
    for (int i = 0; i < n; i++)
      EXPECT_FALSE(timer.add(index++, 0));
  };
  quiet(1000);
  // A click cut short by a gap is not timed; the next one is, at its centre.
  for (int i = 0; i < 50; i++)
    EXPECT_FALSE(timer.add(index++, 20000));
  timer.forget();
  quiet(1000);
  const int64_t onset = index;
  std::optional<double> at;
  for (int i = 0; i < 1000 && !at; i++)
    at = timer.add(index++, i < 10 ? 20000 : 0);
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, static_cast<double>(onset) + 4.5, 0.01);
}

}  // namespace
}  // namespace velmora
