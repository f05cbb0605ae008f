/*
 * Tests the wire format and the cipher. It checks that every message alternative survives encode
 * and decode, that a compound carries its parts, and that each kind of malformed input fails with
 * its own error kind. It also checks that the member-count bound is inclusive, and that a sealed
 * buffer opens only with its own key and only when unaltered.
 */
#include "internal/gossip/wire.h"

#include <gtest/gtest.h>

#include "internal/gossip/crypto.h"

namespace velmora::gossip {
namespace {

netx::Endpoint ep(uint8_t last, uint16_t port) {
  return netx::Endpoint::V4({10, 0, 0, last}, port);
}

// The round trip is judged by re-encoding the decoded message and comparing bytes, so byte
// equality stands in for field equality. The cases include the 512-byte meta limit, an all-ones
// U32 and a 64-bit hash.
TEST(Wire, EveryMessageRoundTrips) {
  netx::Endpoint v6;
  v6.v6 = true;
  v6.addr[15] = 1;
  v6.port = 7946;
  const std::vector<Message> msgs = {
      PingMsg{7, "b", "a"},
      IndirectPingMsg{8, "c", v6, true},
      AckMsg{0xFFFFFFFF},
      NackMsg{9},
      SuspectMsg{3, "b", "a"},
      AliveMsg{4, "b", ep(2, 7946), std::vector<uint8_t>(kMaxMetaBytes, 0xAB)},
      DeadMsg{5, "b", "b"},
      UserMsg{{1, 2, 3}},
      UserMsg{{4}, true},
      DigestMsg{{1, 0xFFFFFFFFFFFFFFFFull}},
      WantMsg{{0x0123456789ABCDEFull}},
      PushPullMsg{true,
                  {MemberState{"a", ep(1, 1), {9}, 2, NodeState::Suspect},
                   MemberState{"b", v6, {}, 3, NodeState::Left}},
                  {4, 5, 6}},
  };
  for (const auto& m : msgs) {
    auto enc = Encode(m);
    auto dec = Decode(enc);
    ASSERT_TRUE(dec) << "type " << m.index() << ": " << dec.error().Text();
    EXPECT_EQ(dec->index(), m.index());
    EXPECT_EQ(Encode(*dec), enc) << "type " << m.index();
  }
}

TEST(Wire, CompoundCarriesItsParts) {
  std::vector<std::vector<uint8_t>> parts = {Encode(PingMsg{1, "x", "y"}), Encode(AckMsg{2})};
  auto dec = Decode(EncodeCompound(parts));
  ASSERT_TRUE(dec);
  auto* c = std::get_if<CompoundMsg>(&*dec);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Parts, parts);
}

TEST(Wire, BadInputIsAnErrorOfItsKind) {
  auto alive = Encode(AliveMsg{4, "node", ep(2, 7946), {1, 2}});
  auto bigMeta = alive;
  // The last four bytes are the meta length and the two meta bytes.
  bigMeta[bigMeta.size() - 4] = 0x02;  // meta length 0x0202 > 512
  bigMeta[bigMeta.size() - 3] = 0x02;
  auto badFamily = Encode(IndirectPingMsg{1, "t", ep(1, 1), false});
  // Offset 7 is the family byte: the type byte, 4 bytes of Seq, the name length and "t" come
  // before it; 5 is neither 4 nor 6.
  badFamily[1 + 4 + 1 + 1] = 5;
  const std::vector<std::vector<uint8_t>> one = {Encode(AckMsg{1})};
  auto compound = EncodeCompound(one);
  // Bytes 2 and 3 hold the single part's length; its low byte becomes 255 against a 5-byte Ack.
  compound[3] = 0xFF;  // part length beyond the datagram
  auto pushLie = Encode(PushPullMsg{false, {}, {}});
  // The U32 count starts at byte 2, after the type and Join bytes; setting its high byte to 0x7F
  // gives about 2.1 billion.
  pushLie[2] = 0x7F;  // two billion members in a handful of bytes
  auto digestLie = Encode(DigestMsg{{1}});
  // Byte 1 is the hash count, set one above the limit.
  digestLie[1] = static_cast<uint8_t>(kMaxDigest + 1);
  auto trailing = Encode(AckMsg{1});
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const errs::Kind* kind;
  } cases[] = {
      {"empty", {}, &ErrTruncated},
      {"unknown type", {0xEE, 1, 2}, &ErrUnknownType},
      {"type zero", {0}, &ErrUnknownType},
      {"truncated alive", std::vector<uint8_t>(alive.begin(), alive.end() - 3), &ErrTruncated},
      {"metadata over 512", bigMeta, &ErrTooLarge},
      {"bad address family", badFamily, &ErrTooLarge},
      {"compound part past end", compound, &ErrTruncated},
      {"member count lie", pushLie, &ErrTooLarge},
      {"trailing bytes", trailing, &ErrTooLarge},
      {"digest over its bound", digestLie, &ErrTooLarge},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name << ": " << r.error().Text();
  }
}

// The bound is inclusive: ten members pass with a limit of 10 and fail with 9.
TEST(Wire, MemberCountIsBounded) {
  PushPullMsg m;
  for (int i = 0; i < 10; i++)
    m.Members.push_back(MemberState{std::to_string(i), ep(1, 1), {}, 1, NodeState::Alive});
  auto enc = Encode(m);
  EXPECT_TRUE(Decode(enc, 10));
  auto r = Decode(enc, 9);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge));
}

TEST(Cipher, SealsAndRefusesTampering) {
  std::vector<uint8_t> key(kKeyBytes, 7), other(kKeyBytes, 8);
  auto c = Cipher::New(key);
  auto d = Cipher::New(other);
  ASSERT_TRUE(c && d);
  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
  auto sealed = c->Seal(plain);
  EXPECT_EQ(sealed.size(), plain.size() + kSealOverhead);
  // The plaintext must not appear verbatim anywhere in the sealed bytes.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.end()), sealed.end());
  auto opened = c->Open(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  EXPECT_FALSE(d->Open(sealed)) << "another key";
  // Flipping bit 0x40 of each byte in turn, including the overhead bytes, must make Open refuse.
  for (size_t i = 0; i < sealed.size(); i++) {
    auto bad = sealed;
    bad[i] ^= 0x40;
    EXPECT_FALSE(c->Open(bad)) << "flipped byte " << i;
  }
  // Input one byte shorter than the overhead is refused; an empty body seals and opens; a 16-byte
  // key is refused by New.
  EXPECT_FALSE(c->Open(std::span(sealed).first(kSealOverhead - 1)));
  EXPECT_TRUE(c->Open(c->Seal({}))) << "empty body";
  EXPECT_FALSE(Cipher::New(std::vector<uint8_t>(16, 1)));
}

}  // namespace
}  // namespace velmora::gossip
