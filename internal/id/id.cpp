/*
 * Hex text form, zero test, random creation and parsing for 16-byte IDs.
 */
#include "internal/id/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmora::id {

std::string ID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts as 32 '0' characters and fills in two digits per byte, high nibble first: byte 0xa5
  // becomes "a5".
  std::string s(32, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return s;
}

bool ID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

ID New() {
  ID v;
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or fail with EINTR, so the loop reads until
  // all 16 bytes are filled and retries on an interrupt; any other error aborts the process.
  while (got < v.bytes.size()) {
    ssize_t n = getrandom(v.bytes.data() + got, v.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "id: crypto/rand failed: %s\n",
                   errs::Sys("getrandom", "", errno).Text().c_str());
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

errs::Result<ID> Parse(std::string_view text) {
  // The length is checked first, so a 32-character string with a blank in it fails on the hex
  // check instead.
  if (text.size() != 32) return errs::Fail(ErrBadText);
  ID v;
  for (size_t i = 0; i < 16; i++) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return errs::Fail(ErrBadText);
    // Combines the two digits into one byte: "A5" gives 10<<4 | 5 = 0xa5.
    v.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return v;
}

}  // namespace velmora::id
