// ID names nodes, groups, stream presets and Connect players: 16 random bytes
// whose text form is 32 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace velmora::id {

inline const errs::Kind ErrBadText{"id: want 32 hex chars"};

struct ID {
  std::array<uint8_t, 16> bytes{};

  // 32 lower-case hex digits, first byte first.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // The first 8 hex digits, used for default names.
  std::string Short() const { return String().substr(0, 8); }
  bool IsZero() const;

  auto operator<=>(const ID&) const = default;
};

// New draws 16 bytes from the system's cryptographic random source; the
// process aborts ("id: crypto/rand failed: …") if that source fails.
ID New();

// Parse accepts exactly 32 hex digits of either case; no trimming.
errs::Result<ID> Parse(std::string_view text);
inline errs::Result<ID> UnmarshalText(std::string_view text) {
  return Parse(text);
}

}  // namespace velmora::id

template <>
struct std::hash<velmora::id::ID> {
  size_t operator()(const velmora::id::ID& v) const noexcept {
    size_t h = 0;
    for (uint8_t b : v.bytes)
      h = h * 131 + b;
    return h;
  }
};

template <>
struct fmt::formatter<velmora::id::ID> : fmt::formatter<std::string_view> {
  auto format(const velmora::id::ID& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
