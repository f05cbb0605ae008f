// Byte readers, the decoder interface and the framer that turns any decoder
// output into canonical frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audio/resample.h"
#include "internal/errs/errs.h"

namespace velmora::audio {

// A source of bytes. Read returns how many bytes it put at the front of buf;
// 0 (for a non-empty buf) means the end of input. A reader may return fewer
// bytes than asked without being at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The seek capability of a reader; whence is SEEK_SET, SEEK_CUR or SEEK_END.
// Returns the new offset from the start.
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual errs::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadSeeker : public ByteReader, public Seeker {};

// Reads until buf is full. Returns the byte count; err is set when buf could
// not be filled: ErrEOF when nothing was read, ErrUnexpectedEOF when the
// input ended part-way, or the reader's own error.
size_t readFull(ByteReader& r, std::span<uint8_t> buf, std::optional<errs::Error>& err);

// A read-only open file.
class File final : public ReadSeeker {
 public:
  static errs::Result<std::unique_ptr<File>> Open(const std::string& path);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<int64_t> Seek(int64_t offset, int whence) override;
  // Closing twice returns an error the second time, like the system call.
  errs::Status Close();
  const std::string& Name() const { return name_; }

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// Reads a file descriptor it does not own (a pipe); cannot seek.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Bytes in memory, seekable. The data must outlive the reader.
class MemReader final : public ReadSeeker {
 public:
  explicit MemReader(std::span<const uint8_t> data) : data_(data) {}
  explicit MemReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A read buffer in front of another reader, able to peek. It does not seek,
// so a decoder reading through it sees a stream.
class BufferedReader final : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& r, size_t size = 4096) : r_(r), buf_(size) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Up to n bytes (at most the buffer size) without consuming them; fewer
  // when the input ends or fails first (a failure is returned by a later Read).
  std::span<const uint8_t> Peek(size_t n);
  size_t Size() const { return buf_.size(); }

 private:
  ByteReader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<errs::Error> err_;
};

// What a decoder offers the framer.
class sampleReader {
 public:
  virtual ~sampleReader() = default;
  // (sample rate in Hz, channel count 1 or 2).
  virtual std::pair<int, int> info() const = 0;
  // Appends interleaved s16 samples to dst. ErrEOF marks the end of input,
  // possibly after a last batch of samples was appended.
  virtual errs::Status read(std::vector<int16_t>& dst) = 0;
  virtual errs::Status Close() { return {}; }

  // Hands the decoder a reader it must keep alive (the sniffing buffer).
  void adopt(std::unique_ptr<ByteReader> r) { owned_ = std::move(r); }

 private:
  std::unique_ptr<ByteReader> owned_;
};

// Optional decoder capabilities.
class decoderSeeker {
 public:
  virtual ~decoderSeeker() = default;
  virtual errs::Status seek(double seconds) = 0;
};

class durationReporter {
 public:
  virtual ~durationReporter() = default;
  // Seconds, when known.
  virtual std::optional<double> duration() = 0;
};

// The sample rates the framer takes. Each input sample becomes at most
// 48 (the lowest rate's factor of 6, over 8) output samples, so a batch from
// a decoder stays within a small multiple of its size; a rate of a few Hz
// would turn one block into gigabytes.
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 384000;
inline bool sampleRateOK(int64_t rate) {
  return rate >= kMinSampleRate && rate <= kMaxSampleRate;
}
// The text of a rate outside the range, after the format's name.
std::string badSampleRate(int64_t rate);

// Chooses the decoder by format hint ("mp3"/"mpeg", "wav"/"wave", "flac"),
// or by sniffing the first bytes when the hint says nothing. The reader must
// outlive the decoder.
errs::Result<std::unique_ptr<sampleReader>> newDecoder(ByteReader& r, std::string_view hint);

// Cuts decoder output into canonical frames: mono doubled to stereo, other
// rates resampled to 48 kHz, the last frame padded with silence. Single
// consumer.
class framer {
 public:
  explicit framer(std::unique_ptr<sampleReader> src);

  // Fills buf (at least kFrameBytes) with the next frame; ErrEOF at the end.
  errs::Status frame(std::span<uint8_t> buf);
  errs::Status seek(double seconds);
  sampleReader& reader() { return *src; }
  uint64_t frames() const { return idx; }
  // Samples of real audio in the frame last returned: kFrameSamples except
  // for a stream's last frame, whose rest is padding.
  size_t lastSamples() const { return lastLen; }

 private:
  errs::Status fill();
  size_t pending() const { return canon.size() - head; }

  std::unique_ptr<sampleReader> src;
  std::optional<resampler> rs;
  int channels;
  int rate;
  std::vector<int16_t> canon;  // pending 48 kHz stereo samples from index head on
  size_t head = 0;
  std::vector<int16_t> scratch;
  std::vector<int16_t> stereo;  // mono input doubled
  uint64_t idx = 0;
  size_t lastLen = 0;
  bool eof = false;
};

std::unique_ptr<framer> newFramer(std::unique_ptr<sampleReader> src);

}  // namespace velmora::audio
