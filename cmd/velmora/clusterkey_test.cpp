/*
 * Checks that resolveClusterKey accepts the key as hex, padded or unpadded base64, or a file
 * holding it. Blank settings must yield no key, and anything else must be refused without being
 * echoed.
 */
#include "cmd/velmora/clusterkey.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
const std::string kBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Bytes 0 through 31, the key that every accepted non-blank case expects.
std::vector<uint8_t> counting() {
  std::vector<uint8_t> k;
  for (uint8_t i = 0; i < 32; i++)
    k.push_back(i);
  return k;
}

TEST(ClusterKey, TheKeyItselfOrAFileHoldingIt) {
  testsupport::TempDir dir;
  // The file puts blanks around the key, which resolution trims away.
  testsupport::WriteFile(dir / "key", "  " + kBase64 + "\n");
  testsupport::WriteFile(dir / "short", "abcd\n");
  // "secret" is neither 64 hex digits nor base64 of 32 bytes. The directory is not a regular file,
  // so its path is judged as key text and refused.
  struct {
    std::string setting;
    bool ok;
    std::vector<uint8_t> key;
  } cases[] = {
      {"", true, {}},
      {"  ", true, {}},
      {kHex, true, counting()},
      {kBase64, true, counting()},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true, counting()},  // unpadded
      {dir / "key", true, counting()},
      {kHex.substr(2), false, {}},            // 31 bytes
      {kHex.substr(0, 63) + "g", false, {}},  // not hex, not base64 of 32 bytes
      {"secret", false, {}},
      {dir / "short", false, {}},
      {dir.Path(), false, {}},  // a directory is no key file and no key
  };
  for (const auto& c : cases) {
    auto k = resolveClusterKey(c.setting);
    ASSERT_EQ(k.has_value(), c.ok) << c.setting;
    if (c.ok) {
      EXPECT_EQ(*k, c.key) << c.setting;
    } else {
      EXPECT_TRUE(k.error().Is(ErrClusterKeyFormat)) << k.error().Text();
      // The refusal never repeats what it was given.
      EXPECT_EQ(k.error().Text().find(c.setting), std::string::npos) << k.error().Text();
    }
  }
}

}  // namespace
}  // namespace velmora::cmd
