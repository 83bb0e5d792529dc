/*
 * Wraps the membership mini client for one id. Create decodes the URL-safe Base64 matching id and
 * pairs it with a SHA-256 digest of the id, date and bundle. CreateRequest passes the use case on,
 * and ProcessResponse turns membership results into a flat list of values, one per grouping key.
 */
#include "measurement/zir/on_device_measurement_v2_client.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "platform/foundation/base64.h"
#include "security/util/sha256.h"

namespace ads::conversion_tracking::app_conversion::odm {
namespace {

using private_membership::blinders::BlindersId;
using private_membership::blinders::MembershipResult;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;

// Whether `candidate` takes the place of the value kept for its grouping key.
bool Replaces(const ZIRUnencryptedMetadata& candidate, const ZIRUnencryptedMetadata& kept) {
  // Checked in order: a candidate with third 1 beats a kept one without it; otherwise a larger
  // first wins whatever third is; on equal first, second 1 replaces second 2. For example, kept
  // {3,2,0} is replaced by {3,1,0} but not by {2,1,0}.
  if (candidate.third == 1 && kept.third != 1) return true;
  if (candidate.first > kept.first) return true;
  return kept.second == 2 && candidate.second == 1 && candidate.first == kept.first;
}

}  // namespace

std::string OnDeviceMeasurementV2Client::MatchingKeyDigest(std::string_view matching_id_bytes,
                                                           std::string_view bucketed_date,
                                                           std::string_view bundle_id) {
  security::SHA256 sha;
  std::string key;
  // The two extra bytes are the colon separators, so parts a, b and c hash the bytes a:b:c.
  key.reserve(matching_id_bytes.size() + bucketed_date.size() + bundle_id.size() + 2);
  key.append(matching_id_bytes).append(":").append(bucketed_date).append(":").append(bundle_id);
  sha.Update(absl::string_view(key.data(), key.size()));
  return sha.Digest();
}

absl::StatusOr<std::unique_ptr<OnDeviceMeasurementV2Client>> OnDeviceMeasurementV2Client::Create(
    std::string_view matching_id, std::string_view bucketed_date, std::string_view bundle_id,
    int32_t prefix_length, MetadataCallback metadata_callback) {
  std::string decoded;
  // A matching id that does not decode fails before any client is made.
  if (!platform::decodeURLSafeBase64(matching_id, &decoded)) {
    return absl::InternalError("matching_id_unescape_error");
  }
  std::string digest = MatchingKeyDigest(decoded, bucketed_date, bundle_id);
  BlindersId id{
      .public_id = "", .non_sensitive_id = std::move(decoded), .sensitive_id = std::move(digest)};
  PrivateMembershipBlindersParameters parameters{
      .hashed_non_sensitive_id_prefix_bit_length = prefix_length,
      .hash_type = 2,
      .max_hash_prefixes_count = 0};
  // Mini client errors are returned as they are.
  auto client = PrivateMembershipBlindersMiniClient::Create({std::move(id)}, parameters);
  if (!client.ok()) return client.status();
  return std::unique_ptr<OnDeviceMeasurementV2Client>(
      new OnDeviceMeasurementV2Client(std::move(*client), std::move(metadata_callback)));
}

absl::StatusOr<private_membership::blinders::PrivateMembershipBlindersRequest>
OnDeviceMeasurementV2Client::CreateRequest(int32_t use_case) {
  return client_->CreateRequest(static_cast<uint32_t>(use_case));
}

absl::StatusOr<ZIRMVs> OnDeviceMeasurementV2Client::ProcessResponse(
    const private_membership::blinders::PrivateMembershipBlindersResponse& response) {
  absl::StatusOr<std::vector<MembershipResult>> results = client_->ProcessResponse(response);
  if (!results.ok()) return results.status();

  ZIRMVs mvs;
  for (const MembershipResult& result : *results) {
    // Non-members add nothing; each member's values are appended after the previous member's.
    if (!result.is_member) continue;
    struct Kept {
      std::string value;
      ZIRUnencryptedMetadata metadata;
    };
    std::vector<Kept> kept;  // in the order keys first appear
    absl::flat_hash_map<std::string, size_t> index;
    // Entries are walked in order, and the walk stops at the first one without a value or grouping
    // key, so later entries are not read; with no metadata callback nothing is kept.
    for (size_t i = 0; i < result.metadata.size(); ++i) {
      if (!metadata_callback_ || i >= result.values.size()) break;
      const auto& record = result.metadata[i];
      if (record.field_1.empty()) break;  // no grouping key
      absl::StatusOr<ZIRUnencryptedMetadata> metadata =
          metadata_callback_(record.unencrypted_metadata.value_or(std::string()));
      // An entry whose metadata does not parse is skipped, and later entries still count.
      if (!metadata.ok()) continue;
      // A key seen again keeps its first position in the output, while its value may be replaced.
      auto [it, inserted] = index.try_emplace(record.field_1, kept.size());
      if (inserted) {
        kept.push_back({result.values[i], *metadata});
      } else if (Replaces(*metadata, kept[it->second].metadata)) {
        kept[it->second] = {result.values[i], *metadata};
      }
    }
    for (Kept& entry : kept) mvs.push_back(std::move(entry.value));
  }
  return mvs;
}

}  // namespace ads::conversion_tracking::app_conversion::odm
