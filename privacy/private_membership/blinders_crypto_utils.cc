/*
 * Derives the client's hashes and value keys from ids by taking SHA-256 over a fixed prefix joined
 * to the id, hashing through the given blinders context, which must not be null. DecryptValue
 * chains DeriveValueKey and DecryptWithScheme, then wipes the key.
 */
#include "privacy/private_membership/blinders_crypto_utils.h"

#include <openssl/mem.h>

#include "absl/strings/str_cat.h"
#include "privacy/private_membership/crypto_utils.h"

namespace private_membership {
namespace blinders {
namespace {

constexpr size_t kValueKeySize = 32;

// Hashes the prefix followed by the id. Since every prefix is 32 bytes, the id starts at the same
// offset in each input.
std::string PrefixedHash(absl::string_view prefix, absl::string_view id,
                         ::blinders::Context* context) {
  return context->HashSha256(absl::StrCat(prefix, id));
}

}  // namespace

absl::StatusOr<std::string> HashNonSensitiveId(int32_t hash_type, absl::string_view id,
                                               ::blinders::Context* context) {
  // Types 1 and 2 share one computation; the type only decides which values are accepted.
  if (hash_type != 1 && hash_type != 2) {
    return absl::InvalidArgumentError("Specified an invalid hash type.");
  }
  // A SHA-256 digest is 32 bytes, so the substr keeps the whole digest.
  return PrefixedHash(kBucketIdPrefix, id, context).substr(0, 32);
}

std::string ComputeLookupId(absl::string_view id, ::blinders::Context* context) {
  return PrefixedHash(kLookupIdPrefix, id, context);
}

absl::StatusOr<std::string> ComputeBinIndex(absl::string_view hash, int32_t number_of_bins) {
  if (number_of_bins < 1) {
    return absl::InvalidArgumentError("Number of bins must be greater than 0.");
  }
  // n & (n - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0, while
  // 6 & 5 is 4.
  if ((number_of_bins & (number_of_bins - 1)) != 0) {
    return absl::InvalidArgumentError("Number of bins that is not a power of 2 isn't supported.");
  }
  // Counts bits until 2^bit_length reaches the bin count: 8 bins give bit_length 3, and one bin
  // gives 0, which is an empty index.
  int bit_length = 0;
  while ((int32_t{1} << bit_length) < number_of_bins) ++bit_length;
  return TruncateHash(hash, bit_length);
}

absl::StatusOr<std::string> DeriveValueKey(absl::string_view id, ::blinders::Context* context) {
  std::string digest = PrefixedHash(kValueKeyPrefix, id, context);
  // The digest is already 32 bytes, so this copies it unchanged; the separate digest copy is then
  // wiped.
  std::string key = PadOrTruncate(digest, kValueKeySize);
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

absl::StatusOr<std::string> DecryptValue(absl::string_view id, absl::string_view ciphertext,
                                         int32_t encryption_scheme, ::blinders::Context* context) {
  absl::StatusOr<std::string> key = DeriveValueKey(id, context);
  if (!key.ok()) return key.status();
  absl::StatusOr<std::string> value = DecryptWithScheme(*key, ciphertext, encryption_scheme);
  // The key is wiped whether decryption succeeded or failed.
  OPENSSL_cleanse(key->data(), key->size());
  return value;
}

}  // namespace blinders
}  // namespace private_membership
