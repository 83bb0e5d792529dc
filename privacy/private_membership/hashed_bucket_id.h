// Hashed bucket ids: the request-side form of a query id, the first bits of its hash, which tell
// the membership server which bucket to answer with without revealing the id.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_HASHED_BUCKET_ID_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_HASHED_BUCKET_ID_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/context.h"
#include "privacy/private_membership/blinders_id.h"

namespace private_membership {
namespace blinders {

struct HashedBucketId {
  // The first bit_length bits of the id's hash; empty for bit length 0.
  std::string hashed_bucket_id;
  int32_t bit_length = 0;
  int32_t hash_type = 0;

  bool operator==(const HashedBucketId& other) const = default;
};

// The bucket id of `id` cut to `bit_length` bits. Bit length 0 gives an empty id without hashing
// (and without checking the hash type); otherwise the hash type must be 1 or 2 and the bit length
// at most 256.
absl::StatusOr<HashedBucketId> ComputeHashedBucketId(absl::string_view id, int32_t bit_length,
                                                     int32_t hash_type,
                                                     ::blinders::Context* context);

// The bucket id of the id's non-sensitive part under the query's prefix bit length and hash type.
absl::StatusOr<HashedBucketId> ComputeHashedBucketId(
    const BlindersId& id, const PrivateMembershipBlindersParameters& parameters,
    ::blinders::Context* context);

}  // namespace blinders
}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_HASHED_BUCKET_ID_H_
