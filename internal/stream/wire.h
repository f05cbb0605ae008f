// The framing shared by every audio, clock and control message: a fixed
// 24-byte big-endian header followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::stream {

inline constexpr uint8_t kMagic = 0xE5;
inline constexpr size_t kHeaderLen = 24;
// The largest message: a UDP datagram can carry no more.
inline constexpr size_t kMaxMessage = 65536;

// Message types (the header's second byte). Unlisted values are unassigned
// and dropped silently by every receiver.
inline constexpr uint8_t TypeFrame = 0x01;
inline constexpr uint8_t TypeParity = 0x02;
inline constexpr uint8_t TypeClockProbe = 0x10;
inline constexpr uint8_t TypeClockReply = 0x11;
inline constexpr uint8_t TypeHello = 0x20;
inline constexpr uint8_t TypeBye = 0x21;
inline constexpr uint8_t TypeRestart = 0x22;
inline constexpr uint8_t TypeReconfig = 0x23;
inline constexpr uint8_t TypeAttach = 0x30;
inline constexpr uint8_t TypeDetach = 0x31;
inline constexpr uint8_t TypeSetVolume = 0x32;
inline constexpr uint8_t TypeSetDelay = 0x33;
inline constexpr uint8_t TypeSetCap = 0x34;
inline constexpr uint8_t TypeSetEqualize = 0x35;
inline constexpr uint8_t TypeSetChannel = 0x36;
inline constexpr uint8_t TypeStatus = 0x40;
inline constexpr uint8_t TypeStatusPoll = 0x41;

inline const errs::Kind ErrShortBuffer{"wire: buffer shorter than header"};
inline const errs::Kind ErrBadMagic{"wire: bad magic"};

struct Header {
  uint8_t Magic = kMagic;
  uint8_t Type = 0;
  uint32_t Gen = 0;
  uint64_t Seq = 0;  // frame, first frame of a parity block, or probe number
  int64_t PTS = 0;   // master-clock ns of the frame's first sample
  uint16_t PayloadLen = 0;

  // Writes the 24 header bytes as they are held, PayloadLen included.
  void Encode(std::span<uint8_t, kHeaderLen> dst) const;
  // Appends the header and then the payload. The length written is the
  // payload's own (its low 16 bits); PayloadLen is not consulted. With a
  // reused destination whose capacity suffices nothing is allocated.
  void AppendFrame(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) const;
  // Parses and checks the length and the magic; the payload is not looked at.
  static errs::Result<Header> Decode(std::span<const uint8_t> b);

  bool operator==(const Header&) const = default;
};

struct Frame {
  Header H;
  // A view into the decoded bytes (24 .. 24 + PayloadLen), not a copy.
  std::span<const uint8_t> Payload;
};

// Decodes a whole message; bytes beyond the declared payload are ignored.
errs::Result<Frame> DecodeFrame(std::span<const uint8_t> b);

// Codec of the audio payload. Values other than PCM and Opus can arrive from
// the wire and read as PCM.
enum class Codec : uint8_t { PCM = 0, Opus = 1 };
// "opus" for Opus, "pcm" for every other value.
std::string_view String(Codec c);
// Opus for exactly "opus" or "OPUS", PCM for anything else.
Codec ParseCodec(std::string_view text);

enum class Transport : int { UDP = 0, TCP = 1 };
// "tcp" for TCP, "udp" for every other value.
std::string_view String(Transport t);
// TCP for exactly "tcp" or "TCP", UDP for anything else.
Transport ParseTransport(std::string_view text);

// Big-endian helpers shared by the payload codecs of this and other packages.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace velmora::stream
