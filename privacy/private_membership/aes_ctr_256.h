// AES-256 in counter mode (NIST SP 800-38A: the whole 16-byte IV is the first counter block,
// incremented as one big-endian number) for the two CTR ciphers. No integrity protection: a wrong
// key or an altered ciphertext decrypts to wrong bytes without error.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace private_membership {
namespace internal {

inline constexpr size_t kAesCtr256KeySize = 32;
inline constexpr size_t kAesCtrIvSize = 16;

// `input` transformed under `key` from the counter block `iv` (encryption and decryption are the
// same transform; `encrypt` chooses the messages of a failure). Inputs longer than the cipher
// call takes (2^31 - 1 bytes) are refused.
absl::StatusOr<std::string> AesCtr256(absl::string_view key, absl::string_view iv,
                                      absl::string_view input, bool encrypt);

// Copies the key, or fails with "Key size is invalid.".
absl::StatusOr<std::string> CheckedAesCtr256Key(absl::string_view key);

}  // namespace internal
}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_H_
