// The hashing and value decryption of the membership client: the 32-byte hash of a query id that
// bucket ids are cut from, the lookup id that finds a server-encrypted id in a response bucket,
// the bin index, and the key and decryption of a member's value.
//
// Each hash joins a fixed 32-byte prefix in front of the id, so that the three uses never give the
// same bytes for one id. The prefixes are shared with the membership server.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_CRYPTO_UTILS_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_CRYPTO_UTILS_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/context.h"

namespace private_membership {
namespace blinders {

inline constexpr absl::string_view kBucketIdPrefix = "MarrowVellum-PSM-BucketId-Prefix";
inline constexpr absl::string_view kLookupIdPrefix = "MarrowVellum-PSM-LookupId-Prefix";
inline constexpr absl::string_view kValueKeyPrefix = "MarrowVellum-PSM-ValueKey-Prefix";
static_assert(kBucketIdPrefix.size() == 32 && kLookupIdPrefix.size() == 32 &&
              kValueKeyPrefix.size() == 32);

// SHA-256 of the bucket-id prefix and the id (32 bytes). Hash types 1 and 2 hash alike; any other
// type is refused.
absl::StatusOr<std::string> HashNonSensitiveId(int32_t hash_type, absl::string_view id,
                                               ::blinders::Context* context);

// SHA-256 of the lookup-id prefix and a server-encrypted id (32 bytes).
std::string ComputeLookupId(absl::string_view id, ::blinders::Context* context);

// The first log2(number_of_bins) bits of `hash`; the number of bins must be a power of two.
absl::StatusOr<std::string> ComputeBinIndex(absl::string_view hash, int32_t number_of_bins);

// The 32-byte key of a member's value: SHA-256 of the value-key prefix and a server-encrypted id.
absl::StatusOr<std::string> DeriveValueKey(absl::string_view id, ::blinders::Context* context);

// A member's value, decrypted under the key derived from its server-encrypted id.
absl::StatusOr<std::string> DecryptValue(absl::string_view id, absl::string_view ciphertext,
                                         int32_t encryption_scheme, ::blinders::Context* context);

}  // namespace blinders
}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_CRYPTO_UTILS_H_
