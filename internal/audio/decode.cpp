/*
 * Provides byte readers over files, pipes and memory, a buffering reader that can peek, the
 * decoder factory, and the framer. newDecoder chooses a decoder by hint, or by peeking the first
 * 12 bytes through a BufferedReader; a buffer it had to create is handed to the decoder with adopt
 * so that it lives as long as the decoder. The framer pulls batches from a sampleReader in fill,
 * doubles mono to stereo and resamples rates other than 48 kHz into canon. frame then cuts
 * kFrameSamples samples from canon as little-endian bytes. seek discards all pending state so
 * frames restart at the decoder's new position.
 */
#include "internal/audio/decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/audio/flac.h"
#include "internal/audio/mp3.h"
#include "internal/audio/source.h"
#include "internal/audio/wav.h"

namespace velmora::audio {

size_t readFull(ByteReader& r, std::span<uint8_t> buf, std::optional<errs::Error>& err) {
  // Cleared first so a caller reusing err never sees an error from an earlier call.
  err.reset();
  size_t n = 0;
  while (n < buf.size()) {
    auto got = r.Read(buf.subspan(n));
    if (!got) {
      err = got.error();
      return n;
    }
    if (*got == 0) {
      // Zero bytes on the very first Read is a clean end; zero after some bytes means the input
      // stopped part-way.
      err = errs::Error(n == 0 ? ErrEOF : ErrUnexpectedEOF);
      return n;
    }
    n += *got;
  }
  return n;
}

errs::Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  int fd;
  // An open interrupted by a signal is retried.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errs::Fail(errs::Sys("open", path, errno));
  return std::unique_ptr<File>(new File(fd, path));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return errs::Fail(errs::Error("read " + name_ + ": file already closed"));
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errs::Fail(errs::Sys("read", name_, errno));
  }
}

errs::Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return errs::Fail(errs::Error("seek " + name_ + ": file already closed"));
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return errs::Fail(errs::Sys("seek", name_, errno));
  return static_cast<int64_t>(r);
}

errs::Status File::Close() {
  if (fd_ < 0) return errs::Fail(errs::Error("close " + name_ + ": file already closed"));
  int fd = fd_;
  // The descriptor is marked closed before the system call, so a second Close reports an error and
  // the destructor does not close it again, even when close fails.
  fd_ = -1;
  // EINTR from close counts as success; the descriptor is not closed again.
  if (::close(fd) != 0 && errno != EINTR) return errs::Fail(errs::Sys("close", name_, errno));
  return {};
}

errs::Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errs::Fail(errs::Sys("read", "|0", errno));
  }
}

errs::Result<size_t> MemReader::Read(std::span<uint8_t> buf) {
  // pos_ never exceeds the size because Seek clamps it, so this subtraction cannot wrap; at the
  // end it gives 0, the end of input.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

errs::Result<int64_t> MemReader::Seek(int64_t offset, int whence) {
  // Any whence other than SEEK_SET or SEEK_CUR is treated as SEEK_END.
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                      : static_cast<int64_t>(data_.size());
  int64_t to = base + offset;
  if (to < 0) return errs::Fail(errs::Error("seek: negative position"));
  // A target past the end clamps: with 10 bytes, Seek(20, SEEK_SET) returns 10.
  pos_ = std::min(static_cast<size_t>(to), data_.size());
  return static_cast<int64_t>(pos_);
}

errs::Result<size_t> BufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (start_ < end_) {
    size_t n = std::min(buf.size(), end_ - start_);
    std::memcpy(buf.data(), buf_.data() + start_, n);
    start_ += n;
    return n;
  }
  // An error Peek stored is returned once, only after the buffered bytes are drained, and then
  // forgotten.
  if (err_) {
    errs::Error e = *err_;
    err_.reset();
    return errs::Fail(e);
  }
  if (eof_) return size_t{0};
  // Large reads bypass the buffer.
  if (buf.size() >= buf_.size()) return r_.Read(buf);
  // A refill takes one Read into the whole buffer and hands out the front of it.
  auto got = r_.Read(buf_);
  if (!got) return errs::Fail(got.error());
  start_ = 0;
  end_ = *got;
  if (end_ == 0) return size_t{0};
  size_t n = std::min(buf.size(), end_);
  std::memcpy(buf.data(), buf_.data(), n);
  start_ = n;
  return n;
}

std::span<const uint8_t> BufferedReader::Peek(size_t n) {
  // Capping n at the buffer size lets the loop below finish.
  n = std::min(n, buf_.size());
  // Compacts only when the bytes asked for do not fit after start_. For example, with 4096 bytes,
  // start_ 4000 and end_ 4090, Peek(12) moves the 90 bytes to the front and then reads into the
  // free space.
  if (end_ - start_ < n && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Repeats because a Read may be short; the end of input or an error is stored for Read to
  // report.
  while (end_ - start_ < n && !eof_ && !err_) {
    auto got = r_.Read(std::span<uint8_t>(buf_).subspan(end_));
    if (!got) {
      err_ = got.error();
      break;
    }
    if (*got == 0) {
      eof_ = true;
      break;
    }
    end_ += *got;
  }
  return std::span<const uint8_t>(buf_.data() + start_, std::min(n, end_ - start_));
}

namespace {

// Trims and lowercases the hint, so " MP3 " selects the MP3 decoder.
std::string normHint(std::string_view hint) {
  while (!hint.empty() && std::isspace(static_cast<unsigned char>(hint.front())))
    hint.remove_prefix(1);
  while (!hint.empty() && std::isspace(static_cast<unsigned char>(hint.back())))
    hint.remove_suffix(1);
  std::string h(hint);
  for (auto& c : h)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Turns a decoder result into a sampleReader result, passing any error through unchanged.
template <class D>
errs::Result<std::unique_ptr<sampleReader>> upcast(errs::Result<std::unique_ptr<D>> r) {
  if (!r) return errs::Fail(r.error());
  return std::unique_ptr<sampleReader>(std::move(*r));
}

}  // namespace

errs::Result<std::unique_ptr<sampleReader>> newDecoder(ByteReader& r, std::string_view hint) {
  const std::string h = normHint(hint);
  if (h == "mp3" || h == "mpeg") return upcast(newMP3Source(r));
  if (h == "wav" || h == "wave") return upcast(newWAVSource(r));
  if (h == "flac") return upcast(newFLACSource(r));

  std::unique_ptr<BufferedReader> owned;
  BufferedReader* br = dynamic_cast<BufferedReader*>(&r);
  // An existing BufferedReader is reused only when its buffer holds at least 4096 bytes; otherwise
  // a new one wraps r.
  if (br == nullptr || br->Size() < 4096) {
    owned = std::make_unique<BufferedReader>(r, 4096);
    br = owned.get();
  }
  // Peek consumes nothing, so the chosen decoder still reads from the first byte.
  auto head = br->Peek(12);
  auto starts = [&](std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
  };
  // Each branch below either assigns dec or returns.
  errs::Result<std::unique_ptr<sampleReader>> dec = errs::Fail(errs::Error(""));
  if (starts("RIFF")) {
    dec = upcast(newWAVSource(*br));
  } else if (starts("fLaC")) {
    dec = upcast(newFLACSource(*br));
  } else if (starts("ID3") || (head.size() >= 2 && head[0] == 0xFF && head[1] >= 0xE0)) {
    dec = upcast(newMP3Source(*br));
  } else {
    const errs::Error kind(ErrUnsupportedFormat);
    return errs::Fail(errs::Wrapf(kind, "{}: could not identify media", kind));
  }
  // On failure the owned buffer is destroyed here together with the failed result.
  if (dec && owned) (*dec)->adopt(std::move(owned));
  return dec;
}

std::string badSampleRate(int64_t rate) {
  return fmt::format("unsupported sample rate {} Hz (want {} to {})", rate, kMinSampleRate,
                     kMaxSampleRate);
}

framer::framer(std::unique_ptr<sampleReader> s) : src(std::move(s)) {
  auto [r, ch] = src->info();
  rate = r;
  channels = ch;
  // Only in-range rates other than 48000 get a resampler; an out-of-range rate is rejected by
  // fill.
  if (rate != 48000 && sampleRateOK(rate)) rs.emplace(rate);
}

std::unique_ptr<framer> newFramer(std::unique_ptr<sampleReader> src) {
  return std::make_unique<framer>(std::move(src));
}

errs::Status framer::fill() {
  // Every decoder checks its rate when it opens; this holds for any other
  // reader too.
  if (!sampleRateOK(rate)) {
    const errs::Error kind(ErrUnsupportedFormat);
    return errs::Fail(errs::Wrapf(kind, "{}: {}", kind, badSampleRate(rate)));
  }
  scratch.clear();
  auto st = src->read(scratch);
  bool end = false;
  if (!st) {
    // ErrEOF may come with a last batch, so those samples are still processed and end is passed
    // on.
    if (!st.error().Is(ErrEOF)) return st;
    end = true;
  }
  std::span<const int16_t> in = scratch;
  // Mono is doubled sample by sample: [a, b] becomes [a, a, b, b].
  if (channels == 1) {
    stereo.clear();
    for (int16_t s : scratch) {
      stereo.push_back(s);
      stereo.push_back(s);
    }
    in = stereo;
  }
  // Slide the pending samples to the front before appending, so canon keeps
  // its capacity instead of growing.
  if (head > 0) {
    canon.erase(canon.begin(), canon.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  if (rs) {
    rs->process(in, end, canon);
  } else {
    canon.insert(canon.end(), in.begin(), in.end());
  }
  if (end) eof = true;
  return {};
}

errs::Status framer::frame(std::span<uint8_t> buf) {
  // A fill may add no samples, so it loops until a whole frame is pending or the input ended.
  while (pending() < kFrameSamples) {
    if (eof) {
      // At the end a partial frame is still returned, padded; ErrEOF comes only once nothing is
      // left.
      if (pending() > 0) break;
      return errs::Fail(ErrEOF);
    }
    if (auto st = fill(); !st) return st;
  }
  const size_t n = std::min(kFrameSamples, pending());
  const int16_t* p = canon.data() + head;
  for (size_t i = 0; i < n; i++) {
    // Little-endian: -2 is 0xFFFE and becomes the bytes FE FF.
    const uint16_t v = static_cast<uint16_t>(p[i]);
    buf[2 * i] = static_cast<uint8_t>(v & 0xFF);
    buf[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  // The rest is zeroed, so buf must hold 2 * kFrameSamples bytes.
  std::memset(buf.data() + 2 * n, 0, 2 * (kFrameSamples - n));
  head += n;
  lastLen = n;
  idx++;
  return {};
}

errs::Status framer::seek(double seconds) {
  // Only decoders that implement decoderSeeker can seek.
  auto* s = dynamic_cast<decoderSeeker*>(src.get());
  if (s == nullptr) return errs::Fail(ErrNotSeekable);
  if (auto st = s->seek(seconds); !st) return st;
  canon.clear();
  head = 0;
  scratch.clear();
  eof = false;
  idx = 0;
  lastLen = 0;
  // A fresh resampler so that no state from the old position reaches the new output.
  if (rate != 48000 && sampleRateOK(rate)) rs.emplace(rate);
  return {};
}

}  // namespace velmora::audio
