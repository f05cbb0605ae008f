/*
 * Changes 16-bit little-endian stereo frames in place: gainStage ramps a gain across each frame
 * and channelStage copies one channel over the other. Each stage reads its setting atomically, so
 * another thread may change it between frames.
 */
#include "internal/sink/gain.h"

#include <cstring>

#include "internal/sink/resampler.h"

namespace velmora::sink {

gainStage::gainStage(double gain) : target_(gain), current_(gain) {}

void gainStage::apply(std::span<uint8_t> frame) {
  const double target = target_.load(std::memory_order_relaxed);
  // Unity gain with no change pending skips the frame; any other steady gain is still multiplied
  // in.
  if (target == current_ && target == 1.0) return;
  const size_t pairs = frame.size() / 4;
  // Pair i gets current_ + i*step: going from 1.0 to 0.5 gives 1.0 - i*0.5/kFrameSamples.
  const double step = (target - current_) / static_cast<double>(kFrameSamples);
  for (size_t i = 0; i < pairs; i++) {
    const double g = current_ + static_cast<double>(i) * step;
    for (size_t k = 0; k < 2; k++) {
      uint8_t* p = &frame[4 * i + 2 * k];
      const auto s = static_cast<int16_t>(p[0] | (p[1] << 8));
      const auto u = static_cast<uint16_t>(clampInt16(s * g));
      p[0] = static_cast<uint8_t>(u & 0xFF);
      p[1] = static_cast<uint8_t>(u >> 8);
    }
  }
  current_ = target;
}

int32_t channelStage::parseChannel(std::string_view text) {
  if (text == "L") return 1;
  if (text == "R") return 2;
  // Anything else, empty text included, means stereo.
  return 0;
}

std::string channelStage::current() const {
  switch (mode_.load(std::memory_order_relaxed)) {
    case 1: return "L";
    case 2: return "R";
    default: return "stereo";
  }
}

void channelStage::apply(std::span<uint8_t> frame) const {
  const int32_t mode = mode_.load(std::memory_order_relaxed);
  if (mode == 0) return;
  const size_t pairs = frame.size() / 4;
  for (size_t i = 0; i < pairs; i++) {
    uint8_t* p = &frame[4 * i];
    if (mode == 1) {
      // The left sample (bytes 0-1) overwrites the right one.
      std::memcpy(p + 2, p, 2);
    } else {
      std::memcpy(p, p + 2, 2);
    }
  }
}

}  // namespace velmora::sink
