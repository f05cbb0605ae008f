// MPEG audio through libmpg123, always delivered as 16-bit stereo.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/audio/decode.h"

// Declares mp3Source, an MPEG decoder that serves 16-bit stereo samples, seeks and reports its
// duration. The library's handle type is only forward-declared, so this header does not need
// mpg123.h. Objects are built through newMP3Source, a friend, which fills dec, rate and length.
struct mpg123_handle_struct;

namespace velmora::audio {

class mp3Source final : public sampleReader, public decoderSeeker, public durationReporter {
 public:
  ~mp3Source() override;
  std::pair<int, int> info() const override { return {rate, 2}; }
  errs::Status read(std::vector<int16_t>& dst) override;
  errs::Status seek(double seconds) override;
  std::optional<double> duration() override;

 private:
  friend errs::Result<std::unique_ptr<mp3Source>> newMP3Source(ByteReader& r);
  // seekable is null when the reader cannot seek; seekCb and seek then refuse.
  explicit mp3Source(ByteReader& r) : r(r), seekable(dynamic_cast<Seeker*>(&r)) {}
  static ssize_t readCb(void* h, void* buf, size_t n);
  static off_t seekCb(void* h, off_t off, int whence);
  errs::Error decErr(std::string_view what);

  ByteReader& r;
  Seeker* seekable;
  mpg123_handle_struct* dec = nullptr;
  int rate = 0;
  int64_t length = 0;  // decoded bytes, 0 when unknown
  uint8_t odd[4] = {};
  size_t oddLen = 0;
  std::vector<uint8_t> buf;
  std::optional<errs::Error> ioErr;  // the reader's last failure
  bool inputEnded = false;
  bool eof = false;
};

errs::Result<std::unique_ptr<mp3Source>> newMP3Source(ByteReader& r);

}  // namespace velmora::audio
