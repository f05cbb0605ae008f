#include "internal/sink/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::sink {

// Rounds half away from zero, as std::round does: on the baseline x86-64
// target std::round and std::floor are library calls, made for every sample
// of every frame, while a truncation and the exact fraction it leaves are
// two instructions.
int16_t clampInt16(double v) {
  if (!(v < 32767)) return v >= 32767 ? 32767 : 0;
  if (!(v > -32768)) return -32768;
  const auto whole = static_cast<int32_t>(v);
  const double frac = v - whole;
  return static_cast<int16_t>(whole + (frac >= 0.5) - (frac <= -0.5));
}

namespace {

int64_t floorInt(double x) {
  const auto i = static_cast<int64_t>(x);
  return static_cast<double>(i) > x ? i - 1 : i;
}

// Both channels of one instant, computed together: the compiler turns the
// arithmetic on these into packed instructions on any target.
using pair = double __attribute__((vector_size(16)));
using pairInt = int32_t __attribute__((vector_size(8)));

pair pairAt(const int32_t* p) {
  pairInt v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, pair);
}

// Frame i of the interleaved history, clamped to its ends.
pair pairAt(const std::vector<int32_t>& h, int64_t i) {
  const auto last = static_cast<int64_t>(h.size() / 2) - 1;
  return pairAt(h.data() + 2 * std::clamp<int64_t>(i, 0, last));
}

// Rounds half away from zero and clamps to the 16-bit range, as clampInt16
// does for one value.
void putPair(uint8_t* out, pair v) {
  const pair lo = {-32768, -32768}, hi = {32767, 32767};
  v += v >= 0 ? pair{0.5, 0.5} : pair{-0.5, -0.5};
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  const pairInt w = __builtin_convertvector(v, pairInt);
  for (int c = 0; c < 2; c++) {
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(w[c]));
    out[2 * c] = static_cast<uint8_t>(u & 0xFF);
    out[2 * c + 1] = static_cast<uint8_t>(u >> 8);
  }
}

int16_t sampleAt(std::span<const uint8_t> frame, size_t idx) {
  return static_cast<int16_t>(frame[2 * idx] | (frame[2 * idx + 1] << 8));
}

}  // namespace

resampler::resampler() {
  in_.reserve(2 * 2880);
}

void resampler::feed(std::span<const uint8_t> frame) {
  if (frame.size() < static_cast<size_t>(kFrameBytes)) return;
  if (!primed_) {
    if (shift_ >= 0) {
      in_.clear();
      for (int k = 0; k < 3; k++) {
        in_.push_back(sampleAt(frame, 0));
        in_.push_back(sampleAt(frame, 1));
      }
      pos_ = 3.0 + shift_;
    } else {
      // Silence leads into the frame, and the interpolation with it.
      const double pad = std::ceil(-shift_);
      in_.assign(2 * (3 + static_cast<size_t>(pad)), 0);
      pos_ = 3.0 + pad + shift_;
    }
    consumed_ += shift_;
    shift_ = 0;
    primed_ = true;
  }
  const size_t at = in_.size();
  in_.resize(at + 2 * kFrameSamples);
  int32_t* d = in_.data() + at;
  for (size_t k = 0; k < 2 * kFrameSamples; k++)
    d[k] = sampleAt(frame, k);
}

std::span<const uint8_t> resampler::process(double r) {
  const auto frames = static_cast<int64_t>(in_.size() / 2);
  const int32_t* h = in_.data();
  uint8_t* out = out_.data();
  if (frames == 0) {
    out_.fill(0);
  } else {
    for (int j = 0; j < kFrameSamples; j++) {
      // The read position and the four taps' weights (Catmull-Rom) are
      // worked out once for both channels; the taps are clamped to the
      // history only near its ends.
      const double x = pos_ + j * r;
      const int64_t i = floorInt(x);
      const double t = x - static_cast<double>(i);
      const double t2 = t * t;
      const double t3 = t2 * t;
      const double w0 = 0.5 * (2 * t2 - t3 - t);
      const double w1 = 0.5 * (3 * t3 - 5 * t2 + 2);
      const double w2 = 0.5 * (4 * t2 - 3 * t3 + t);
      const double w3 = 0.5 * (t3 - t2);
      pair v;
      if (i >= 1 && i + 2 < frames) {
        const int32_t* p = h + 2 * (i - 1);
        v = w0 * pairAt(p) + w1 * pairAt(p + 2) + w2 * pairAt(p + 4) + w3 * pairAt(p + 6);
      } else {
        v = w0 * pairAt(in_, i - 1) + w1 * pairAt(in_, i) + w2 * pairAt(in_, i + 1) +
            w3 * pairAt(in_, i + 2);
      }
      putPair(out + 4 * j, v);
    }
  }
  const double step = kFrameSamples * r;
  consumed_ += step;
  pos_ += step;
  if (step > kFrameSamples) dropped_ += step - kFrameSamples;
  if (step < kFrameSamples) injected_ += kFrameSamples - step;

  const auto whole = static_cast<int64_t>(std::floor(pos_));
  if (whole >= 4) {
    const auto n = std::min(static_cast<size_t>(whole - 3), in_.size() / 2);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(2 * n));
    pos_ -= static_cast<double>(n);
  }
  return out_;
}

void resampler::reset() {
  in_.clear();
  pos_ = 0;
  consumed_ = 0;
  primed_ = false;
  shift_ = 0;
}

void resampler::jump(double samples) {
  if (!primed_ || !std::isfinite(samples)) return;
  // A step is a correction of milliseconds; one of seconds comes from a
  // clock estimate gone wild and would insert or skip that much input.
  samples = std::clamp(samples, -kMaxJumpSamples, kMaxJumpSamples);
  if (samples < 0) {
    // The silence goes in where the next sample is read, and the read
    // position lands on it so that it plays for exactly -samples.
    const double n = std::ceil(-samples);
    const auto at = std::min(static_cast<size_t>(std::floor(pos_)), in_.size() / 2);
    in_.insert(in_.begin() + static_cast<std::ptrdiff_t>(2 * at), 2 * static_cast<size_t>(n), 0);
    pos_ += n;
  }
  pos_ += samples;
  consumed_ += samples;
}

void resampler::shift(double samples) {
  if (!primed_ && std::isfinite(samples)) shift_ = samples;
}

double resampler::inputAvail() const {
  if (!primed_) return 0;
  return static_cast<double>(in_.size() / 2) - pos_;
}

}  // namespace velmora::sink
