// Helpers shared by the audio tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/audio/decode.h"
#include "internal/audio/source.h"

namespace velmora::audio::testutil {

#ifdef AUDIO_FIXTURES
// Where the build put the ffmpeg-made fixtures (scripts/make-audio-fixtures.sh).
inline std::string Fixture(const std::string& name) {
  return std::string(AUDIO_FIXTURES) + "/" + name;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ffmpeg's decoding of a fixture: s16le at the file's own rate and channels.
inline std::vector<int16_t> Reference(const std::string& name) {
  std::string raw = Slurp(Fixture(name + ".raw"));
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}
#endif

// Every sample a decoder gives until the end; the error when it fails.
inline errs::Result<std::vector<int16_t>> DecodeAll(sampleReader& d) {
  std::vector<int16_t> out;
  for (int i = 0; i < 1000000; i++) {
    auto st = d.read(out);
    if (!st) {
      if (st.error().Is(ErrEOF)) return out;
      return errs::Fail(st.error());
    }
  }
  return errs::Fail(errs::Error("decoder never ended"));
}

// The largest absolute difference over the common length.
inline int MaxDiff(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t offB = 0) {
  int m = 0;
  for (size_t i = 0; i < a.size() && i + offB < b.size(); i++)
    m = std::max(m, std::abs(int{a[i]} - int{b[i + offB]}));
  return m;
}

inline void PutLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string Chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string s = id;
  PutLE(s, static_cast<uint32_t>(body.size()), 4);
  s += body;
  if (pad && body.size() % 2 == 1) s.push_back('\0');
  return s;
}

inline std::string FmtBody(int tag, int channels, int rate, int bits) {
  std::string b;
  PutLE(b, static_cast<uint32_t>(tag), 2);
  PutLE(b, static_cast<uint32_t>(channels), 2);
  PutLE(b, static_cast<uint32_t>(rate), 4);
  PutLE(b, static_cast<uint32_t>(rate * channels * bits / 8), 4);
  PutLE(b, static_cast<uint32_t>(channels * bits / 8), 2);
  PutLE(b, static_cast<uint32_t>(bits), 2);
  return b;
}

inline std::string Riff(const std::string& chunks) {
  std::string s = "RIFF";
  PutLE(s, static_cast<uint32_t>(4 + chunks.size()), 4);
  return s + "WAVE" + chunks;
}

// A 16-bit PCM WAV of the given interleaved samples.
inline std::string Wav16(int channels, int rate, const std::vector<int16_t>& samples) {
  std::string data;
  for (int16_t v : samples)
    PutLE(data, static_cast<uint16_t>(v), 2);
  return Riff(Chunk("fmt ", FmtBody(1, channels, rate, 16)) + Chunk("data", data));
}

}  // namespace velmora::audio::testutil
