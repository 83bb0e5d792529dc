/*
 * Implements the byte-level helpers and the scheme dispatch behind value decryption.
 * DecryptWithScheme builds a fresh cipher with CreateCipherForScheme on each call and decrypts.
 * For schemes 1 and 3 it then unpacks the plaintext with DeserializeLengthPrefixedBytes.
 */
#include "privacy/private_membership/crypto_utils.h"

#include "absl/strings/str_cat.h"
#include "privacy/private_membership/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"
#include "privacy/private_membership/aes_gcm_256.h"

namespace private_membership {

absl::StatusOr<std::string> TruncateHash(absl::string_view bytes, int bit_length) {
  // The 64-bit product keeps 8 * size from overflowing; a 32-byte input allows up to 256 bits.
  if (bit_length < 0 || static_cast<uint64_t>(bit_length) > uint64_t{8} * bytes.size()) {
    return absl::InvalidArgumentError("Truncation bit length out of bounds.");
  }
  if (bit_length == 0) return std::string();
  // Takes whole bytes, rounded up: 10 bits need (10 + 7) / 8 = 2 bytes.
  std::string truncated(bytes.substr(0, (bit_length + 7) / 8));
  const int remainder = bit_length % 8;
  if (remainder != 0) {
    // Keeps the top remainder bits of the last byte: for 10 bits the remainder is 2, and the mask
    // ((1 << 2) - 1) << 6 is 0xC0.
    const unsigned mask = ((1u << remainder) - 1) << (8 - remainder);
    truncated.back() = static_cast<char>(static_cast<unsigned char>(truncated.back()) & mask);
  }
  return truncated;
}

std::string PadOrTruncate(absl::string_view bytes, size_t length) {
  std::string result(bytes.substr(0, length));
  // Pads with the character '0', not a zero byte; longer input was already cut by the substr.
  result.resize(length, '0');
  return result;
}

absl::StatusOr<std::string> DeserializeLengthPrefixedBytes(absl::string_view bytes) {
  // At least four bytes are needed for the length field. Exactly four bytes with a zero length
  // give an empty value.
  if (bytes.size() <= 3) {
    return absl::InvalidArgumentError("Invalid bytes does not encode length.");
  }
  uint64_t length = 0;
  // Reads the length little-endian, starting from byte 3 so that it ends up highest: bytes 05 00
  // 00 00 give 5.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(bytes[i]);
  // The sum is computed in 64 bits, so adding 4 to a length near 2^32 cannot wrap.
  if (bytes.size() < length + 4) return absl::InvalidArgumentError("Incorrect bytes length.");
  return std::string(bytes.substr(4, length));
}

absl::StatusOr<std::unique_ptr<Cipher>> CreateCipherForScheme(int32_t encryption_scheme,
                                                              absl::string_view key) {
  switch (encryption_scheme) {
    case AES_CTR_256_WITH_FIXED_IV:
      return AesCtr256WithFixedIV::Create(key);
    case AES_CTR_256_NO_AUTH:
      return AesCtr256NoAuth::Create(key);
    case AES_GCM_256:
      return AesGcm256::Create(key);
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported encryption scheme: ", encryption_scheme));
  }
}

absl::StatusOr<std::string> DecryptWithScheme(absl::string_view key, absl::string_view ciphertext,
                                              int32_t encryption_scheme) {
  absl::StatusOr<std::unique_ptr<Cipher>> cipher = CreateCipherForScheme(encryption_scheme, key);
  if (!cipher.ok()) return cipher.status();
  absl::StatusOr<std::string> plaintext = (*cipher)->Decrypt(ciphertext);
  // A scheme 2 plaintext is returned as it is. For the other schemes a failed decryption returns
  // its error, and a successful one is unpacked.
  if (!plaintext.ok() || encryption_scheme == AES_CTR_256_NO_AUTH) return plaintext;
  return DeserializeLengthPrefixedBytes(*plaintext);
}

}  // namespace private_membership
