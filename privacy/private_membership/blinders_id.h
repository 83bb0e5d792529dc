// The records a membership query is made of: the ids to look up and the query parameters. The
// blinders mini client keeps them; the bucket-id hashing reads them.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_ID_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_ID_H_

#include <cstdint>
#include <string>

namespace private_membership {
namespace blinders {

// One id to look up. Only the public part leaves the client as it is; the non-sensitive part is
// hashed into the bucket id, and both the non-sensitive and the sensitive part are encrypted.
struct BlindersId {
  std::string public_id;
  std::string non_sensitive_id;
  std::string sensitive_id;

  bool operator==(const BlindersId& other) const = default;
};

struct PrivateMembershipBlindersParameters {
  int32_t hashed_non_sensitive_id_prefix_bit_length = 0;
  int32_t hash_type = 0;
  // Below 1: no dummy entries.
  int32_t max_hash_prefixes_count = 0;

  bool operator==(const PrivateMembershipBlindersParameters& other) const = default;
};

}  // namespace blinders
}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_ID_H_
