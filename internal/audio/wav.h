// RIFF/WAVE reader: integer PCM of 8, 16, 24 and 32 bits and 32-bit float,
// mono or stereo, plain or extensible format.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/audio/decode.h"

namespace velmora::audio {

class wavSource final : public sampleReader, public decoderSeeker, public durationReporter {
 public:
  std::pair<int, int> info() const override { return {rate, channels}; }
  errs::Status read(std::vector<int16_t>& dst) override;
  errs::Status seek(double seconds) override;
  std::optional<double> duration() override;

  // One sample's bytes (bytesPer of them) as s16.
  int16_t sample(const uint8_t* b) const;

 private:
  friend errs::Result<std::unique_ptr<wavSource>> newWAVSource(ByteReader& r);
  explicit wavSource(ByteReader& r) : r(r) {}
  errs::Status validate();

  ByteReader& r;
  int rate = 0;
  int channels = 0;
  int bitsPer = 0;
  int format = 0;  // tag after resolving the extensible form
  int bytesPer = 0;
  int64_t remaining = 0;  // INT64_MAX: until the end of input
  double durSec = 0;
  Seeker* seeker = nullptr;
  int64_t dataStart = 0;
  int64_t dataBytes = 0;  // 0: unknown
  std::vector<uint8_t> carry;
  std::vector<uint8_t> buf;
  bool eof = false;
};

// Walks the chunks up to the data chunk and leaves r at its first byte.
errs::Result<std::unique_ptr<wavSource>> newWAVSource(ByteReader& r);

}  // namespace velmora::audio
