// APMSerializationUtil: moves private-set-membership data between the membership client's
// in-memory records (private_membership_blinders_mini_client.h) and the wire bytes of the PSM
// messages (psm_messages.h). The membership clients and the on-device conversion fetchers use it;
// Base64 and JSON around the bytes are theirs.
//
// Integer fields are written only when non-zero and bytes fields only when non-empty, so a request
// built by the mini client never carries `field_4`, `field_6` or `max_hash_prefixes_count`. On
// the way back an absent bytes field reads as empty and an absent message leaves its record empty;
// checks of the content (matching ids, list lengths, bins, schemes) belong to the mini client.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PSM_SERIALIZATION_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PSM_SERIALIZATION_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "message_runtime/message_schema.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

// The request's encoding; empty when the message cannot be encoded.
std::string SerializePSMRequest(
    const private_membership::blinders::PrivateMembershipBlindersRequest& request);

// What the reader takes of one response, checked while its encoding is walked and before anything
// of it is decoded. A real reply answers the one or few ids its request sent: an encrypted
// response per queried bucket, a doubly encrypted id per id, and one bucket (plain or binned) of
// tens to hundreds of entries. Each decoded record costs hundreds of bytes, so these counts,
// not the reply's size, bound what reading it costs.
inline constexpr size_t kPSMMaxEncryptedResponses = 16;
// Doubly encrypted ids over all encrypted responses.
inline constexpr size_t kPSMMaxDoublyEncryptedIds = 16;
// Entries of every bucket list over all encrypted responses: one bucket whose three lists are
// full to the client's bound.
inline constexpr size_t kPSMMaxReplyBucketEntries =
    3 * private_membership::blinders::PrivateMembershipBlindersMiniClient::kMaxBucketEntries;

// What the decoder may make of a reply that passed the counts above, in fields as it counts them
// (message_runtime/message_schema.h: a key on the wire is one field, an item of a repeated
// message kDecodeFieldsPerItem more): the largest reply an honest server sends, and not one field
// more. That is one full bucket, each of its kMaxBucketEntries entries an id, a value and a
// metadata item of the two fields it defines, with as many encrypted responses and named ids as the
// counts above allow, each response holding both buckets' keys, its unnamed number and its
// metadata of two numbers.
inline constexpr size_t kPSMFieldsPerBucketEntry =
    1 + 1 + measurement_messages::kDecodeFieldsPerItem + 2;
inline constexpr size_t kPSMFieldsPerEncryptedResponse =
    measurement_messages::kDecodeFieldsPerItem + 2 + 1 + 1 + 2;
inline constexpr size_t kPSMFieldsPerDoublyEncryptedId =
    measurement_messages::kDecodeFieldsPerItem + 2;
inline constexpr size_t kPSMMaxReplyFields =
    private_membership::blinders::PrivateMembershipBlindersMiniClient::kMaxBucketEntries *
        kPSMFieldsPerBucketEntry +
    kPSMMaxEncryptedResponses * kPSMFieldsPerEncryptedResponse +
    kPSMMaxDoublyEncryptedIds * kPSMFieldsPerDoublyEncryptedId;

// The response record of `bytes`; INVALID_ARGUMENT when they pass one of the bounds above or a
// bucket list passes the client's kMaxBucketEntries; INTERNAL "Failed to deserialize PSM
// Response." when they do not decode.
absl::StatusOr<private_membership::blinders::PrivateMembershipBlindersResponse>
DeserializePSMResponse(std::string_view bytes);

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_PSM_SERIALIZATION_H_
