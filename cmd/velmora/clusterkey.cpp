/*
 * Turns the --cluster-key setting into the 32-byte gossip key. A setting that names a regular file
 * is replaced by that file's contents. The text is trimmed, then tried as 64 hex digits, and
 * failing that as base64 that must decode to exactly 32 bytes.
 */
#include "cmd/velmora/clusterkey.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "internal/config/text.h"

namespace velmora::cmd {

namespace {

constexpr size_t kKeyBytes = 32;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view s) {
  if (s.size() != 2 * kKeyBytes) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Standard or URL-safe alphabet, padding optional.
std::optional<std::vector<uint8_t>> fromBase64(std::string_view s) {
  // Padding is stripped first, so the padded form and the unpadded 43-character form decode alike.
  while (!s.empty() && s.back() == '=')
    s.remove_suffix(1);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int d = base64Digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    // A byte is emitted each time 8 bits gather, and any remainder under 8 is dropped: 43 digits
    // give 258 bits, hence 32 bytes and 2 spare bits. Only acc's low bits are read, so bits
    // shifted out of the top do no harm.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

errs::Result<std::vector<uint8_t>> resolveClusterKey(const std::string& setting) {
  if (config::trimSpace(setting).empty()) return std::vector<uint8_t>{};
  std::string text = setting;
  // A directory or missing path is not read. It falls through as key text, which then fails the
  // format check.
  if (isRegularFile(setting)) {
    std::ifstream in(setting, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The read error names the path, never the file's contents.
    if (!in) return errs::Fail(errs::Errorf("cluster key: read {}: unreadable", setting));
    text = ss.str();
  }
  const std::string_view key = config::trimSpace(text);
  if (auto k = fromHex(key)) return *k;
  // The size check matters only for base64, since fromHex already requires exactly 64 digits.
  if (auto k = fromBase64(key); k && k->size() == kKeyBytes) return *k;
  return errs::Fail(ErrClusterKeyFormat);
}

}  // namespace velmora::cmd
