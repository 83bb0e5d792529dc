/*
 * Seals and opens messages with AES-256-GCM through an AEAD context that Create builds once from
 * the key and that lives as long as the object. Encrypt puts a fresh nonce in front of the sealed
 * bytes and Decrypt reads it back from there, so the nonce never has to be stored apart. OpenSSL's
 * error text is appended to each failure message.
 */
#include "privacy/private_membership/aes_gcm_256.h"

#include <openssl/rand.h>

#include "absl/strings/str_cat.h"
#include "privacy/blinders/openssl_error.h"

namespace private_membership {

using ::blinders::OpenSSLErrorString;

AesGcm256::AesGcm256(bssl::UniquePtr<EVP_AEAD_CTX> context) : context_(std::move(context)) {}

absl::StatusOr<std::unique_ptr<AesGcm256>> AesGcm256::Create(absl::string_view key) {
  if (key.size() != kKeySize) {
    return absl::InvalidArgumentError(
        absl::StrCat("AesGcm256::Create : Key size must be ", kKeySize, " bytes."));
  }
  // The default tag length is 16 bytes, and that tag is the overhead added to each sealed message.
  bssl::UniquePtr<EVP_AEAD_CTX> context(
      EVP_AEAD_CTX_new(EVP_aead_aes_256_gcm(), reinterpret_cast<const uint8_t*>(key.data()),
                       key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH));
  if (context == nullptr) {
    return absl::InternalError("EVP_AEAD_CTX_new failed:" + OpenSSLErrorString());
  }
  return std::unique_ptr<AesGcm256>(new AesGcm256(std::move(context)));
}

absl::StatusOr<std::string> AesGcm256::Encrypt(absl::string_view plaintext) const {
  const size_t overhead = EVP_AEAD_max_overhead(EVP_AEAD_CTX_aead(context_.get()));
  // Checks that nonce, plaintext and tag fit in a std::string before the sum below is computed, so
  // the size cannot wrap.
  if (plaintext.size() > std::string().max_size() - kNonceSize - overhead) {
    return absl::InvalidArgumentError("Plaintext is too long.");
  }
  // One buffer holds everything, nonce first: a 10-byte plaintext gives 12 + 10 + 16 = 38 bytes.
  std::string ciphertext(kNonceSize + plaintext.size() + overhead, '\0');
  auto* nonce = reinterpret_cast<uint8_t*>(ciphertext.data());
  // The nonce is written straight into the first 12 bytes, which are then passed to seal as its
  // nonce.
  if (1 != RAND_bytes(nonce, kNonceSize)) {
    return absl::InternalError("RAND_bytes failed:" + OpenSSLErrorString());
  }
  size_t sealed_length = 0;
  // The sealed output goes after the nonce and is bounded by the remaining space. No associated
  // data is passed, so Decrypt must pass none either.
  if (1 != EVP_AEAD_CTX_seal(context_.get(), nonce + kNonceSize, &sealed_length,
                             ciphertext.size() - kNonceSize, nonce, kNonceSize,
                             reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                             nullptr, 0)) {
    return absl::InternalError("EVP_AEAD_CTX_seal failed:" + OpenSSLErrorString());
  }
  // Trims the buffer to what seal actually wrote.
  ciphertext.resize(kNonceSize + sealed_length);
  return ciphertext;
}

absl::StatusOr<std::string> AesGcm256::Decrypt(absl::string_view ciphertext) const {
  // Only the nonce length is checked here; a body shorter than the tag is left for open to reject.
  if (ciphertext.size() < kNonceSize) {
    return absl::InvalidArgumentError("Ciphertext is too short.");
  }
  const auto* nonce = reinterpret_cast<const uint8_t*>(ciphertext.data());
  const absl::string_view sealed = ciphertext.substr(kNonceSize);
  // The sealed length is an upper bound on the plaintext because open strips the tag. The buffer
  // is trimmed to plaintext_length afterward: 26 sealed bytes give 10.
  std::string plaintext(sealed.size(), '\0');
  size_t plaintext_length = 0;
  // Open fails on any tag mismatch, so a wrong key or an altered byte returns an error and no
  // plaintext.
  if (1 != EVP_AEAD_CTX_open(context_.get(), reinterpret_cast<uint8_t*>(plaintext.data()),
                             &plaintext_length, plaintext.size(), nonce, kNonceSize,
                             reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                             nullptr, 0)) {
    return absl::InternalError("EVP_AEAD_CTX_open failed:" + OpenSSLErrorString());
  }
  plaintext.resize(plaintext_length);
  return plaintext;
}

}  // namespace private_membership
