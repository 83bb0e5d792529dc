// AesGcm256: AES-256-GCM (NIST SP 800-38D) with a fresh random 96-bit nonce per encryption, a
// 128-bit tag and no associated data. The ciphertext is the nonce, the GCM ciphertext and the
// tag: plaintext length + 28 bytes. Encryption scheme 3 of a membership response.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_GCM_256_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_GCM_256_H_

#include <openssl/aead.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace private_membership {

class AesGcm256 final : public Cipher {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;

  // The key must be 32 bytes.
  static absl::StatusOr<std::unique_ptr<AesGcm256>> Create(absl::string_view key);

  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const override;
  // Fails unless the tag verifies.
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const override;

 private:
  explicit AesGcm256(bssl::UniquePtr<EVP_AEAD_CTX> context);

  bssl::UniquePtr<EVP_AEAD_CTX> context_;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_GCM_256_H_
