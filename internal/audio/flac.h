// FLAC through libFLAC++, reduced to 16 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/audio/decode.h"

namespace velmora::audio {

class flacDecoder;

class flacSource final : public sampleReader, public decoderSeeker, public durationReporter {
 public:
  ~flacSource() override;
  std::pair<int, int> info() const override { return {rate, channels}; }
  errs::Status read(std::vector<int16_t>& dst) override;
  errs::Status seek(double seconds) override;
  std::optional<double> duration() override;

 private:
  friend errs::Result<std::unique_ptr<flacSource>> newFLACSource(ByteReader& r);
  friend class flacDecoder;
  flacSource() = default;

  std::unique_ptr<flacDecoder> stream;
  int rate = 0;
  int channels = 0;
  unsigned shiftR = 0, shiftL = 0;
  uint64_t samples = 0;  // per channel, 0 when unknown
  bool seekable = false;
  bool eof = false;
  // Samples the decoder wrote and read has not handed out yet: a seek
  // decodes the frame it lands in, and that frame is the next to play.
  std::vector<int16_t> pending;
};

errs::Result<std::unique_ptr<flacSource>> newFLACSource(ByteReader& r);

}  // namespace velmora::audio
