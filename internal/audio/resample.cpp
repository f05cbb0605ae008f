/*
 * Converts interleaved stereo at the source rate to 48 kHz by linear interpolation, carrying the
 * last input frame and the fractional read position between calls so that chunk boundaries
 * interpolate across.
 */
#include "internal/audio/resample.h"

#include <algorithm>

namespace velmora::audio {

// For 44100 Hz, step is 44100·2^32/48000, about 0.919 input frames per output frame.
resampler::resampler(int inRate) : inRate(inRate), step((int64_t{inRate} << 32) / 48000) {}

void resampler::process(std::span<const int16_t> in, bool end, std::vector<int16_t>& out) {
  if (inRate == 48000) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  const int64_t frames = static_cast<int64_t>(in.size() / 2);
  if (frames == 0 && !end) return;
  const int64_t b = frames + (primed ? 1 : 0);
  auto at = [&](int64_t v, int ch) -> int64_t {
    if (primed) {
      if (v == 0) return ch == 0 ? lastL : lastR;
      v--;
    }
    return in[static_cast<size_t>(2 * v + ch)];
  };
  int64_t i = 0;
  for (;;) {
    i = pos >> 32;
    const int64_t f = pos & 0xFFFFFFFF;
    // Without end, the last frame is held back because interpolating it needs its successor; with
    // end, it is emitted against itself.
    if ((!end && i >= b - 1) || (end && i >= b)) break;
    const int64_t next = i + 1 < b ? i + 1 : i;
    for (int ch = 0; ch < 2; ch++) {
      const int64_t c = at(i, ch);
      const int64_t d = at(next, ch);
      int64_t v = ((f * (d - c) + (int64_t{1} << 31)) >> 32) + c;
      out.push_back(static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)));
    }
    pos += step;
  }
  if (end) {
    primed = false;
    pos = 0;
    return;
  }
  // Frame k becomes virtual frame 0 of the next call, so pos drops by k whole frames.
  const int64_t k = std::max<int64_t>(0, std::min(b - 1, i));
  if (b > 0) {
    const int16_t l = static_cast<int16_t>(at(k, 0));
    const int16_t r = static_cast<int16_t>(at(k, 1));
    lastL = l;
    lastR = r;
    primed = true;
    pos -= k << 32;
  }
}

}  // namespace velmora::audio
