/*
 * Wraps AesCtr256 with a constant all-zero counter block held in iv_, so the output is the bare
 * CTR stream with no IV prefix. Create checks the key, and the destructor wipes it.
 */
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"

#include <openssl/mem.h>

#include "privacy/private_membership/aes_ctr_256.h"

namespace private_membership {

AesCtr256WithFixedIV::AesCtr256WithFixedIV(std::string key)
    : key_(std::move(key)), iv_(internal::kAesCtrIvSize, '\0') {}

AesCtr256WithFixedIV::~AesCtr256WithFixedIV() { OPENSSL_cleanse(key_.data(), key_.size()); }

absl::StatusOr<std::unique_ptr<AesCtr256WithFixedIV>> AesCtr256WithFixedIV::Create(
    absl::string_view key) {
  absl::StatusOr<std::string> checked = internal::CheckedAesCtr256Key(key);
  if (!checked.ok()) return checked.status();
  return std::unique_ptr<AesCtr256WithFixedIV>(new AesCtr256WithFixedIV(*std::move(checked)));
}

absl::StatusOr<std::string> AesCtr256WithFixedIV::Encrypt(absl::string_view plaintext) const {
  // The same key and plaintext always give the same ciphertext, of the plaintext's length.
  return internal::AesCtr256(key_, iv_, plaintext, true);
}

absl::StatusOr<std::string> AesCtr256WithFixedIV::Decrypt(absl::string_view ciphertext) const {
  if (ciphertext.data() == nullptr) {
    // An empty view may carry no buffer at all; that is empty bytes, not a missing ciphertext.
    if (ciphertext.empty()) return std::string();
    return absl::InternalError("Invalid null ciphertext.");
  }
  // Decrypt runs the same transform from the same zero counter as Encrypt, so it undoes it
  // exactly.
  return internal::AesCtr256(key_, iv_, ciphertext, false);
}

}  // namespace private_membership
