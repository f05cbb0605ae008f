/*
 * Loads libopus at run time through dl::Open and wraps it as a stereo encoder and decoder that
 * each handle one frame per call. loadOpus resolves the symbols into an opusFns table that owns
 * the open library. Each encoder or decoder loads its own table and creates its state; on any
 * failure it destroys that state and closes the library before returning the error. Encode and
 * Decode return spans into the object's own buffer, which the next call overwrites. Close does its
 * work once, and the destructors call it.
 */
#include "internal/audio/opus.h"

#include <cstring>
#include <mutex>

namespace velmora::audio {

namespace {

// Named values handed to libopus: the encoder's application mode, the ctl request that sets the
// bitrate, and that bitrate in bits per second.
constexpr int32_t kApplicationAudio = 2049;
constexpr int32_t kSetBitrateRequest = 4002;
constexpr int32_t kBitrate = 128000;
// Samples per channel in one frame; Encode and Decode both work in exactly this many.
constexpr int32_t kFrameSize = 960;

const std::vector<std::string> kNames = {"libopus.so.0", "libopus.so"};
const std::vector<std::string> kSymbols = {
    "opus_encoder_create", "opus_encoder_ctl", "opus_encode",         "opus_encoder_destroy",
    "opus_decoder_create", "opus_decode",      "opus_decoder_destroy"};

template <class... Args>
errs::Error openErr(fmt::format_string<Args...> f, Args&&... args) {
  const errs::Error kind(ErrCannotOpen);
  return errs::Wrapf(kind, "{}: {}", kind, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

errs::Result<opusFns> loadOpus() {
  return loadOpus(kNames);
}

errs::Result<opusFns> loadOpus(const std::vector<std::string>& names) {
  auto lib = dl::Open(names, kSymbols);
  if (!lib) return errs::Fail(lib.error());
  opusFns f;
  // The library moves into the table, so the function pointers stay usable while f.lib is open.
  f.lib = std::move(*lib);
  f.encoder_create = f.lib.Get<decltype(f.encoder_create)>("opus_encoder_create");
  f.encoder_ctl = f.lib.Get<decltype(f.encoder_ctl)>("opus_encoder_ctl");
  f.encode = f.lib.Get<decltype(f.encode)>("opus_encode");
  f.encoder_destroy = f.lib.Get<decltype(f.encoder_destroy)>("opus_encoder_destroy");
  f.decoder_create = f.lib.Get<decltype(f.decoder_create)>("opus_decoder_create");
  f.decode = f.lib.Get<decltype(f.decode)>("opus_decode");
  f.decoder_destroy = f.lib.Get<decltype(f.decoder_destroy)>("opus_decoder_destroy");
  return f;
}

errs::Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder() {
  auto fns = loadOpus();
  if (!fns) return errs::Fail(fns.error());
  std::unique_ptr<OpusEncoder> e(new OpusEncoder());
  e->fns = std::move(*fns);
  int32_t code = 0;
  e->st = e->fns.encoder_create(kRate, 2, kApplicationAudio, &code);
  // A non-zero code counts as failure even when a state came back; that state is destroyed first.
  if (e->st == nullptr || code != 0) {
    if (e->st != nullptr) e->fns.encoder_destroy(e->st);
    e->st = nullptr;
    (void)e->fns.lib.Close();
    return errs::Fail(openErr("opus_encoder_create status {}", code));
  }
  if (int32_t r = e->fns.encoder_ctl(e->st, kSetBitrateRequest, kBitrate); r != 0) {
    e->fns.encoder_destroy(e->st);
    e->st = nullptr;
    (void)e->fns.lib.Close();
    return errs::Fail(openErr("opus set bitrate status {}", r));
  }
  return e;
}

OpusEncoder::~OpusEncoder() {
  Close();
}

errs::Result<std::span<const uint8_t>> OpusEncoder::Encode(std::span<const uint8_t> frame) {
  // Shorter input is refused; longer input is cut to one frame.
  if (frame.size() < kFrameBytes)
    return errs::Fail(openErr("opus encode short frame {}", frame.size()));
  if (st == nullptr) return errs::Fail(openErr("opus_encode status {}", -1));
  // Copied into the encoder's own pcm buffer, which is what libopus reads the samples from.
  std::memcpy(pcm.data(), frame.data(), kFrameBytes);
  int32_t n = fns.encode(st, pcm.data(), kFrameSize, buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return errs::Fail(openErr("opus_encode status {}", n));
  return std::span<const uint8_t>(buf.data(), static_cast<size_t>(n));
}

errs::Status OpusEncoder::Close() {
  if (closed) return {};
  closed = true;
  if (st != nullptr) fns.encoder_destroy(st);
  st = nullptr;
  return fns.lib.Close();
}

errs::Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder() {
  auto fns = loadOpus();
  if (!fns) return errs::Fail(fns.error());
  std::unique_ptr<OpusDecoder> d(new OpusDecoder());
  d->fns = std::move(*fns);
  int32_t code = 0;
  d->st = d->fns.decoder_create(kRate, 2, &code);
  if (d->st == nullptr || code != 0) {
    if (d->st != nullptr) d->fns.decoder_destroy(d->st);
    d->st = nullptr;
    (void)d->fns.lib.Close();
    return errs::Fail(openErr("opus_decoder_create status {}", code));
  }
  return d;
}

OpusDecoder::~OpusDecoder() {
  Close();
}

errs::Result<std::span<const uint8_t>> OpusDecoder::Decode(std::span<const uint8_t> packet) {
  if (packet.empty()) return errs::Fail(openErr("opus decode empty packet"));
  if (st == nullptr) return errs::Fail(openErr("opus_decode status {}", -1));
  // The packet length is passed to libopus as int32, so anything larger is refused before the
  // cast.
  if (packet.size() > INT32_MAX) return errs::Fail(openErr("opus_decode status {}", -1));
  int32_t n =
      fns.decode(st, packet.data(), static_cast<int32_t>(packet.size()), buf.data(), kFrameSize, 0);
  if (n < 0) return errs::Fail(openErr("opus_decode status {}", n));
  // Anything but a full 960-sample frame is an error, so a successful call returns exactly
  // kFrameBytes bytes.
  if (n != kFrameSize) return errs::Fail(openErr("opus_decode returned {} samples", n));
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), kFrameBytes);
}

errs::Status OpusDecoder::Close() {
  if (closed) return {};
  closed = true;
  if (st != nullptr) fns.decoder_destroy(st);
  st = nullptr;
  return fns.lib.Close();
}

bool OpusAvailable() {
  // Checked once per process and cached; the library is opened only to see that it loads, then
  // closed.
  static const bool ok = [] {
    auto lib = dl::Open(kNames, kSymbols);
    if (!lib) return false;
    (void)lib->Close();
    return true;
  }();
  return ok;
}

}  // namespace velmora::audio
