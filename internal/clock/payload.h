// The clock packet: a frame header of type probe or reply, then t1, t2, t3.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/errs/errs.h"
#include "internal/stream/wire.h"

namespace velmora::clock {

inline constexpr size_t kPacketLen = 48;
inline constexpr uint16_t kPacketPayloadLen = 24;

struct Packet {
  uint8_t Type = stream::TypeClockProbe;
  uint32_t Gen = 0;
  uint64_t Seq = 0;  // probe number
  int64_t T1 = 0;    // follower's local time at sending
  int64_t T2 = 0;    // master's time at arrival (0 in a probe)
  int64_t T3 = 0;    // master's time at the reply's departure (0 in a probe)

  bool operator==(const Packet&) const = default;
};

std::array<uint8_t, kPacketLen> encodePacket(const Packet& p);
// Header errors as for any frame; besides, a payload length below 24 or a
// datagram below 48 bytes is ErrShortBuffer. The type is not checked.
errs::Result<Packet> decodePacket(std::span<const uint8_t> b);

}  // namespace velmora::clock
