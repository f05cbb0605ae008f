/*
 * Unit tests for the control payload codecs. They round-trip each payload, pin the exact byte
 * layout of the attach record, and check that input one byte short is rejected with
 * ErrMalformedControl while trailing bytes are ignored. They also cover flag-bit masking, volume
 * clamping, signed values carried as bit patterns, and how put4 and addr4 treat ports and non-IPv4
 * addresses.
 */
#include "internal/stream/control.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::stream {
namespace {

TEST(ControlPayloadTest, AttachRoundTripsAndIgnoresTrailingBytes) {
  // The two endpoints differ in address and port, so writing Source and Clock into each other's
  // slots would break the equality check.
  AttachPayload a{netx::Endpoint::V4({10, 0, 0, 2}, 9200), netx::Endpoint::V4({10, 0, 0, 3}, 9091),
                  Codec::Opus, Transport::TCP, 2000};
  std::vector<uint8_t> b;
  a.AppendTo(b);
  ASSERT_EQ(b.size(), kAttachLen);
  auto d = DecodeAttach(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, a);

  b.push_back(0xff);  // 17 bytes: the first 16 count
  d = DecodeAttach(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, a);

  // 15 bytes is one short of kAttachLen.
  b.resize(15);
  d = DecodeAttach(b);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrMalformedControl));
  EXPECT_EQ(d.error().Text(), "stream: malformed control payload");
}

TEST(ControlPayloadTest, AttachWritesZerosForNonIPv4Addresses) {
  auto v6 = netx::Endpoint::Parse("[fe80::1]:9200");
  ASSERT_TRUE(v6.has_value());
  AttachPayload a{*v6, netx::Endpoint{}, Codec::PCM, Transport::UDP, 300};
  std::vector<uint8_t> b;
  a.AppendTo(b);
  // 0x23f0 is 9200, the source port in big-endian order. The default Clock endpoint writes all
  // zeros, PCM and UDP both encode as byte 0, and 0x012c is the 300 ms BufferMs.
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0x23, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x2c};
  EXPECT_EQ(b, want);
  auto d = DecodeAttach(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Source.IsV4());
  // The IPv6 source comes back as the IPv4 zero address, but its port is kept.
  EXPECT_EQ(d->Source.String(), "0.0.0.0:9200");

  // Unknown enumeration bytes pass through unchanged and print as defaults.
  b[12] = 7;
  b[13] = 2;
  d = DecodeAttach(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(String(d->Codec), "pcm");
  EXPECT_EQ(String(d->Transport), "udp");
}

TEST(ControlPayloadTest, StatusRoundTripsEveryField) {
  StatusPayload s;
  for (int i = 0; i < 16; i++)
    s.NodeID.bytes[i] = static_cast<uint8_t>(0xf0 + i);
  s.Synced = true;
  s.Playing = true;
  s.Calibrated = false;
  // Extreme values show that every signed field survives its unsigned bit pattern and that no
  // field is truncated.
  s.Buffered = 65535;
  s.LastSeq = UINT64_MAX;
  s.OffsetNs = INT64_MIN;
  s.RTTNs = INT64_MAX;
  s.RatePPMx1000 = INT32_MIN;
  s.Played = 11;
  s.Silence = 12;
  s.Late = 13;
  s.DeviceDelayNs = -14;
  s.PhaseErrNs = -15;
  s.SamplesInjected = 16;
  s.SamplesDropped = 17;
  std::vector<uint8_t> b;
  s.AppendTo(b);
  ASSERT_EQ(b.size(), kStatusLen);
  auto d = DecodeStatus(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, s);

  // 102 bytes is one short of kStatusLen.
  b.resize(102);
  d = DecodeStatus(b);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrMalformedControl));
}

TEST(ControlPayloadTest, StatusFlagsShareOneByte) {
  StatusPayload s;
  s.Calibrated = true;
  std::vector<uint8_t> b;
  s.AppendTo(b);
  EXPECT_EQ(b[16], 0x04);

  // 0xfa is 1111 1010 in binary: bits 0 and 2 are clear and bit 1 is set.
  b[16] = 0xfa;  // playing, plus bits nobody defined
  auto d = DecodeStatus(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->Synced);
  EXPECT_TRUE(d->Playing);
  EXPECT_FALSE(d->Calibrated);
}

TEST(ControlPayloadTest, SmallPayloads) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> one = {0x96};
  const std::vector<uint8_t> two = {0x96, 0xff};

  EXPECT_TRUE(DecodeSetVol(one).error().Is(ErrMalformedControl));
  EXPECT_TRUE(DecodeSetDelay(one).error().Is(ErrMalformedControl));
  EXPECT_TRUE(DecodeSetCap(one).error().Is(ErrMalformedControl));
  EXPECT_TRUE(DecodeSetEqualize(one).error().Is(ErrMalformedControl));
  EXPECT_TRUE(DecodeSetChannel(none).error().Is(ErrMalformedControl));

  // 0x96 = 150 percent is taken as 100; only bit 0 of a flags byte counts.
  EXPECT_EQ(*DecodeSetVol(two), (SetVolPayload{100, true}));
  EXPECT_EQ(*DecodeSetVol(std::vector<uint8_t>{55, 0xfe}), (SetVolPayload{55, false}));
  // The two bytes are read big-endian as 0x96ff, which is negative as an int16.
  EXPECT_EQ(DecodeSetDelay(two)->DelayMs, static_cast<int16_t>(0x96ff));
  EXPECT_EQ(*DecodeSetCap(two), (SetCapPayload{0x96, true}));
  EXPECT_EQ(DecodeSetEqualize(two)->EqualizeMs, 0x96ff);
  EXPECT_EQ(DecodeSetChannel(one)->Channel, 0x96);

  std::vector<uint8_t> b;
  // A negative delay round-trips through its unsigned encoding.
  SetDelayPayload{-250}.AppendTo(b);
  EXPECT_EQ(DecodeSetDelay(b)->DelayMs, -250);
  b.clear();
  SetEqualizePayload{65535}.AppendTo(b);
  EXPECT_EQ(DecodeSetEqualize(b)->EqualizeMs, 65535);
}

TEST(ControlPayloadTest, Put4AndAddr4) {
  uint8_t b[4] = {9, 9, 9, 9};
  // put4 keeps only the address, so port 5 is dropped and addr4 returns port 0.
  put4(b, netx::Endpoint::V4({1, 2, 3, 4}, 5));
  EXPECT_EQ(addr4(b), netx::Endpoint::V4({1, 2, 3, 4}, 0));
  // An IPv6 address is written as four zero bytes.
  put4(b, *netx::Endpoint::Parse("[::1]:1"));
  EXPECT_EQ(addr4(b), netx::Endpoint::V4({0, 0, 0, 0}, 0));
}

}  // namespace
}  // namespace velmora::stream
