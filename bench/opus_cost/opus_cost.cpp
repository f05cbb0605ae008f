// Cost of Opus per canonical frame (20 ms of 48 kHz stereo), against the cost
// of copying that frame once, measured in the same run.
//   opus.encode <us per frame> us
//   opus.decode <us per frame> us
//   opus.encode.vs_memcpy <encode / memcpy> ratio
//   opus.decode.vs_memcpy <decode / memcpy> ratio
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/audio/opus.h"

using namespace velmora::audio;
using Clock = std::chrono::steady_clock;

namespace {

double usSince(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  if (!OpusAvailable()) {
    std::fprintf(stderr, "opus_cost: libopus is not installed\n");
    return 1;
  }
  // Ten seconds of music-like material: two tones and a little noise.
  const int frames = 500;
  std::vector<std::vector<uint8_t>> pcm(frames, std::vector<uint8_t>(kFrameBytes));
  uint32_t lcg = 1;
  for (int f = 0; f < frames; f++) {
    for (size_t i = 0; i < kFramePairs; i++) {
      const double t = static_cast<double>(f * kFramePairs + i) / kRate;
      lcg = lcg * 1664525u + 1013904223u;
      const double n = static_cast<int32_t>(lcg) / 2147483648.0;
      const int16_t l = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) + 800 * n);
      const int16_t r = static_cast<int16_t>(7000 * std::sin(2 * M_PI * 659.3 * t) + 800 * n);
      std::memcpy(&pcm[f][4 * i], &l, 2);
      std::memcpy(&pcm[f][4 * i + 2], &r, 2);
    }
  }
  auto enc = NewOpusEncoder();
  auto dec = NewOpusDecoder();
  if (!enc || !dec) {
    std::fprintf(stderr, "opus_cost: %s\n", (!enc ? enc.error() : dec.error()).Text().c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < frames; f++) {
    auto p = (*enc)->Encode(pcm[f]);
    packets.emplace_back(p->begin(), p->end());
  }

  const int rounds = 4;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; r++)
    for (int f = 0; f < frames; f++)
      if (!(*enc)->Encode(pcm[f])) return 1;
  const double encUs = usSince(t0, rounds * frames);

  t0 = Clock::now();
  for (int r = 0; r < rounds; r++)
    for (int f = 0; f < frames; f++)
      if (!(*dec)->Decode(packets[f])) return 1;
  const double decUs = usSince(t0, rounds * frames);

  std::vector<uint8_t> dst(kFrameBytes);
  const int copies = 200000;
  t0 = Clock::now();
  for (int i = 0; i < copies; i++) {
    std::memcpy(dst.data(), pcm[i % frames].data(), kFrameBytes);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  const double copyUs = usSince(t0, copies);

  std::printf("opus.encode %.2f us\n", encUs);
  std::printf("opus.decode %.2f us\n", decUs);
  std::printf("opus.memcpy3840 %.4f us\n", copyUs);
  std::printf("opus.encode.vs_memcpy %.0f ratio\n", encUs / copyUs);
  std::printf("opus.decode.vs_memcpy %.0f ratio\n", decUs / copyUs);
  return 0;
}
