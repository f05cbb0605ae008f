/*
 * Serializes and parses the control-message payloads as fixed-layout byte records. Each AppendTo
 * grows the destination vector by the record's length through grow and writes its fields at fixed
 * offsets with the Put helpers. Each Decode function first checks the minimum length, failing with
 * ErrMalformedControl when the input is short, then reads the same offsets back and ignores any
 * further bytes. Signed fields travel as their unsigned bit pattern and are cast back on decode.
 */
#include "internal/stream/control.h"

#include <algorithm>
#include <cstring>

namespace velmora::stream {

namespace {

// The returned pointer is only valid until dst is resized again, so callers write the whole record
// before appending anything else.
uint8_t* grow(std::vector<uint8_t>& dst, size_t n) {
  const size_t at = dst.size();
  dst.resize(at + n);
  return dst.data() + at;
}

}  // namespace

void put4(uint8_t* dst, const netx::Endpoint& addr) {
  if (addr.IsV4()) {
    std::memcpy(dst, addr.addr.data(), 4);
  } else {
    std::memset(dst, 0, 4);
  }
}

netx::Endpoint addr4(const uint8_t* src) {
  return netx::Endpoint::V4({src[0], src[1], src[2], src[3]}, 0);
}

void AttachPayload::AppendTo(std::vector<uint8_t>& dst) const {
  // Layout: Source address at 0–3 and its port at 4–5, Clock address at 6–9 and its port at 10–11,
  // codec at 12, transport at 13, and BufferMs at 14–15, which adds up to kAttachLen.
  uint8_t* p = grow(dst, kAttachLen);
  put4(p, Source);
  PutU16(p + 4, Source.port);
  put4(p + 6, Clock);
  PutU16(p + 10, Clock.port);
  // Both enums are narrowed to one byte, so an enumerator above 255 would not survive the round
  // trip.
  p[12] = static_cast<uint8_t>(Codec);
  p[13] = static_cast<uint8_t>(Transport);
  PutU16(p + 14, BufferMs);
}

errs::Result<AttachPayload> DecodeAttach(std::span<const uint8_t> b) {
  if (b.size() < kAttachLen) return errs::Fail(ErrMalformedControl);
  const uint8_t* p = b.data();
  AttachPayload a;
  a.Source = addr4(p);
  a.Source.port = GetU16(p + 4);
  a.Clock = addr4(p + 6);
  a.Clock.port = GetU16(p + 10);
  // The enum casts do not validate the byte; an undefined value is carried through unchanged.
  a.Codec = static_cast<stream::Codec>(p[12]);
  a.Transport = static_cast<stream::Transport>(p[13]);
  a.BufferMs = GetU16(p + 14);
  return a;
}

void StatusPayload::AppendTo(std::vector<uint8_t>& dst) const {
  uint8_t* p = grow(dst, kStatusLen);
  // Layout: NodeID at 0–15, a flags byte at 16 (Synced 1, Playing 2, Calibrated 4), and Buffered
  // at 17–18. Eight-byte fields then follow from 19, except RatePPMx1000, which takes four bytes
  // at 43; the last field ends at 103, which is kStatusLen.
  std::memcpy(p, NodeID.bytes.data(), 16);
  p[16] = static_cast<uint8_t>((Synced ? 1 : 0) | (Playing ? 2 : 0) | (Calibrated ? 4 : 0));
  PutU16(p + 17, Buffered);
  PutU64(p + 19, LastSeq);
  // Negative values are written as their two's-complement pattern, so -14 is stored as
  // 0xfffffffffffffff2 and the decode cast restores -14.
  PutU64(p + 27, static_cast<uint64_t>(OffsetNs));
  PutU64(p + 35, static_cast<uint64_t>(RTTNs));
  PutU32(p + 43, static_cast<uint32_t>(RatePPMx1000));
  PutU64(p + 47, Played);
  PutU64(p + 55, Silence);
  PutU64(p + 63, Late);
  PutU64(p + 71, static_cast<uint64_t>(DeviceDelayNs));
  PutU64(p + 79, static_cast<uint64_t>(PhaseErrNs));
  PutU64(p + 87, SamplesInjected);
  PutU64(p + 95, SamplesDropped);
}

errs::Result<StatusPayload> DecodeStatus(std::span<const uint8_t> b) {
  if (b.size() < kStatusLen) return errs::Fail(ErrMalformedControl);
  const uint8_t* p = b.data();
  StatusPayload s;
  std::memcpy(s.NodeID.bytes.data(), p, 16);
  // Only the low three bits are read; the other bits of the flags byte have no meaning.
  s.Synced = (p[16] & 1) != 0;
  s.Playing = (p[16] & 2) != 0;
  s.Calibrated = (p[16] & 4) != 0;
  s.Buffered = GetU16(p + 17);
  s.LastSeq = GetU64(p + 19);
  s.OffsetNs = static_cast<int64_t>(GetU64(p + 27));
  s.RTTNs = static_cast<int64_t>(GetU64(p + 35));
  s.RatePPMx1000 = static_cast<int32_t>(GetU32(p + 43));
  s.Played = GetU64(p + 47);
  s.Silence = GetU64(p + 55);
  s.Late = GetU64(p + 63);
  s.DeviceDelayNs = static_cast<int64_t>(GetU64(p + 71));
  s.PhaseErrNs = static_cast<int64_t>(GetU64(p + 79));
  s.SamplesInjected = GetU64(p + 87);
  s.SamplesDropped = GetU64(p + 95);
  return s;
}

void SetVolPayload::AppendTo(std::vector<uint8_t>& dst) const {
  uint8_t* p = grow(dst, 2);
  p[0] = Percent;
  p[1] = Mute ? 1 : 0;
}

errs::Result<SetVolPayload> DecodeSetVol(std::span<const uint8_t> b) {
  if (b.size() < 2) return errs::Fail(ErrMalformedControl);
  // The percent is clamped, so 150 decodes as 100, and only bit 0 of the second byte sets Mute.
  return SetVolPayload{std::min<uint8_t>(b[0], 100), (b[1] & 1) != 0};
}

void SetDelayPayload::AppendTo(std::vector<uint8_t>& dst) const {
  // The int16 is stored as its bit pattern: -250 becomes 0xff06, and DecodeSetDelay casts it back
  // to -250.
  PutU16(grow(dst, 2), static_cast<uint16_t>(DelayMs));
}

errs::Result<SetDelayPayload> DecodeSetDelay(std::span<const uint8_t> b) {
  if (b.size() < 2) return errs::Fail(ErrMalformedControl);
  // Any two bytes are accepted, so a high first byte decodes as a negative delay.
  return SetDelayPayload{static_cast<int16_t>(GetU16(b.data()))};
}

void SetCapPayload::AppendTo(std::vector<uint8_t>& dst) const {
  uint8_t* p = grow(dst, 2);
  p[0] = Value;
  p[1] = Flag ? 1 : 0;
}

errs::Result<SetCapPayload> DecodeSetCap(std::span<const uint8_t> b) {
  if (b.size() < 2) return errs::Fail(ErrMalformedControl);
  return SetCapPayload{b[0], (b[1] & 1) != 0};
}

void SetEqualizePayload::AppendTo(std::vector<uint8_t>& dst) const {
  // The full 0..65535 range is carried with no clamp.
  PutU16(grow(dst, 2), EqualizeMs);
}

errs::Result<SetEqualizePayload> DecodeSetEqualize(std::span<const uint8_t> b) {
  if (b.size() < 2) return errs::Fail(ErrMalformedControl);
  return SetEqualizePayload{GetU16(b.data())};
}

void SetChannelPayload::AppendTo(std::vector<uint8_t>& dst) const {
  *grow(dst, 1) = Channel;
}

errs::Result<SetChannelPayload> DecodeSetChannel(std::span<const uint8_t> b) {
  // Any byte value is accepted; the meaning of the value is left to whoever consumes the payload.
  if (b.empty()) return errs::Fail(ErrMalformedControl);
  return SetChannelPayload{b[0]};
}

}  // namespace velmora::stream
