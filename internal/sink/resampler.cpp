#include "internal/sink/resampler.h"

#include <algorithm>
#include <cmath>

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

int32_t atIdx(const std::vector<int32_t>& h, int64_t i) {
  if (i < 0) i = 0;
  const auto last = static_cast<int64_t>(h.size()) - 1;
  if (i > last) i = last;
  return h[static_cast<size_t>(i)];
}

double catmullRom(double p0, double p1, double p2, double p3, double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  return 0.5 * ((3 * p1 - p0 - 3 * p2 + p3) * t3 + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 +
                (p2 - p0) * t + 2 * p1);
}

int16_t sampleAt(std::span<const uint8_t> frame, int idx) {
  return static_cast<int16_t>(frame[2 * idx] | (frame[2 * idx + 1] << 8));
}

}  // namespace

resampler::resampler() {
  for (auto& ch : in_)
    ch.reserve(2880);
}

void resampler::feed(std::span<const uint8_t> frame) {
  if (frame.size() < static_cast<size_t>(kFrameBytes)) return;
  if (!primed_) {
    if (shift_ >= 0) {
      for (int c = 0; c < 2; c++)
        in_[c].assign(3, sampleAt(frame, c));
      pos_ = 3.0 + shift_;
    } else {
      // Silence leads into the frame, and the interpolation with it.
      const double pad = std::ceil(-shift_);
      for (auto& ch : in_)
        ch.assign(3 + static_cast<size_t>(pad), 0);
      pos_ = 3.0 + pad + shift_;
    }
    consumed_ += shift_;
    shift_ = 0;
    primed_ = true;
  }
  for (int j = 0; j < kFrameSamples; j++) {
    in_[0].push_back(sampleAt(frame, 2 * j));
    in_[1].push_back(sampleAt(frame, 2 * j + 1));
  }
}

std::span<const uint8_t> resampler::process(double r) {
  const auto& left = in_[0];
  const auto& right = in_[1];
  const auto last = static_cast<int64_t>(left.size()) - 1;
  auto put = [&](int j, int c, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    out_[static_cast<size_t>(4 * j + 2 * c)] = static_cast<uint8_t>(u & 0xFF);
    out_[static_cast<size_t>(4 * j + 2 * c + 1)] = static_cast<uint8_t>(u >> 8);
  };
  for (int j = 0; j < kFrameSamples; j++) {
    if (left.empty()) {
      put(j, 0, 0);
      put(j, 1, 0);
      continue;
    }
    // The read position is worked out once for both channels, and the four
    // taps are clamped to the history only near its ends.
    const double x = pos_ + j * r;
    const int64_t i = floorInt(x);
    const double t = x - static_cast<double>(i);
    for (int c = 0; c < 2; c++) {
      const auto& h = c == 0 ? left : right;
      int32_t p0, p1, p2, p3;
      if (i >= 1 && i + 2 <= last) {
        const int32_t* p = h.data() + i - 1;
        p0 = p[0];
        p1 = p[1];
        p2 = p[2];
        p3 = p[3];
      } else {
        p0 = atIdx(h, i - 1);
        p1 = atIdx(h, i);
        p2 = atIdx(h, i + 1);
        p3 = atIdx(h, i + 2);
      }
      put(j, c, clampInt16(catmullRom(p0, p1, p2, p3, t)));
    }
  }
  const double step = kFrameSamples * r;
  consumed_ += step;
  pos_ += step;
  if (step > kFrameSamples) dropped_ += step - kFrameSamples;
  if (step < kFrameSamples) injected_ += kFrameSamples - step;

  const auto whole = static_cast<int64_t>(std::floor(pos_));
  if (whole >= 4) {
    auto n = static_cast<size_t>(whole - 3);
    n = std::min(n, in_[0].size());
    for (auto& ch : in_)
      ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(n));
    pos_ -= static_cast<double>(n);
  }
  return out_;
}

void resampler::reset() {
  for (auto& ch : in_)
    ch.clear();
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
    const auto at = std::min(static_cast<size_t>(std::floor(pos_)), in_[0].size());
    for (auto& ch : in_)
      ch.insert(ch.begin() + static_cast<std::ptrdiff_t>(at), static_cast<size_t>(n), 0);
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
  return static_cast<double>(in_[0].size()) - pos_;
}

}  // namespace velmora::sink
