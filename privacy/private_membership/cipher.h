// private_membership::Cipher: the symmetric cipher behind one encryption scheme of a membership
// response (a member's value is encrypted under a key derived from its id). The concrete ciphers
// are AesCtr256NoAuth, AesCtr256WithFixedIV and AesGcm256; CreateCipherForScheme picks one by
// scheme number. Encrypt and Decrypt keep no state between calls, and a failed call leaves the
// cipher usable.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_CIPHER_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_CIPHER_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace private_membership {

class Cipher {
 public:
  virtual ~Cipher() = default;

  virtual absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const = 0;
  virtual absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const = 0;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_CIPHER_H_
