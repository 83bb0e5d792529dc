/*
 * Turns an id into the hash prefix that a membership request carries. The id is hashed with the
 * chosen hash type, and TruncateHash keeps its leading bit_length bits, clearing the rest of the
 * last byte. The record overload only picks out the non-sensitive part and the parameters' length
 * and type. Every failure from hashing or truncation is returned unchanged.
 */
#include "privacy/private_membership/hashed_bucket_id.h"

#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/crypto_utils.h"

namespace private_membership {
namespace blinders {

absl::StatusOr<HashedBucketId> ComputeHashedBucketId(absl::string_view id, int32_t bit_length,
                                                     int32_t hash_type,
                                                     ::blinders::Context* context) {
  if (bit_length < 0) {
    return absl::InvalidArgumentError("Hash prefix length must be non-negative.");
  }
  // Length 0 returns before hashing, so the hash type is never checked: type 9 succeeds here but
  // fails at length 1.
  if (bit_length == 0) return HashedBucketId{"", 0, hash_type};
  absl::StatusOr<std::string> hash = HashNonSensitiveId(hash_type, id, context);
  if (!hash.ok()) return hash.status();
  // Lengths past the hash's bits, such as 257 for a 32-byte hash, fail inside TruncateHash.
  absl::StatusOr<std::string> truncated = TruncateHash(*hash, bit_length);
  if (!truncated.ok()) return truncated.status();
  return HashedBucketId{*std::move(truncated), bit_length, hash_type};
}

absl::StatusOr<HashedBucketId> ComputeHashedBucketId(
    const BlindersId& id, const PrivateMembershipBlindersParameters& parameters,
    ::blinders::Context* context) {
  return ComputeHashedBucketId(id.non_sensitive_id,
                               parameters.hashed_non_sensitive_id_prefix_bit_length,
                               parameters.hash_type, context);
}

}  // namespace blinders
}  // namespace private_membership
