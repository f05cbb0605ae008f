// The playout's resampler: reads canonical frames at a rate ratio near 1 with
// four-point Catmull-Rom interpolation, producing one canonical frame per
// call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velmora::sink {

inline constexpr int kFrameSamples = 960;  // per channel
inline constexpr int kFrameBytes = 3840;

class resampler {
 public:
  resampler();

  // Appends one 3840-byte frame; the first after a reset primes the history
  // with three copies of each channel's first sample.
  void feed(std::span<const uint8_t> frame);
  // The next output frame, reading the input at ratio r (r > 1 consumes more
  // than 960 input samples). The returned bytes are reused by the next call.
  std::span<const uint8_t> process(double r);
  void reset();
  // Where the first frame fed after a reset starts: a positive count of
  // samples skips that much of it, a negative one plays that much silence
  // before it. The consumed count moves along, so that it keeps counting
  // the first frame's samples. Ignored once primed.
  void shift(double samples);
  // Moves the read position of a primed resampler: a positive count skips
  // that much input, a negative one plays that much silence first. The
  // consumed count moves along as with shift.
  // At most half a second either way.
  void jump(double samples);
  static constexpr double kMaxJumpSamples = 24000;

  // Input samples available beyond the read position (0 before priming).
  double inputAvail() const;
  double consumedSamples() const { return consumed_; }
  // Cumulative samples inserted (r < 1) and removed (r > 1); survive reset.
  std::pair<double, double> sampleStats() const { return {injected_, dropped_}; }

 private:
  std::vector<int32_t> in_;  // the input history, left and right interleaved
  double pos_ = 0;
  bool primed_ = false;
  double shift_ = 0;  // applied at the next priming
  std::array<uint8_t, kFrameBytes> out_{};
  double consumed_ = 0;
  double injected_ = 0;
  double dropped_ = 0;
};

// Rounds half away from zero and clamps to the 16-bit range.
int16_t clampInt16(double v);

}  // namespace velmora::sink
