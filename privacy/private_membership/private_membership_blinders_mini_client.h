// PrivateMembershipBlindersMiniClient: the client half of a private-set-membership query.
//
// A caller hands it the ids to look up and the query parameters. The client builds the request
// (for every id its hashed bucket id and the id encrypted under a fresh elliptic-curve key, with
// dummy entries up to the wanted number of distinct buckets, all ordered by encrypted id) and later
// turns the server's response into one result per queried id: whether the id is in the server's
// set and, if so, its decrypted values. Only the bucket hash and the encrypted form of an id's
// non-sensitive and sensitive parts leave the client; its public part is sent as it is.
//
// The client works on the in-memory records below; psm_serialization (in the on-device conversion
// folder) turns them into wire messages and back. The response can only be processed by the client
// that built the request: it alone holds the key and the map from encrypted ids to queried ids.
//
//   auto client = PrivateMembershipBlindersMiniClient::Create(ids, parameters);   // StatusOr
//   auto request = (*client)->CreateRequest(use_case);
//   ... send, receive, decode ...
//   auto results = (*client)->ProcessResponse(response);
//
// The response is hostile input: every id it names must come from the request, it may name no
// more ids than the requests held entries, and a bucket's lists must run parallel. Anything else is
// an INVALID_ARGUMENT status and no result at all. A client has no locks; its owner uses it from
// one queue at a time.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_MINI_CLIENT_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_MINI_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "privacy/blinders/context.h"
#include "privacy/blinders/ec_commutative_cipher.h"
#include "privacy/private_membership/blinders_id.h"

namespace private_membership {
namespace blinders {

// One queried id as sent.
struct EncryptedRequest {
  std::string public_id;
  std::string hashed_bucket_id;
  std::string encrypted_id;

  bool operator==(const EncryptedRequest& other) const = default;
};

struct PrivateMembershipBlindersRequest {
  uint32_t use_case = 0;
  std::string field_6;  // never filled, never sent
  int32_t field_4 = 0;  // always 0, so never sent
  PrivateMembershipBlindersParameters parameters;
  std::vector<EncryptedRequest> encrypted_request;

  bool operator==(const PrivateMembershipBlindersRequest& other) const = default;
};

struct DoublyEncryptedId {
  std::string queried_encrypted_id;  // echoes one encrypted_id of the request
  std::string reencrypted_id;        // that id encrypted once more under the server's key

  bool operator==(const DoublyEncryptedId& other) const = default;
};

struct PrivateMembershipBlindersIdValuePairMetadata {
  std::string field_1;
  std::optional<std::string> unencrypted_metadata;
  std::optional<std::string> field_3;  // nothing fills it

  bool operator==(const PrivateMembershipBlindersIdValuePairMetadata& other) const = default;
};

// Parallel lists: entry i of each belongs to one id. `metadata` may also be empty.
struct EncryptedBucket {
  std::vector<std::string> encrypted_id;
  std::vector<std::string> encrypted_value;
  std::vector<PrivateMembershipBlindersIdValuePairMetadata> metadata;

  bool operator==(const EncryptedBucket& other) const = default;
};

struct EncryptedResponse {
  std::vector<DoublyEncryptedId> doubly_encrypted_id;
  EncryptedBucket encrypted_bucket;
  EncryptedBucket binned_encrypted_bucket;
  int32_t field_6 = 0;  // not used
  // From the response metadata; 0 when it is absent.
  int32_t num_bins = 0;
  int32_t encryption_scheme = 0;

  bool operator==(const EncryptedResponse& other) const = default;
};

struct PrivateMembershipBlindersResponse {
  std::vector<EncryptedResponse> encrypted_response;

  bool operator==(const PrivateMembershipBlindersResponse& other) const = default;
};

// The answer for one queried id and one response entry that names it.
struct MembershipResult {
  BlindersId id;
  bool is_member = false;
  std::string value;                // the first decrypted value; empty if none
  std::vector<std::string> values;  // every decrypted value, in bucket order
  std::vector<PrivateMembershipBlindersIdValuePairMetadata> metadata;

  bool operator==(const MembershipResult& other) const = default;
};

class PrivateMembershipBlindersMiniClient {
 public:
  // The curve and point hashing of the client's key.
  static constexpr int kCurveId = 415;  // NID_X9_62_prime256v1
  static constexpr int kCurveHashType = ::blinders::ECCommutativeCipher::SHA256;
  // Dummies drawn for one request stop (INVALID_ARGUMENT) after this many per wanted bucket id:
  // the coupon-collector bound for 2^20 buckets is about 15 draws each, so only a hopeless
  // parameter set (or a broken random source) reaches it.
  static constexpr int64_t kMaxDummyDrawsPerBucket = 32;
  // A response bucket (plain or binned) with more entries is refused (INVALID_ARGUMENT) before
  // any decryption: every entry may cost a value decryption, and a real bucket of the service
  // holds tens to hundreds of entries. 4096 entries of the usual sizes (a 32-byte id prefix and
  // a 48-byte encrypted value) come to about 330 KB, inside a membership reply's 1 MiB; entries
  // can also be as small as two bytes, so the bound is on decryptions per bucket, not on a reply's
  // size. The reply's reader (DeserializePSMResponse) checks it again while walking the encoding,
  // before decoding anything.
  static constexpr size_t kMaxBucketEntries = 4096;

  static absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>> Create(
      std::vector<BlindersId> ids, const PrivateMembershipBlindersParameters& parameters);
  // The same with the context the client hashes and draws dummies with (tests pass their own).
  static absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>> Create(
      std::vector<BlindersId> ids, const PrivateMembershipBlindersParameters& parameters,
      std::unique_ptr<::blinders::Context> context);

  PrivateMembershipBlindersMiniClient(const PrivateMembershipBlindersMiniClient&) = delete;
  PrivateMembershipBlindersMiniClient& operator=(const PrivateMembershipBlindersMiniClient&) =
      delete;

  // A new request (fresh dummies each call; the map keeps the entries of every call).
  absl::StatusOr<PrivateMembershipBlindersRequest> CreateRequest(uint32_t use_case);

  // One result per (queried id, response entry naming it), in response order. The first failure
  // is returned and no results.
  absl::StatusOr<std::vector<MembershipResult>> ProcessResponse(
      const PrivateMembershipBlindersResponse& response);

 private:
  PrivateMembershipBlindersMiniClient(std::vector<BlindersId> ids,
                                      const PrivateMembershipBlindersParameters& parameters,
                                      std::unique_ptr<::blinders::ECCommutativeCipher> cipher,
                                      std::unique_ptr<::blinders::Context> context);

  // The request entry of one id.
  absl::StatusOr<EncryptedRequest> MakeEntry(const BlindersId& id);
  // The result for one server-encrypted id against one response entry.
  absl::StatusOr<MembershipResult> DecryptValues(const std::string& server_encrypted_id,
                                                 const EncryptedResponse& response);

  const std::vector<BlindersId> ids_;
  // Encrypted id -> index into ids_; no index marks a dummy.
  absl::flat_hash_map<std::string, std::optional<int32_t>> encrypted_id_index_;
  // Entries of every request built so far: a response may name no more ids than that.
  size_t sent_entries_ = 0;
  const PrivateMembershipBlindersParameters parameters_;
  std::unique_ptr<::blinders::ECCommutativeCipher> cipher_;
  std::unique_ptr<::blinders::Context> context_;
};

}  // namespace blinders
}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_MINI_CLIENT_H_
