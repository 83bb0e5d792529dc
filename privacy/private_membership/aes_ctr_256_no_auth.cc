/*
 * Wraps AesCtr256 with a fresh random IV for each message, carried in front of the ciphertext, and
 * wipes the key when the cipher is destroyed. Create checks the key before the private constructor
 * stores it. Encrypt and Decrypt only read key_, so one instance can serve many messages.
 */
#include "privacy/private_membership/aes_ctr_256_no_auth.h"

#include <openssl/mem.h>
#include <openssl/rand.h>

#include "privacy/private_membership/aes_ctr_256.h"

namespace private_membership {

using internal::kAesCtrIvSize;

AesCtr256NoAuth::AesCtr256NoAuth(std::string key) : key_(std::move(key)) {}

// Overwrites the key bytes before the string frees them.
AesCtr256NoAuth::~AesCtr256NoAuth() { OPENSSL_cleanse(key_.data(), key_.size()); }

absl::StatusOr<std::unique_ptr<AesCtr256NoAuth>> AesCtr256NoAuth::Create(absl::string_view key) {
  absl::StatusOr<std::string> checked = internal::CheckedAesCtr256Key(key);
  if (!checked.ok()) return checked.status();
  return std::unique_ptr<AesCtr256NoAuth>(new AesCtr256NoAuth(*std::move(checked)));
}

absl::StatusOr<std::string> AesCtr256NoAuth::Encrypt(absl::string_view plaintext) const {
  uint8_t iv[kAesCtrIvSize];
  // A new IV is drawn on each call, so the same plaintext encrypts differently each time. A failed
  // draw stops before any encryption.
  if (1 != RAND_bytes(iv, sizeof(iv))) return absl::InternalError("Could not generate an IV.");
  const absl::string_view iv_view(reinterpret_cast<const char*>(iv), sizeof(iv));
  absl::StatusOr<std::string> body = internal::AesCtr256(key_, iv_view, plaintext, true);
  if (!body.ok()) return body.status();
  // The layout is the IV, then the body: a 5-byte plaintext gives 16 + 5 = 21 bytes.
  std::string ciphertext(iv_view);
  ciphertext.append(*body);
  return ciphertext;
}

absl::StatusOr<std::string> AesCtr256NoAuth::Decrypt(absl::string_view ciphertext) const {
  if (ciphertext.data() == nullptr && !ciphertext.empty()) {
    return absl::InternalError("Invalid null ciphertext.");
  }
  // A ciphertext of exactly 16 bytes is only an IV and decrypts to empty bytes. The first 16 bytes
  // become the counter block and the rest is the CTR input.
  if (ciphertext.size() < kAesCtrIvSize) return absl::InternalError("Ciphertext is too short.");
  return internal::AesCtr256(key_, ciphertext.substr(0, kAesCtrIvSize),
                             ciphertext.substr(kAesCtrIvSize), false);
}

}  // namespace private_membership
