// AesCtr256NoAuth: AES-256-CTR under a fresh random 16-byte IV per encryption. The ciphertext is
// the IV followed by the CTR output (plaintext length + 16 bytes). Encryption scheme 2 of a
// membership response. No integrity protection.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_NO_AUTH_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_NO_AUTH_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace private_membership {

class AesCtr256NoAuth final : public Cipher {
 public:
  // The key must be 32 bytes.
  static absl::StatusOr<std::unique_ptr<AesCtr256NoAuth>> Create(absl::string_view key);

  ~AesCtr256NoAuth() override;

  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const override;
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const override;

 private:
  explicit AesCtr256NoAuth(std::string key);

  std::string key_;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_NO_AUTH_H_
