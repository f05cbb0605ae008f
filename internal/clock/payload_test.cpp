/*
 * Checks the clock codec against one byte-exact encoding and against truncated, short-claiming,
 * foreign and oversized inputs.
 */
#include "internal/clock/payload.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::clock {
namespace {

TEST(ClockPacketTest, EncodesTheDocumentedBytes) {
  // T1 of -1 checks the signed-to-unsigned cast: it must appear as eight 0xff bytes and decode
  // back to -1.
  Packet p{stream::TypeClockReply, 0x01020304, 9, -1, 0x1122334455667788, 2};
  auto b = encodePacket(p);
  const uint8_t want[kPacketLen] = {
      0xe5, 0x11, 0x01, 0x02, 0x03, 0x04,              // magic, type, gen
      0,    0,    0,    0,    0,    0,    0,    9,     // seq
      0,    0,    0,    0,    0,    0,    0,    0,     // pts
      0,    24,                                        // payload length
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // t1
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // t2
      0,    0,    0,    0,    0,    0,    0,    2,     // t3
  };
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), std::vector<uint8_t>(want, want + 48));
  auto d = decodePacket(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, p);
}

TEST(ClockPacketTest, RejectsShortAndForeignInput) {
  auto good = encodePacket(Packet{});
  std::vector<uint8_t> b(good.begin(), good.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    // A null kind means the case must decode successfully.
    const errs::Kind* err;
  };
  // Byte 23 is the low byte of the payload length, so only the length check fails while the
  // datagram stays 48 bytes.
  std::vector<uint8_t> len23 = b;
  len23[23] = 23;
  std::vector<uint8_t> magic = b;
  magic[0] = 0;
  // One extra byte and a claimed length of 25: decoding must accept the surplus.
  std::vector<uint8_t> longer = b;
  longer.push_back(7);
  longer[23] = 25;
  // The 40-byte and header-only cases keep a valid header claiming 24 bytes, so the datagram-size
  // check rejects them.
  const Case cases[] = {
      {"40 bytes", std::vector<uint8_t>(b.begin(), b.begin() + 40), &stream::ErrShortBuffer},
      {"payload length 23", len23, &stream::ErrShortBuffer},
      {"bad magic", magic, &stream::ErrBadMagic},
      {"header only", std::vector<uint8_t>(b.begin(), b.begin() + 24), &stream::ErrShortBuffer},
      {"longer payload", longer, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodePacket(c.in);
    if (c.err) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(d.error().Is(*c.err));
    } else {
      EXPECT_TRUE(d.has_value());
    }
  }
}

}  // namespace
}  // namespace velmora::clock
