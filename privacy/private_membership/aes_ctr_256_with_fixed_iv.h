// AesCtr256WithFixedIV: AES-256-CTR from the all-zero counter block, with no IV in the
// ciphertext, which is exactly as long as the plaintext. Deterministic: the same key and
// plaintext always give the same bytes, so a key must never encrypt two different values.
// Encryption scheme 1 of a membership response, where each key is derived from one id. No
// integrity protection.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_WITH_FIXED_IV_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_WITH_FIXED_IV_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace private_membership {

class AesCtr256WithFixedIV final : public Cipher {
 public:
  // The key must be 32 bytes.
  static absl::StatusOr<std::unique_ptr<AesCtr256WithFixedIV>> Create(absl::string_view key);

  ~AesCtr256WithFixedIV() override;

  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const override;
  // An empty ciphertext decrypts to empty bytes.
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const override;

 private:
  explicit AesCtr256WithFixedIV(std::string key);

  std::string key_;
  std::string iv_;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_WITH_FIXED_IV_H_
