// OnDeviceMeasurementV2Client: the bridge between the on-device conversion tasks and the blinders
// mini client. It turns the service's configuration (matching id, bucketed date, bundle id, prefix
// length) into a mini client and its request, and the processed response into the matched values
// ("MVs"), keeping one value per grouping key.
//
// The queried id is (public: empty, non-sensitive: the matching id's bytes, sensitive: SHA-256 of
// "<matching id bytes>:<bucketed date>:<bundle id>"). In a member's result, each value's metadata
// record carries the match's unencrypted metadata (decoded by the metadata callback) and, in its
// `field_1`, the grouping key; a record with an empty key ends the walk of that result. Among
// values of one key the client keeps the one whose metadata ranks highest (see ProcessResponse).
// Values come out grouped by result, in response order, and within a result in the order their
// keys first appear, so the encoded MVs are the same for the same response.
//
// The response must be processed by the client that made the request. Used on the conversion
// module's serial queue; no locks.
#ifndef MEASUREMENT_ZIR_ON_DEVICE_MEASUREMENT_V2_CLIENT_H_
#define MEASUREMENT_ZIR_ON_DEVICE_MEASUREMENT_V2_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "measurement/zir/zir_serialization.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

namespace ads::conversion_tracking::app_conversion::odm {

using MetadataCallback =
    std::function<absl::StatusOr<ZIRUnencryptedMetadata>(const std::string& bytes)>;

class OnDeviceMeasurementV2Client {
 public:
  // INTERNAL "matching_id_unescape_error" when the matching id is not URL-safe Base64 (padding
  // optional); the mini client's own status when it refuses the parameters.
  static absl::StatusOr<std::unique_ptr<OnDeviceMeasurementV2Client>> Create(
      std::string_view matching_id, std::string_view bucketed_date, std::string_view bundle_id,
      int32_t prefix_length, MetadataCallback metadata_callback);

  virtual ~OnDeviceMeasurementV2Client() = default;
  OnDeviceMeasurementV2Client(const OnDeviceMeasurementV2Client&) = delete;
  OnDeviceMeasurementV2Client& operator=(const OnDeviceMeasurementV2Client&) = delete;

  absl::StatusOr<private_membership::blinders::PrivateMembershipBlindersRequest> CreateRequest(
      int32_t use_case);

  // The matched values of the response. Within one result and grouping key, a value replaces the
  // kept one when its metadata's third field is 1 and the kept one's is not, when its first field
  // is greater, or when both first fields are equal, the kept second field is 2 and its own is 1.
  // A value whose metadata does not decode is skipped.
  virtual absl::StatusOr<ZIRMVs> ProcessResponse(
      const private_membership::blinders::PrivateMembershipBlindersResponse& response);

  // SHA-256 of matching id bytes, ":", bucketed date, ":", bundle id.
  static std::string MatchingKeyDigest(std::string_view matching_id_bytes,
                                       std::string_view bucketed_date, std::string_view bundle_id);

 protected:
  OnDeviceMeasurementV2Client(
      std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient> client,
      MetadataCallback metadata_callback)
      : client_(std::move(client)), metadata_callback_(std::move(metadata_callback)) {}

 private:
  std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient> client_;
  MetadataCallback metadata_callback_;
};

}  // namespace ads::conversion_tracking::app_conversion::odm

#endif  // MEASUREMENT_ZIR_ON_DEVICE_MEASUREMENT_V2_CLIENT_H_
