// The optional shared cluster key: AES-256-GCM over every datagram and every
// stream body, so that nothing crosses the network in the clear and anything
// without a valid tag is refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::gossip {

inline constexpr size_t kKeyBytes = 32;
// Version byte, 12-byte nonce, 16-byte tag.
inline constexpr size_t kSealOverhead = 1 + 12 + 16;

inline const errs::Kind ErrBadKey{"gossip: the cluster key must be 32 bytes"};
inline const errs::Kind ErrAuth{"gossip: message failed authentication"};

class Cipher {
 public:
  static errs::Result<Cipher> New(std::span<const uint8_t> key);

  // A random nonce per message; GCM's 96-bit nonces leave the collision risk
  // negligible for the few million messages a key sees.
  std::vector<uint8_t> Seal(std::span<const uint8_t> plain) const;
  errs::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> sealed) const;

 private:
  std::array<uint8_t, kKeyBytes> key_{};
};

}  // namespace velmora::gossip
