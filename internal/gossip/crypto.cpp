/*
 * Seals and opens messages with AES-256-GCM under one 32-byte key, which is copied into each
 * Cipher. A sealed message is the version byte, a fresh random 12-byte nonce, ciphertext as long
 * as the plaintext, and the 16-byte tag. The version byte is authenticated as additional data, so
 * changing it fails the tag check. Every failure on the open side, from a short buffer to a wrong
 * key, is reported as ErrAuth.
 */
#include "internal/gossip/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace velmora::gossip {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CtxPtr newCtx() {
  return CtxPtr(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

}  // namespace

errs::Result<Cipher> Cipher::New(std::span<const uint8_t> key) {
  // Any other length, including empty, is rejected before anything is copied.
  if (key.size() != kKeyBytes) return errs::Fail(ErrBadKey);
  Cipher c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  return c;
}

std::vector<uint8_t> Cipher::Seal(std::span<const uint8_t> plain) const {
  // GCM adds no padding, so plain.size() plus the fixed overhead is the exact final size.
  std::vector<uint8_t> out(kSealOverhead + plain.size());
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  uint8_t* body = nonce + kNonce;
  if (RAND_bytes(nonce, kNonce) != 1) std::abort();  // no randomness: nothing safe to send
  auto ctx = newCtx();
  int len = 0;
  // Each step must return 1. The update with a null output feeds out[0] as additional data, Final
  // writes no further bytes in GCM, and the tag goes right after the ciphertext at body +
  // plain.size().
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) == 1 &&  // version as AAD
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + plain.size()) == 1;
  if (!ok) std::abort();  // only an allocation failure inside libcrypto gets here
  return out;
}

errs::Result<std::vector<uint8_t>> Cipher::Open(std::span<const uint8_t> sealed) const {
  // A buffer too short to hold the version, nonce and tag, or one with another version, is refused
  // before any decryption.
  if (sealed.size() < kSealOverhead || sealed[0] != kVersion) return errs::Fail(ErrAuth);
  const uint8_t* nonce = sealed.data() + 1;
  const uint8_t* body = nonce + kNonce;
  const size_t n = sealed.size() - kSealOverhead;
  std::vector<uint8_t> out(n);
  std::array<uint8_t, kTag> tag;
  // The tag is the last 16 bytes.
  std::copy_n(body + n, kTag, tag.begin());
  auto ctx = newCtx();
  int len = 0;
  // The expected tag is set before Final, where a mismatch shows up as failure; out is returned
  // only when Final succeeds.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  if (!ok) return errs::Fail(ErrAuth);
  return out;
}

}  // namespace velmora::gossip
