/*
 * Runs AES-256-CTR for both CTR ciphers in one pass of a cipher context, and checks the key length
 * for their factories. Each Create calls CheckedAesCtr256Key first, so AesCtr256 can count on a
 * 32-byte key. The IV length is left to the caller; the two CTR ciphers pass 16 bytes.
 */
#include "privacy/private_membership/aes_ctr_256.h"

#include <openssl/cipher.h>

#include <climits>

namespace private_membership {
namespace internal {

// The key is copied only when its length matches exactly, so a 31- or 33-byte key fails.
absl::StatusOr<std::string> CheckedAesCtr256Key(absl::string_view key) {
  if (key.size() != kAesCtr256KeySize) {
    return absl::InvalidArgumentError("Key size is invalid.");
  }
  return std::string(key);
}

absl::StatusOr<std::string> AesCtr256(absl::string_view key, absl::string_view iv,
                                      absl::string_view input, bool encrypt) {
  // The cipher calls take lengths as int, so anything above INT_MAX is refused before the cast
  // below could wrap it.
  if (input.size() > static_cast<size_t>(INT_MAX)) {
    return absl::InvalidArgumentError(encrypt ? "Plaintext is too long."
                                              : "Ciphertext is too long.");
  }
  bssl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return absl::InternalError("Could not initialize EVP_CIPHER_CTX.");

  const auto* key_bytes = reinterpret_cast<const uint8_t*>(key.data());
  const auto* iv_bytes = reinterpret_cast<const uint8_t*>(iv.data());
  // Init reads 32 key bytes and 16 IV bytes through raw pointers, without the views' lengths, so
  // both views must be at least that long.
  const int init =
      encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_bytes, iv_bytes)
              : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_bytes, iv_bytes);
  if (init != 1) {
    return absl::InternalError(encrypt ? "Could not initialize encryption."
                                       : "Could not initialize decryption.");
  }

  // The output is sized to the input up front because CTR gives one output byte per input byte:
  // 100 bytes in gives 100 bytes out.
  std::string output(input.size(), '\0');
  int output_length = 0;
  const int input_length = static_cast<int>(input.size());
  auto* out = reinterpret_cast<uint8_t*>(output.data());
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  const int update = encrypt ? EVP_EncryptUpdate(ctx.get(), out, &output_length, in, input_length)
                             : EVP_DecryptUpdate(ctx.get(), out, &output_length, in, input_length);
  if (update != 1) {
    return absl::InternalError(encrypt ? "Encryption failed." : "Decryption failed.");
  }
  // CTR has no tail, so no finalisation; all output comes from the one update.
  if (output_length != input_length) {
    return absl::InternalError(encrypt ? "Ciphertext is incorrect size."
                                       : "Plaintext is incorrect size.");
  }
  return output;
}

}  // namespace internal
}  // namespace private_membership
