/*
 * Encodes and decodes the fixed 24-byte big-endian header: magic at 0, type at 1, Gen at 2, Seq at
 * 6, PTS at 14 and PayloadLen at 22. Whole messages are built and split around this header, and
 * Codec and Transport are mapped to and from text by exact match.
 */
#include "internal/stream/wire.h"

namespace velmora::stream {

void Header::Encode(std::span<uint8_t, kHeaderLen> dst) const {
  uint8_t* p = dst.data();
  p[0] = Magic;
  p[1] = Type;
  PutU32(p + 2, Gen);
  PutU64(p + 6, Seq);
  PutU64(p + 14, static_cast<uint64_t>(PTS));
  PutU16(p + 22, PayloadLen);
}

void Header::AppendFrame(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) const {
  const size_t at = dst.size();
  // Resizing first lets the header be encoded in place. The copy h takes payload.size() cut to 16
  // bits (70000 becomes 4464) without changing *this.
  dst.resize(at + kHeaderLen);
  Header h = *this;
  h.PayloadLen = static_cast<uint16_t>(payload.size());
  h.Encode(std::span<uint8_t, kHeaderLen>(dst.data() + at, kHeaderLen));
  dst.insert(dst.end(), payload.begin(), payload.end());
}

errs::Result<Header> Header::Decode(std::span<const uint8_t> b) {
  if (b.size() < kHeaderLen) return errs::Fail(ErrShortBuffer);
  const uint8_t* p = b.data();
  if (p[0] != kMagic) return errs::Fail(ErrBadMagic);
  Header h;
  h.Magic = p[0];
  h.Type = p[1];
  h.Gen = GetU32(p + 2);
  h.Seq = GetU64(p + 6);
  h.PTS = static_cast<int64_t>(GetU64(p + 14));
  h.PayloadLen = GetU16(p + 22);
  return h;
}

errs::Result<Frame> DecodeFrame(std::span<const uint8_t> b) {
  auto h = Header::Decode(b);
  if (!h) return errs::Fail(h.error());
  // PayloadLen is at most 65535, so this sum cannot overflow. A declared length that runs past the
  // buffer also reports ErrShortBuffer.
  if (b.size() < kHeaderLen + h->PayloadLen) return errs::Fail(ErrShortBuffer);
  return Frame{*h, b.subspan(kHeaderLen, h->PayloadLen)};
}

std::string_view String(Codec c) {
  return c == Codec::Opus ? "opus" : "pcm";
}

Codec ParseCodec(std::string_view text) {
  return text == "opus" || text == "OPUS" ? Codec::Opus : Codec::PCM;
}

std::string_view String(Transport t) {
  return t == Transport::TCP ? "tcp" : "udp";
}

Transport ParseTransport(std::string_view text) {
  return text == "tcp" || text == "TCP" ? Transport::TCP : Transport::UDP;
}

}  // namespace velmora::stream
