/*
 * Decodes MPEG audio with libmpg123, feeding it from a ByteReader through the readCb and seekCb
 * callbacks, which receive the mp3Source as their handle. newMP3Source sets the decoder to 16-bit
 * stereo output, opens the stream and reads its format. read then pulls decoded bytes and emits
 * only whole stereo pairs. ioErr and inputEnded, set by the callbacks, let read and decErr tell a
 * reader failure or a drained input apart from a decoder error.
 */
#include "internal/audio/mp3.h"

#include <mpg123.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "internal/audio/source.h"

namespace velmora::audio {

namespace {

template <class... Args>
errs::Error openErr(fmt::format_string<Args...> f, Args&&... args) {
  // The kind's own text leads the message, followed by the formatted detail.
  const errs::Error kind(ErrCannotOpen);
  return errs::Wrapf(kind, "{}: {}", kind, fmt::format(f, std::forward<Args>(args)...));
}

void initLibrary() {
  static std::once_flag once;
  // call_once runs the library set-up a single time even when sources open on several threads.
  std::call_once(once, [] { mpg123_init(); });
}

}  // namespace

ssize_t mp3Source::readCb(void* h, void* buf, size_t n) {
  auto* s = static_cast<mp3Source*>(h);
  auto got = s->r.Read(std::span<uint8_t>(static_cast<uint8_t*>(buf), n));
  if (!got) {
    s->ioErr = got.error();
    errno = EIO;
    return -1;
  }
  // A zero-byte read marks the input drained; read then treats a decoder failure as the end of the
  // stream.
  if (*got == 0) s->inputEnded = true;
  return static_cast<ssize_t>(*got);
}

off_t mp3Source::seekCb(void* h, off_t off, int whence) {
  auto* s = static_cast<mp3Source*>(h);
  if (s->seekable == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  auto pos = s->seekable->Seek(off, whence);
  if (!pos) {
    errno = EINVAL;
    return -1;
  }
  // After a successful seek the input may have data again.
  s->inputEnded = false;
  return static_cast<off_t>(*pos);
}

errs::Error mp3Source::decErr(std::string_view what) {
  if (ioErr) return openErr("{}: {}", what, *ioErr);
  return openErr("{}: {}", what, mpg123_strerror(dec));
}

errs::Result<std::unique_ptr<mp3Source>> newMP3Source(ByteReader& r) {
  initLibrary();
  std::unique_ptr<mp3Source> s(new mp3Source(r));
  int err = MPG123_OK;
  s->dec = mpg123_new(nullptr, &err);
  if (s->dec == nullptr) return errs::Fail(openErr("mp3 open: {}", mpg123_plain_strerror(err)));
  mpg123_param(s->dec, MPG123_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_STEREO, 0);
  // All output formats are cleared, then 16-bit stereo is enabled again at every rate the library
  // lists, so decoded data comes out in this layout.
  mpg123_format_none(s->dec);
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; i++)
    mpg123_format(s->dec, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_replace_reader_handle(s->dec, &mp3Source::readCb, &mp3Source::seekCb, nullptr) !=
          MPG123_OK ||
      mpg123_open_handle(s->dec, s.get()) != MPG123_OK)
    return errs::Fail(s->decErr("mp3 open"));
  long rate = 0;
  int channels = 0, enc = 0;
  if (mpg123_getformat(s->dec, &rate, &channels, &enc) != MPG123_OK)
    return errs::Fail(s->decErr("mp3 open"));
  if (!sampleRateOK(rate)) return errs::Fail(openErr("mp3 {}", badSampleRate(rate)));
  s->rate = static_cast<int>(rate);
  // An exact length is scanned for only on seekable inputs; length counts bytes, 4 per stereo
  // sample pair.
  if (s->seekable != nullptr && mpg123_scan(s->dec) == MPG123_OK) {
    off_t samples = mpg123_length(s->dec);
    if (samples > 0) s->length = static_cast<int64_t>(samples) * 4;
  }
  return s;
}

mp3Source::~mp3Source() {
  if (dec != nullptr) {
    mpg123_close(dec);
    mpg123_delete(dec);
  }
}

errs::Status mp3Source::read(std::vector<int16_t>& dst) {
  if (eof) return errs::Fail(ErrEOF);
  buf.resize(oddLen + 8192);
  std::memcpy(buf.data(), odd, oddLen);
  size_t done = 0;
  // Cleared so that an error left from an earlier call is not taken for this one's.
  ioErr.reset();
  int rc = mpg123_read(dec, buf.data() + oddLen, 8192, &done);
  const size_t e = oddLen + done;
  const size_t whole = e / 4 * 4;
  const size_t base = dst.size();
  dst.resize(base + whole / 2);
  // Decoded bytes are copied into the samples unchanged, in the machine's byte order.
  std::memcpy(dst.data() + base, buf.data(), whole);
  oddLen = e - whole;
  std::memcpy(odd, buf.data() + whole, oddLen);
  // mpg123 reports a failing reader as the end of the stream; the reader's
  // own error tells them apart.
  if (ioErr) return errs::Fail(decErr("mp3 read"));
  if (rc == MPG123_DONE) {
    eof = true;
    return errs::Fail(ErrEOF);
  }
  if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) return {};
  if (inputEnded) {
    eof = true;
    return errs::Fail(ErrEOF);
  }
  return errs::Fail(decErr("mp3 read"));
}

errs::Status mp3Source::seek(double seconds) {
  if (rate <= 0) return errs::Fail(ErrNotSeekable);
  double frame = std::trunc(seconds * rate);
  // Negative and NaN times seek to the start; the 1e15 cap keeps the conversion to off_t in range.
  if (!(frame > 0)) frame = 0;
  if (seekable == nullptr) return errs::Fail(openErr("mp3 seek: input cannot seek"));
  ioErr.reset();
  off_t at = mpg123_seek(dec, static_cast<off_t>(std::min(frame, 1e15)), SEEK_SET);
  if (at < 0) return errs::Fail(decErr("mp3 seek"));
  oddLen = 0;
  eof = false;
  return {};
}

std::optional<double> mp3Source::duration() {
  // For example 1,764,000 bytes at 44100 Hz gives 1764000 / 176400 = 10 seconds.
  if (length > 0 && rate > 0) return static_cast<double>(length) / (static_cast<double>(rate) * 4);
  return std::nullopt;
}

}  // namespace velmora::audio
