// The framer's linear resampler: integer-only, 32.32 fixed point.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::audio {

class resampler {
 public:
  explicit resampler(int inRate);

  // Appends the 48 kHz version of in (interleaved stereo) to out. The last
  // input frame is carried into the next call, so consecutive calls join
  // seamlessly; end flushes through to the last input frame.
  void process(std::span<const int16_t> in, bool end, std::vector<int16_t>& out);

 private:
  int inRate;
  int64_t step;     // input frames per output frame, 32.32
  int64_t pos = 0;  // read position from the first pending input frame, 32.32
  int16_t lastL = 0, lastR = 0;
  bool primed = false;  // lastL/lastR are valid and are virtual input frame 0
};

}  // namespace velmora::audio
