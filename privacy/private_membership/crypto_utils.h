// Small stateless helpers of the membership cryptography: cutting hashes to a number of bits,
// padding keys, unpacking length-prefixed values and decrypting a value under a response's
// encryption scheme. Every failure is an INVALID_ARGUMENT status with a fixed message, except the
// ciphers' own errors, which pass through unchanged.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_CRYPTO_UTILS_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_CRYPTO_UTILS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace private_membership {

// The encryption schemes a membership response names.
enum EncryptionScheme : int32_t {
  AES_CTR_256_WITH_FIXED_IV = 1,
  AES_CTR_256_NO_AUTH = 2,
  AES_GCM_256 = 3,
};

// The first `bit_length` bits of `bytes`, most significant first; the unused low bits of the last
// byte are cleared. Refuses a bit length below 0 or beyond the input.
absl::StatusOr<std::string> TruncateHash(absl::string_view bytes, int bit_length);

// The first `length` bytes of `bytes`, or `bytes` followed by '0' characters up to `length`.
std::string PadOrTruncate(absl::string_view bytes, size_t length);

// The value of a 4-byte little-endian length followed by that many bytes; anything after the
// value is ignored.
absl::StatusOr<std::string> DeserializeLengthPrefixedBytes(absl::string_view bytes);

// The cipher of scheme 1 (AesCtr256WithFixedIV), 2 (AesCtr256NoAuth) or 3 (AesGcm256).
absl::StatusOr<std::unique_ptr<Cipher>> CreateCipherForScheme(int32_t encryption_scheme,
                                                              absl::string_view key);

// Decrypts under the scheme; for schemes 1 and 3 the plaintext is length-prefixed and its value
// is returned, for scheme 2 the plaintext itself.
absl::StatusOr<std::string> DecryptWithScheme(absl::string_view key, absl::string_view ciphertext,
                                              int32_t encryption_scheme);

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_CRYPTO_UTILS_H_
