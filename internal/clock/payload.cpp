/*
 * Converts a clock packet to and from its 48-byte wire form: the shared frame header fills bytes 0
 * to 23, then t1, t2 and t3 follow as 64-bit values at 24, 32 and 40. Encoding takes type, gen and
 * seq from the packet and always claims a 24-byte payload.
 */
#include "internal/clock/payload.h"

namespace velmora::clock {

std::array<uint8_t, kPacketLen> encodePacket(const Packet& p) {
  std::array<uint8_t, kPacketLen> b{};
  stream::Header h;
  h.Type = p.Type;
  h.Gen = p.Gen;
  h.Seq = p.Seq;
  h.PayloadLen = kPacketPayloadLen;
  h.Encode(std::span<uint8_t, stream::kHeaderLen>(b.data(), stream::kHeaderLen));
  stream::PutU64(b.data() + 24, static_cast<uint64_t>(p.T1));
  stream::PutU64(b.data() + 32, static_cast<uint64_t>(p.T2));
  stream::PutU64(b.data() + 40, static_cast<uint64_t>(p.T3));
  return b;
}

errs::Result<Packet> decodePacket(std::span<const uint8_t> b) {
  auto h = stream::Header::Decode(b);
  if (!h) return errs::Fail(h.error());
  // Both limits are needed: a valid header may claim 24 payload bytes on a shorter datagram, and a
  // full datagram may carry a header claiming fewer; surplus payload is accepted and ignored.
  if (h->PayloadLen < kPacketPayloadLen || b.size() < kPacketLen) {
    return errs::Fail(stream::ErrShortBuffer);
  }
  Packet p;
  p.Type = h->Type;
  p.Gen = h->Gen;
  p.Seq = h->Seq;
  p.T1 = static_cast<int64_t>(stream::GetU64(b.data() + 24));
  p.T2 = static_cast<int64_t>(stream::GetU64(b.data() + 32));
  p.T3 = static_cast<int64_t>(stream::GetU64(b.data() + 40));
  return p;
}

}  // namespace velmora::clock
