// Opus for canonical frames, with libopus loaded at run time: 48 kHz stereo,
// one 20 ms frame per packet, 128 kbit/s.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/audio/source.h"
#include "internal/dl/dl.h"

namespace velmora::audio {

struct opusFns {
  dl::Lib lib;
  void* (*encoder_create)(int32_t rate, int32_t channels, int32_t application,
                          int32_t* err) = nullptr;
  int32_t (*encoder_ctl)(void* st, int32_t request, ...) = nullptr;
  int32_t (*encode)(void* st, const int16_t* pcm, int32_t frameSize, uint8_t* out,
                    int32_t maxBytes) = nullptr;
  void (*encoder_destroy)(void* st) = nullptr;
  void* (*decoder_create)(int32_t rate, int32_t channels, int32_t* err) = nullptr;
  int32_t (*decode)(void* st, const uint8_t* data, int32_t len, int16_t* pcm, int32_t frameSize,
                    int32_t decodeFEC) = nullptr;
  void (*decoder_destroy)(void* st) = nullptr;
};

// Loads libopus.so.0 or libopus.so with the seven entry points; errors wrap
// dl::ErrUnavailable.
errs::Result<opusFns> loadOpus();
// The same from the first of names that opens.
errs::Result<opusFns> loadOpus(const std::vector<std::string>& names);

class OpusEncoder {
 public:
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // Encodes one canonical frame. The packet stays valid until the next call.
  errs::Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> frame);
  // The first call releases the state and the library; later calls succeed.
  errs::Status Close();

 private:
  friend errs::Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder();
  OpusEncoder() = default;
  opusFns fns;
  void* st = nullptr;
  std::array<int16_t, kFrameSamples> pcm{};
  std::array<uint8_t, 1500> buf{};
  bool closed = false;
};

class OpusDecoder {
 public:
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // Decodes one packet into a canonical frame, valid until the next call.
  errs::Result<std::span<const uint8_t>> Decode(std::span<const uint8_t> packet);
  errs::Status Close();

 private:
  friend errs::Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder();
  OpusDecoder() = default;
  opusFns fns;
  void* st = nullptr;
  std::array<int16_t, kFrameSamples> buf{};
  bool closed = false;
};

errs::Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder();
errs::Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder();

// Whether libopus can be loaded; probed once per process.
bool OpusAvailable();

}  // namespace velmora::audio
