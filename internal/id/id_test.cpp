/*
 * Tests that IDs parse and print as text, that malformed text is rejected, and that New gives
 * distinct non-zero values that survive a text round trip.
 */
#include "internal/id/id.h"

#include <set>

#include <gtest/gtest.h>

namespace velmora::id {
namespace {

TEST(ID, ParseAndText) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  auto a = Parse(lower);
  auto b = Parse("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Upper and lower case parse to the same ID, but String always writes lower case.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->String(), lower);
  EXPECT_EQ(a->Short(), "00112233");
  EXPECT_EQ(a->bytes[0], 0x00);
  EXPECT_EQ(a->bytes[15], 0xff);
  EXPECT_FALSE(a->IsZero());
  EXPECT_TRUE(ID{}.IsZero());
  EXPECT_EQ(ID{}.String(), std::string(32, '0'));
}

TEST(ID, ParseRejects) {
  const std::string_view bad[] = {
      "0011223344556677889900aabbccddee1",  // 33
      "0011223344556677889900aabbccdde",    // 31
      "0011223344556677889900aabbccddeg",   // non-hex
      " 0011223344556677889900aabbccddee",  // leading blank
      "0011223344556677889900aabbccddee ",  // trailing blank, 33
      "",
  };
  for (auto text : bad) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Every failure carries the same ErrBadText kind and message, whatever is wrong with the text.
    EXPECT_TRUE(r.error().Is(ErrBadText));
    EXPECT_EQ(r.error().Text(), "id: want 32 hex chars");
  }
}

TEST(ID, NewIsRandom) {
  std::set<ID> seen;
  for (int i = 0; i < 64; i++) {
    ID v = New();
    // A zero value from New is possible in principle, but the odds are 2^-128 per draw.
    EXPECT_FALSE(v.IsZero());
    auto back = Parse(v.String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
    seen.insert(v);
  }
  // 64 draws with no repeat; a collision between random 16-byte values would practically never
  // happen.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velmora::id
