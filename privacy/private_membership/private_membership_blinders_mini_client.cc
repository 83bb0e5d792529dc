/*
 * Runs the client half of a private membership query. Create checks the parameters in a fixed
 * order and draws a fresh commutative elliptic-curve key. CreateRequest turns each id into an
 * entry through MakeEntry, records every encrypted id in encrypted_id_index_, counts entries in
 * sent_entries_, and adds dummies until enough distinct buckets are named. ProcessResponse depends
 * on that recorded state, so it can only match ids of requests this client built. It validates the
 * whole response first, then strips the client's layer from each re-encrypted id and passes it to
 * DecryptValues, which matches it against a bucket by prefix and decrypts the values.
 */
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"

namespace private_membership {
namespace blinders {
namespace {

constexpr int kDummyIdBytes = 32;

// Whether 2^bit_length is at least `count`, without computing a power that overflows.
bool PowerOfTwoAtLeast(int32_t bit_length, int64_t count) {
  // A shift of 63 or more cannot give a positive int64_t, so long prefixes answer without
  // shifting. Create rejects negative lengths before calling this, which keeps the shift below
  // from going negative.
  if (bit_length >= 62) return true;
  // For example, 31 bits against a count of 2147483647 compares 2147483648 >= 2147483647, which
  // holds.
  return (int64_t{1} << bit_length) >= count;
}

// The bucket's lists must run parallel; `metadata` may also be empty.
absl::Status CheckBucket(const EncryptedBucket& bucket) {
  const size_t n = bucket.encrypted_id.size();
  // The other lists are compared to this size, so the bound covers them too.
  if (n > PrivateMembershipBlindersMiniClient::kMaxBucketEntries) {
    return absl::InvalidArgumentError("Encrypted bucket holds too many entries.");
  }
  if (bucket.encrypted_value.size() != n ||
      (!bucket.metadata.empty() && bucket.metadata.size() != n)) {
    return absl::InvalidArgumentError("Encrypted bucket lists differ in length.");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>>
PrivateMembershipBlindersMiniClient::Create(std::vector<BlindersId> ids,
                                            const PrivateMembershipBlindersParameters& parameters) {
  return Create(std::move(ids), parameters, std::make_unique<::blinders::Context>());
}

absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>>
PrivateMembershipBlindersMiniClient::Create(std::vector<BlindersId> ids,
                                            const PrivateMembershipBlindersParameters& parameters,
                                            std::unique_ptr<::blinders::Context> context) {
  if (context == nullptr) return absl::InvalidArgumentError("Context must not be null.");
  // The checks run in this order and the first failure wins: a negative length is reported even
  // when the hash type is also invalid.
  if (parameters.hashed_non_sensitive_id_prefix_bit_length < 0) {
    return absl::InvalidArgumentError(
        "hashed_non_sensitive_id_prefix_bit_length must be non-negative.");
  }
  if (parameters.hash_type != 1 && parameters.hash_type != 2) {
    return absl::InvalidArgumentError("Hash Type must be declared.");
  }
  // With 3 bits there are 2^3 = 8 buckets, so a maximum of 8 passes and 9 fails.
  if (!PowerOfTwoAtLeast(parameters.hashed_non_sensitive_id_prefix_bit_length,
                         parameters.max_hash_prefixes_count)) {
    return absl::InvalidArgumentError(
        "Max hash prefixes count must be less than or equal to "
        "2^hashed_non_sensitive_id_prefix_bit_length.");
  }
  // A maximum below 1 limits neither the number of ids nor, later, the dummies.
  if (parameters.max_hash_prefixes_count >= 1 &&
      ids.size() > static_cast<size_t>(parameters.max_hash_prefixes_count)) {
    return absl::InvalidArgumentError(
        "Number of IDs to query must be less than or equal to the max has prefix count.");
  }
  // Results refer to ids by a 32-bit index.
  if (ids.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return absl::InvalidArgumentError("Too many IDs to query.");
  }
  // Each client draws its own key and keeps it, so only this client can remove its layer from the
  // server's reply.
  absl::StatusOr<std::unique_ptr<::blinders::ECCommutativeCipher>> cipher =
      ::blinders::ECCommutativeCipher::CreateWithNewKey(kCurveId, kCurveHashType);
  if (!cipher.ok()) return cipher.status();
  return std::unique_ptr<PrivateMembershipBlindersMiniClient>(
      new PrivateMembershipBlindersMiniClient(std::move(ids), parameters, std::move(*cipher),
                                              std::move(context)));
}

PrivateMembershipBlindersMiniClient::PrivateMembershipBlindersMiniClient(
    std::vector<BlindersId> ids, const PrivateMembershipBlindersParameters& parameters,
    std::unique_ptr<::blinders::ECCommutativeCipher> cipher,
    std::unique_ptr<::blinders::Context> context)
    : ids_(std::move(ids)),
      parameters_(parameters),
      cipher_(std::move(cipher)),
      context_(std::move(context)) {}

absl::StatusOr<EncryptedRequest> PrivateMembershipBlindersMiniClient::MakeEntry(
    const BlindersId& id) {
  absl::StatusOr<HashedBucketId> bucket = ComputeHashedBucketId(
      id.non_sensitive_id, parameters_.hashed_non_sensitive_id_prefix_bit_length,
      parameters_.hash_type, context_.get());
  if (!bucket.ok()) return bucket.status();
  // The bucket comes from the non-sensitive part alone, but the encrypted id covers both parts
  // joined with no separator.
  std::string plaintext = id.non_sensitive_id + id.sensitive_id;
  absl::StatusOr<std::string> encrypted = cipher_->Encrypt(plaintext);
  if (!encrypted.ok()) return encrypted.status();
  return EncryptedRequest{.public_id = id.public_id,
                          .hashed_bucket_id = std::move(bucket->hashed_bucket_id),
                          .encrypted_id = std::move(*encrypted)};
}

absl::StatusOr<PrivateMembershipBlindersRequest> PrivateMembershipBlindersMiniClient::CreateRequest(
    uint32_t use_case) {
  std::vector<EncryptedRequest> entries;
  entries.reserve(ids_.size());
  absl::flat_hash_set<std::string> buckets;
  for (size_t i = 0; i < ids_.size(); ++i) {
    absl::StatusOr<EncryptedRequest> entry = MakeEntry(ids_[i]);
    if (!entry.ok()) return entry.status();
    // try_emplace keeps the first index. An id queried twice encrypts to the same point, so it
    // maps to its first position. The map also keeps the entries of earlier calls.
    encrypted_id_index_.try_emplace(entry->encrypted_id, static_cast<int32_t>(i));
    buckets.insert(entry->hashed_bucket_id);
    entries.push_back(std::move(*entry));
  }

  const int64_t wanted = parameters_.max_hash_prefixes_count;
  // With a maximum below 1, no dummies are added and the entries are not sorted, so they stay in
  // id order.
  if (wanted >= 1) {
    const int64_t max_draws = wanted * kMaxDummyDrawsPerBucket;
    int64_t draws = 0;
    while (static_cast<int64_t>(buckets.size()) < wanted) {
      // The post-increment allows exactly max_draws dummies: for a maximum of 4, 128 are drawn and
      // the 129th attempt fails.
      if (draws++ >= max_draws) {
        return absl::InvalidArgumentError("Could not draw enough distinct dummy bucket ids.");
      }
      BlindersId dummy{.public_id = "",
                       .non_sensitive_id = context_->RandomBytes(kDummyIdBytes),
                       .sensitive_id = context_->RandomBytes(kDummyIdBytes)};
      absl::StatusOr<EncryptedRequest> entry = MakeEntry(dummy);
      if (!entry.ok()) return entry.status();
      // A dummy is recorded without an index so that ProcessResponse skips it. try_emplace leaves
      // any earlier entry for the same encrypted id in place.
      encrypted_id_index_.try_emplace(entry->encrypted_id, std::nullopt);
      buckets.insert(entry->hashed_bucket_id);
      // A dummy is kept even when its bucket was already named, so a request can hold more entries
      // than the maximum.
      entries.push_back(std::move(*entry));
    }
    // After sorting, the order depends only on the encrypted ids, not on which entries are
    // dummies.
    std::sort(entries.begin(), entries.end(),
              [](const EncryptedRequest& a, const EncryptedRequest& b) {
                return a.encrypted_id < b.encrypted_id;
              });
  }

  // The count adds up over all calls and includes dummies; ProcessResponse measures the ids a
  // response names against it.
  sent_entries_ += entries.size();
  PrivateMembershipBlindersRequest request;
  request.use_case = use_case;
  request.parameters = parameters_;
  request.encrypted_request = std::move(entries);
  return request;
}

absl::StatusOr<std::vector<MembershipResult>> PrivateMembershipBlindersMiniClient::ProcessResponse(
    const PrivateMembershipBlindersResponse& response) {
  // Cheap checks first, before any curve arithmetic: a response may not make the client decrypt
  // more ids than it sent, and every bucket's lists must run parallel.
  size_t named = 0;
  for (const EncryptedResponse& entry : response.encrypted_response) {
    // Both buckets are checked whatever num_bins says, so a malformed unused bucket also fails the
    // call.
    named += entry.doubly_encrypted_id.size();
    if (absl::Status s = CheckBucket(entry.encrypted_bucket); !s.ok()) return s;
    if (absl::Status s = CheckBucket(entry.binned_encrypted_bucket); !s.ok()) return s;
  }
  // For example, a request of two entries followed by a response naming three fails here.
  if (named > sent_entries_) {
    return absl::InvalidArgumentError("Response names more ids than the request held.");
  }

  std::vector<MembershipResult> results;
  for (const EncryptedResponse& entry : response.encrypted_response) {
    for (const DoublyEncryptedId& doubly : entry.doubly_encrypted_id) {
      // The client's layer is removed before the map lookup, for dummies too. A re-encrypted id
      // that does not decrypt fails the call even when its entry would be skipped.
      absl::StatusOr<std::string> server_encrypted = cipher_->Decrypt(doubly.reencrypted_id);
      if (!server_encrypted.ok()) return server_encrypted.status();
      auto found = encrypted_id_index_.find(doubly.queried_encrypted_id);
      if (found == encrypted_id_index_.end()) {
        return absl::InvalidArgumentError(
            "Processed response does not correspond to created request.");
      }
      if (!found->second.has_value()) continue;  // a dummy
      absl::StatusOr<MembershipResult> result = DecryptValues(*server_encrypted, entry);
      if (!result.ok()) return result.status();
      // Both entries of a repeated id map to its first index, so each gets the same BlindersId.
      result->id = ids_[static_cast<size_t>(*found->second)];
      results.push_back(std::move(*result));
    }
  }
  return results;
}

absl::StatusOr<MembershipResult> PrivateMembershipBlindersMiniClient::DecryptValues(
    const std::string& server_encrypted_id, const EncryptedResponse& response) {
  std::string lookup = ComputeLookupId(server_encrypted_id, context_.get());
  const EncryptedBucket* bucket = &response.encrypted_bucket;
  // With bins, the lookup is cut to its leading log2(num_bins) bits and the binned bucket is
  // searched instead. A bin count that is not a power of two fails here even when the bucket is
  // empty.
  if (response.num_bins >= 1) {
    absl::StatusOr<std::string> bin = ComputeBinIndex(lookup, response.num_bins);
    if (!bin.ok()) return bin.status();
    lookup = std::move(*bin);
    bucket = &response.binned_encrypted_bucket;
  }

  MembershipResult result;
  for (size_t i = 0; i < bucket->encrypted_id.size(); ++i) {
    // An entry matches when its id is a prefix of the lookup. The first 8 bytes of the lookup
    // match, a longer entry never does, and an empty entry matches every lookup.
    if (!absl::StartsWith(lookup, bucket->encrypted_id[i])) continue;
    const std::string& encrypted_value = bucket->encrypted_value[i];
    if (!encrypted_value.empty()) {
      absl::StatusOr<std::string> value = DecryptValue(server_encrypted_id, encrypted_value,
                                                       response.encryption_scheme, context_.get());
      if (!value.ok()) {
        // In a binned bucket every entry of the bin matches; only the id's own value decrypts.
        if (response.num_bins == 0) return value.status();
        continue;
      }
      result.is_member = true;
      if (result.values.empty()) result.value = *value;
      result.values.push_back(std::move(*value));
    } else {
      // An empty value marks membership without adding a value.
      result.is_member = true;
    }
    // Metadata is collected only for entries that matched and were not skipped.
    if (!bucket->metadata.empty()) result.metadata.push_back(bucket->metadata[i]);
  }
  // With no match, is_member stays false and there are no values; the caller fills in the id.
  return result;
}

}  // namespace blinders
}  // namespace private_membership
