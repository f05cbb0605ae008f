/*
 * Parses RIFF/WAVE headers from a ByteReader and decodes 8, 16, 24 or 32-bit PCM or 32-bit float
 * samples to 16-bit. newWAVSource checks the RIFF header and walks the chunks, keeping fmt fields
 * and skipping others, until the data chunk. It then validates the format and records the data
 * size, duration and start offset when it can. read() converts whole frames on each call and
 * carries a trailing partial frame over to the next call. seek() repositions relative to dataStart
 * and resets remaining, carry and eof.
 */
#include "internal/audio/wav.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "internal/audio/source.h"

namespace velmora::audio {

namespace {

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The message is formatted first and then prefixed with the ErrCannotOpen error's own text, with
// that error as the wrapped kind.
template <class... Args>
errs::Error openErr(fmt::format_string<Args...> f, Args&&... args) {
  const errs::Error kind(ErrCannotOpen);
  return errs::Wrapf(kind, "{}: {}", kind, fmt::format(f, std::forward<Args>(args)...));
}

// Skips n bytes by reading them, so that streams without seeking work too.
errs::Status skipBytes(ByteReader& r, int64_t n) {
  uint8_t tmp[4096];
  while (n > 0) {
    std::optional<errs::Error> err;
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof tmp));
    size_t got = readFull(r, std::span<uint8_t>(tmp, want), err);
    // A stream that ends part-way through a skip is reported as ErrEOF, like a clean end.
    if (err) return errs::Fail(err->Is(ErrUnexpectedEOF) ? errs::Error(ErrEOF) : *err);
    n -= static_cast<int64_t>(got);
  }
  return {};
}

}  // namespace

errs::Result<std::unique_ptr<wavSource>> newWAVSource(ByteReader& r) {
  std::unique_ptr<wavSource> w(new wavSource(r));
  uint8_t hdr[12];
  std::optional<errs::Error> err;
  // The 12 bytes hold "RIFF", a size that is never checked, and "WAVE".
  readFull(r, hdr, err);
  if (err) return errs::Fail(openErr("wav riff header: {}", *err));
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0)
    return errs::Fail(openErr("not a RIFF/WAVE file"));

  // remaining stays at the maximum unless the data chunk states a usable size.
  w->remaining = std::numeric_limits<int64_t>::max();
  bool haveFmt = false;
  for (;;) {
    uint8_t ch[8];
    readFull(r, ch, err);
    if (err) {
      // A stream that ends before any data chunk is reported as a missing data chunk.
      if (err->Is(ErrEOF) || err->Is(ErrUnexpectedEOF))
        return errs::Fail(openErr("wav missing data chunk"));
      return errs::Fail(openErr("wav chunk header: {}", *err));
    }
    const uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // A fmt body is a few dozen bytes; anything far larger is not a WAV
      // header worth holding in memory, so only its first bytes are kept.
      std::vector<uint8_t> body(std::min<uint32_t>(size, 4096));
      // At most 4096 body bytes are read here.
      readFull(r, body, err);
      if (err) return errs::Fail(openErr("wav fmt chunk: {}", *err));
      if (size > body.size()) {
        // The rest of a long fmt body is skipped, so the next chunk header lines up.
        if (auto st = skipBytes(r, size - static_cast<int64_t>(body.size())); !st)
          return errs::Fail(openErr("wav fmt chunk: {}", st.error()));
      }
      // This check runs after the body was consumed. Fewer than 16 bytes cannot hold the bit depth
      // at offset 14.
      if (size < 16) return errs::Fail(openErr("wav fmt chunk too short"));
      w->format = le16(body.data());
      w->channels = le16(body.data() + 2);
      // The rate is clamped so the int cast cannot wrap; validate then rejects such a rate.
      w->rate = static_cast<int>(std::min<uint32_t>(le32(body.data() + 4), INT32_MAX));
      w->bitsPer = le16(body.data() + 14);
      // For tag 0xFFFE, the tag actually used is read from offset 24 when the body is at least 26
      // bytes long.
      if (w->format == 0xFFFE && size >= 26) w->format = le16(body.data() + 24);
      haveFmt = true;
      // RIFF pads odd-sized chunks with one byte.
      if (size & 1) {
        if (auto st = skipBytes(r, 1); !st)
          return errs::Fail(openErr("wav fmt chunk: {}", st.error()));
      }
      continue;
    }
    if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFmt) return errs::Fail(openErr("wav data before fmt"));
      // A size of 0 or 0xFFFFFFFF counts as unknown. remaining then stays at the maximum and
      // durSec stays unset, so reads run to the end of the stream and duration() gives nullopt.
      const bool known = size != 0 && size != 0xFFFFFFFF;
      if (known) w->remaining = size;
      if (auto st = w->validate(); !st) return errs::Fail(st.error());
      if (known) {
        w->dataBytes = size;
        // For example, 44100 Hz stereo 16-bit is 176400 bytes a second, so a 352800-byte data
        // chunk lasts 2.0 s.
        const double perSec = static_cast<double>(w->rate) * w->channels * w->bytesPer;
        if (perSec > 0) w->durSec = static_cast<double>(size) / perSec;
      }
      // Seeking is only possible when the reader is also a Seeker that reports its position.
      // Otherwise seeker stays null and seek() fails with ErrNotSeekable.
      if (auto* s = dynamic_cast<Seeker*>(&r)) {
        if (auto pos = s->Seek(0, SEEK_CUR)) {
          w->seeker = s;
          w->dataStart = *pos;
        }
      }
      return w;
    }
    // The chunk body and its pad byte are skipped. Using int64 keeps 0xFFFFFFFF + 1 from wrapping.
    if (auto st = skipBytes(r, int64_t{size} + (size & 1)); !st)
      return errs::Fail(openErr("wav skip {}: {}",
                                errs::Quote(std::string_view(reinterpret_cast<const char*>(ch), 4)),
                                st.error()));
  }
}

errs::Status wavSource::validate() {
  // Only mono and stereo are accepted.
  if (channels != 1 && channels != 2)
    return errs::Fail(openErr("wav unsupported channel count {}", channels));
  if (!sampleRateOK(rate)) return errs::Fail(openErr("wav {}", badSampleRate(rate)));
  if (format == 1) {
    if (bitsPer != 8 && bitsPer != 16 && bitsPer != 24 && bitsPer != 32)
      return errs::Fail(openErr("wav unsupported pcm depth {}", bitsPer));
  } else if (format == 3) {
    if (bitsPer != 32) return errs::Fail(openErr("wav unsupported float depth {}", bitsPer));
  } else {
    return errs::Fail(openErr("wav unsupported format tag {}", format));
  }
  // read, sample and seek all rely on bytesPer being set here.
  bytesPer = bitsPer / 8;
  return {};
}

int16_t wavSource::sample(const uint8_t* b) const {
  if (format == 3) {
    float f;
    uint32_t u = le32(b);
    std::memcpy(&f, &u, 4);
    // The float is scaled and clamped. NaN fails both comparisons and becomes 0.
    double v = static_cast<double>(f) * 32767.0;
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(v);
  }
  switch (bytesPer) {
    // 8-bit data is unsigned around 128: 0 becomes -32768, and 255 becomes 32512.
    case 1: return static_cast<int16_t>((b[0] - 128) * 256);
    case 2: return static_cast<int16_t>(le16(b));
    case 3: {
      // The three bytes are placed in the top of an int32, and the arithmetic shift by 8
      // sign-extends them. Bytes 00 00 80 give -8388608, which then becomes -32768.
      int32_t v = static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 8) |
                                       (static_cast<uint32_t>(b[1]) << 16) |
                                       (static_cast<uint32_t>(b[2]) << 24)) >>
                  8;
      return static_cast<int16_t>(v >> 8);
    }
    // For 32-bit samples, the top 16 bits are kept.
    default: return static_cast<int16_t>(static_cast<int32_t>(le32(b)) >> 16);
  }
}

errs::Status wavSource::read(std::vector<int16_t>& dst) {
  // After the end, every call fails with ErrEOF until seek() clears eof.
  if (eof) return errs::Fail(ErrEOF);
  const size_t b = static_cast<size_t>(bytesPer) * static_cast<size_t>(channels);
  // At most 4096 frames are read per call, and never more than remaining.
  const int64_t want = std::min<int64_t>(remaining, int64_t{4096} * static_cast<int64_t>(b));
  const size_t total = static_cast<size_t>(want) + carry.size();
  buf.resize(total);
  // Bytes carried from the last call come first, completing the partial frame.
  if (!carry.empty()) std::memcpy(buf.data(), carry.data(), carry.size());
  std::optional<errs::Error> err;
  const size_t got = readFull(this->r, std::span<uint8_t>(buf).subspan(carry.size()), err);
  remaining -= static_cast<int64_t>(got);
  const size_t have = carry.size() + got;
  carry.clear();
  // Only whole frames are converted. With b=4 and have=10, 8 bytes become samples and 2 are
  // carried over.
  const size_t whole = have / b * b;
  dst.reserve(dst.size() + whole / static_cast<size_t>(bytesPer));
  for (size_t off = 0; off < whole; off += static_cast<size_t>(bytesPer))
    dst.push_back(sample(buf.data() + off));
  // On the end of the stream, samples already converted stay in dst and any partial frame is
  // dropped.
  const bool ended = err && (err->Is(ErrEOF) || err->Is(ErrUnexpectedEOF));
  if (ended || remaining < 1) {
    eof = true;
    return errs::Fail(ErrEOF);
  }
  // Any other read error is returned after the converted samples were appended.
  if (err) return errs::Fail(openErr("wav data read: {}", *err));
  carry.assign(buf.begin() + static_cast<std::ptrdiff_t>(whole),
               buf.begin() + static_cast<std::ptrdiff_t>(have));
  return {};
}

errs::Status wavSource::seek(double seconds) {
  const int64_t b = int64_t{bytesPer} * channels;
  if (seeker == nullptr || rate <= 0 || b <= 0) return errs::Fail(ErrNotSeekable);
  // Frames are truncated toward zero. Negative or zero times seek to the start of the data.
  double frames = std::trunc(seconds * rate);
  int64_t off = 0;
  if (frames > 0) {
    // Beyond any real file: clamp before converting, so the product cannot overflow.
    off =
        frames >= 1e15 ? std::numeric_limits<int64_t>::max() / 2 : b * static_cast<int64_t>(frames);
  }
  // When the data size is known, the offset is clamped to the end of the data.
  if (dataBytes > 0 && off > dataBytes) off = dataBytes;
  if (auto p = seeker->Seek(dataStart + off, SEEK_SET); !p)
    return errs::Fail(openErr("wav seek: {}", p.error()));
  // With an unknown size, remaining keeps its current value.
  if (dataBytes > 0) remaining = dataBytes - off;
  carry.clear();
  eof = false;
  return {};
}

std::optional<double> wavSource::duration() {
  // A duration exists only when the data size was known and the byte rate was positive.
  if (durSec > 0) return durSec;
  return std::nullopt;
}

}  // namespace velmora::audio
