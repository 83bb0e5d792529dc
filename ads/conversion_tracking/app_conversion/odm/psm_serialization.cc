/*
 * Converts private-set-membership requests into wire bytes and wire bytes into response records.
 * SerializePSMRequest fills a PSM message from the mini client's request record, field by field.
 * DeserializePSMResponse works in two passes. First, CheckReplyBounds walks the raw encoding and
 * counts responses, named ids and bucket entries; it refuses the reply at the first count past its
 * bound. Only after that does the decoder run, under a field limit, and the decoded message is
 * copied into records in which absent fields become empty. The anonymous helpers hold the
 * defaulting rules that both directions share.
 */
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "message_runtime/nano_accessors.h"
#include "message_runtime/wire_reader.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"
#include "privacy/private_membership/psm_messages.h"

namespace {

using private_membership::blinders::EncryptedBucket;
using private_membership::blinders::EncryptedResponse;
using private_membership::blinders::PrivateMembershipBlindersIdValuePairMetadata;
using private_membership::blinders::PrivateMembershipBlindersRequest;
using private_membership::blinders::PrivateMembershipBlindersResponse;

void SetBytesIfNotEmpty(NANOMessageBase& message, int32_t fieldID, const std::string& value) {
  if (!value.empty()) NANOSetBytes(message, fieldID, value);
}

template <typename T>
std::vector<T> ArrayOrEmpty(const NANOMessageBase& message, int32_t fieldID) {
  // An absent repeated field yields an empty vector, so the caller's loops run zero times instead
  // of failing.
  return NANOGetArray<T>(message, fieldID).value_or(std::vector<T>());
}

std::string BytesOrEmpty(const NANOMessageBase& message, int32_t fieldID) {
  return NANOGetBytes(message, fieldID).value_or(std::string());
}

// The three lists are copied independently and their lengths are never compared here. A metadata
// item that lacks a field still gets a record, with that member set to empty bytes.
EncryptedBucket BucketFromMessage(const PSMEncryptedBucket& message) {
  EncryptedBucket bucket;
  bucket.encrypted_id = ArrayOrEmpty<std::string>(message, PSMEncryptedBucket::kEncryptedId);
  bucket.encrypted_value = ArrayOrEmpty<std::string>(message, PSMEncryptedBucket::kEncryptedValue);
  std::vector<PSMPrivateMembershipBlindersIdValuePairMetadata> metadata =
      ArrayOrEmpty<PSMPrivateMembershipBlindersIdValuePairMetadata>(message,
                                                                    PSMEncryptedBucket::kMetadata);
  bucket.metadata.reserve(metadata.size());
  for (const auto& item : metadata) {
    PrivateMembershipBlindersIdValuePairMetadata record;
    record.field_1 = BytesOrEmpty(item, PSMPrivateMembershipBlindersIdValuePairMetadata::kField1);
    record.unencrypted_metadata =
        BytesOrEmpty(item, PSMPrivateMembershipBlindersIdValuePairMetadata::kUnencryptedMetadata);
    bucket.metadata.push_back(std::move(record));
  }
  return bucket;
}

}  // namespace

std::string SerializePSMRequest(const PrivateMembershipBlindersRequest& request) {
  PSMPrivateMembershipBlindersRequest message;
  if (request.use_case != 0) {
    NANOSetInt32(message, PSMPrivateMembershipBlindersRequest::kUseCase,
                 static_cast<int32_t>(request.use_case));
  }
  if (request.field_4 != 0) {
    NANOSetInt64(message, PSMPrivateMembershipBlindersRequest::kField4, request.field_4);
  }
  // The parameters message is attached even when both of its fields are zero. An empty request
  // therefore encodes as 0x12 0x00, the parameters key with length zero.
  PSMPrivateMembershipBlindersParameters parameters;
  if (request.parameters.hash_type != 0) {
    NANOSetInt32(parameters, PSMPrivateMembershipBlindersParameters::kHashType,
                 request.parameters.hash_type);
  }
  if (request.parameters.hashed_non_sensitive_id_prefix_bit_length != 0) {
    NANOSetInt32(parameters,
                 PSMPrivateMembershipBlindersParameters::kHashedNonSensitiveIdPrefixBitLength,
                 request.parameters.hashed_non_sensitive_id_prefix_bit_length);
  }
  NANOSetMessage(message, PSMPrivateMembershipBlindersRequest::kParameters, parameters);
  // An empty encrypted_request list writes no key at all. Each entry that is written omits its
  // empty bytes fields, so an entry holding only encrypted_id "F" has a 3-byte body.
  if (!request.encrypted_request.empty()) {
    std::vector<PSMEncryptedRequest> items;
    items.reserve(request.encrypted_request.size());
    for (const auto& entry : request.encrypted_request) {
      PSMEncryptedRequest item;
      SetBytesIfNotEmpty(item, PSMEncryptedRequest::kHashedBucketId, entry.hashed_bucket_id);
      SetBytesIfNotEmpty(item, PSMEncryptedRequest::kEncryptedId, entry.encrypted_id);
      SetBytesIfNotEmpty(item, PSMEncryptedRequest::kPublicId, entry.public_id);
      items.push_back(std::move(item));
    }
    NANOSetArray(message, PSMPrivateMembershipBlindersRequest::kEncryptedRequest, items);
  }
  // An encoding failure comes back as an empty string, which is also what an unencodable request
  // looks like to callers.
  return message.protoBuffer().value_or(std::string());
}

namespace {

// Walks the encoding of a response, before anything is decoded, and refuses it at the first field
// past one of the reader's bounds: an encrypted response, a doubly encrypted id or a bucket entry
// past its count over the whole reply, or a bucket list past the client's bound. A bucket's lists
// are counted over every occurrence of the bucket in one encrypted response (the decoder merges
// them), the plain and the binned bucket apart. The walk stops there, so a hostile reply costs at
// most the bytes up to that field, never the records of the whole reply. An encoding that does
// not walk is left to the decoder to refuse.
absl::Status CheckReplyBounds(std::string_view bytes) {
  using measurement_messages::ReadWireField;
  using measurement_messages::WireField;
  constexpr size_t kListBound =
      private_membership::blinders::PrivateMembershipBlindersMiniClient::kMaxBucketEntries;
  // Tags as the message definitions give them: encrypted_response 1; its doubly_encrypted_id 1,
  // encrypted_bucket 2 and binned_encrypted_bucket 5; a bucket's encrypted_id 1,
  // encrypted_value 2 and metadata 3.
  size_t responses = 0;
  // These two counts run over the whole reply. The per-bucket list counts below are reset for each
  // encrypted response.
  size_t namedIds = 0;
  size_t bucketEntries = 0;
  WireField field;
  // When ReadWireField fails, the walk simply stops and returns OK. Malformed bytes are then
  // refused by the decoder rather than here.
  while (!bytes.empty() && ReadWireField(&bytes, &field)) {
    // Only length-delimited fields with tag 1 count as encrypted responses; every other top-level
    // field is skipped without being counted.
    if (field.tag != 1 || field.wireType != PB_WT_STRING) continue;
    if (++responses > kPSMMaxEncryptedResponses) {
      return absl::InvalidArgumentError("Response holds too many encrypted responses.");
    }
    // Entries per bucket (0: plain, 1: binned) and list (encrypted_id, encrypted_value, metadata).
    size_t lists[2][3] = {};
    std::string_view response = field.value;
    WireField item;
    while (!response.empty() && ReadWireField(&response, &item)) {
      if (item.wireType != PB_WT_STRING) continue;
      if (item.tag == 1) {
        if (++namedIds > kPSMMaxDoublyEncryptedIds) {
          return absl::InvalidArgumentError("Response names too many ids.");
        }
        continue;
      }
      if (item.tag != 2 && item.tag != 5) continue;
      // Row 0 counts the plain bucket and row 1 the binned one. A second tag-2 occurrence in the
      // same response adds to the same row, because the decoder merges the occurrences. For
      // example, kBound/2 ids followed by kBound/2+1 more are refused.
      size_t* counts = lists[item.tag == 2 ? 0 : 1];
      std::string_view bucket = item.value;
      WireField entry;
      while (!bucket.empty() && ReadWireField(&bucket, &entry)) {
        // Only tags 1 to 3 are counted (ids, values, metadata); any other tag inside a bucket is
        // ignored.
        if (entry.tag < 1 || entry.tag > 3) continue;
        // The per-list bound is tested before the reply-wide total. An overflow within a single
        // list therefore reports the list error, even if the total would also be exceeded.
        if (++counts[entry.tag - 1] > kListBound) {
          return absl::InvalidArgumentError("Encrypted bucket holds too many entries.");
        }
        // The total covers both buckets of every response. A bucket with all three lists full uses
        // the entire budget of 3·kBound, so one more entry in any later response is refused.
        if (++bucketEntries > kPSMMaxReplyBucketEntries) {
          return absl::InvalidArgumentError("Response buckets hold too many entries.");
        }
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<PrivateMembershipBlindersResponse> DeserializePSMResponse(std::string_view bytes) {
  // Running the bounds walk first means that an oversized reply is rejected before any records are
  // allocated.
  if (absl::Status bounds = CheckReplyBounds(bytes); !bounds.ok()) return bounds;
  std::optional<PSMPrivateMembershipBlindersResponse> message =
      PSMPrivateMembershipBlindersResponse::initWithBuffer(
          bytes, {.maxFields = kPSMMaxReplyFields, .maxTextBytes = bytes.size()});
  if (!message.has_value()) {
    return absl::InternalError("Failed to deserialize PSM Response.");
  }
  PrivateMembershipBlindersResponse response;
  std::vector<PSMEncryptedResponse> items = ArrayOrEmpty<PSMEncryptedResponse>(
      *message, PSMPrivateMembershipBlindersResponse::kEncryptedResponse);
  response.encrypted_response.reserve(items.size());
  for (const PSMEncryptedResponse& item : items) {
    EncryptedResponse record;
    std::vector<PSMDoublyEncryptedId> doubly =
        ArrayOrEmpty<PSMDoublyEncryptedId>(item, PSMEncryptedResponse::kDoublyEncryptedId);
    record.doubly_encrypted_id.reserve(doubly.size());
    for (const PSMDoublyEncryptedId& id : doubly) {
      record.doubly_encrypted_id.push_back(
          {.queried_encrypted_id = BytesOrEmpty(id, PSMDoublyEncryptedId::kQueriedEncryptedId),
           .reencrypted_id = BytesOrEmpty(id, PSMDoublyEncryptedId::kReencryptedId)});
    }
    // If the bucket message is absent, the record's bucket stays default-constructed and empty.
    if (auto bucket =
            NANOGetMessage<PSMEncryptedBucket>(item, PSMEncryptedResponse::kEncryptedBucket)) {
      record.encrypted_bucket = BucketFromMessage(*bucket);
    }
    if (auto bucket = NANOGetMessage<PSMEncryptedBucket>(
            item, PSMEncryptedResponse::kBinnedEncryptedBucket)) {
      record.binned_encrypted_bucket = BucketFromMessage(*bucket);
    }
    // num_bins and encryption_scheme are filled only when response metadata is present; otherwise
    // the record keeps its defaults.
    if (auto metadata = NANOGetMessage<PSMEncryptedResponseMetadata>(
            item, PSMEncryptedResponse::kResponseMetadata)) {
      record.num_bins = NANOGetInt32(*metadata, PSMEncryptedResponseMetadata::kNumBins);
      record.encryption_scheme =
          NANOGetInt32(*metadata, PSMEncryptedResponseMetadata::kEncryptionScheme);
    }
    response.encrypted_response.push_back(std::move(record));
  }
  return response;
}
