// The raw-event metadata of a stored event (the device, app, identity and consent part of the
// bundle it will travel in) as a pure result of what goes into it.
//
// The write reads every input afresh for each event, through the same getters and in the same
// order as when it built the metadata at once (some getters keep state: the session stitching
// token's expiry, the vendor ID read once), and compares them with the last event's: equal inputs
// give equal bytes, so the last encoding and its fingerprint stand. A change of any one input
// builds the metadata again.
#ifndef MEASUREMENT_CORE_RAW_EVENT_METADATA_H_
#define MEASUREMENT_CORE_RAW_EVENT_METADATA_H_

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/core/bundle_fields.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/messages/measurement_messages.h"

// The parts are defined outside the inputs so that their default member initializers are known
// where the inputs hold them in a std::optional (clang needs that to default-construct them).

// The identity's part; absent without an identity.
struct APMRawEventMetadataIdentity {
  std::string appID;
  bool fromAppStore = false;
  std::string appVersion;
  std::string zmpAppID;
  int64_t libraryVersion = 0;
  std::optional<std::string> installationID;
  std::optional<std::string> sessionStitchingToken;
  std::optional<int64_t> appVersionMajor;
  std::optional<int64_t> appVersionMinor;
  std::optional<int64_t> appVersionRelease;
  std::string consentSignals;
  bool gateIDFA = false;
  APMBundleIdentifiers identifiers;
  bool operator==(const APMRawEventMetadataIdentity&) const = default;
};
// The consent diagnostics' part; absent without a remote configuration.
struct APMRawEventMetadataConsent {
  std::string diagnostics;
  bool adUserDataDenied = false;
  bool dmaRegion = false;
  std::set<std::string> corePlatformServices;
  bool operator==(const APMRawEventMetadataConsent&) const = default;
};
struct APMRawEventMetadataInputs {
  using Identity = APMRawEventMetadataIdentity;
  using Consent = APMRawEventMetadataConsent;
  // One on-device measurement value as stored.
  struct ODMValue {
    int64_t setTimestampMillis = 0;
    std::string value;
    bool operator==(const ODMValue&) const = default;
  };
  static constexpr size_t kODMFieldCount = 4;

  std::optional<Identity> identity;
  std::optional<Consent> consent;
  std::string deviceModel;
  std::string osVersion;
  int32_t timezoneOffsetMinutes = 0;
  std::optional<std::string> language;
  std::vector<APMUserAttribute> userAttributes;
  // Read only when the user attributes are not empty and have no "_npa" among them.
  std::optional<APMUserAttribute> personalizedAds;
  // Added by the write: the on-device measurement values (in the order of the fields below) and
  // the linked features.
  std::array<std::optional<ODMValue>, kODMFieldCount> odmValues;
  std::optional<int32_t> linkedFeatures;
};

// The on-device measurement info's fields, in the order of `odmValues`.
inline constexpr std::array<int32_t, APMRawEventMetadataInputs::kODMFieldCount> kAPMODMInfoFields =
    {APMPBOnDeviceMeasurementInfo::kOdm1Value, APMPBOnDeviceMeasurementInfo::kOdm1SessionValue,
     APMPBOnDeviceMeasurementInfo::kOdm2Value, APMPBOnDeviceMeasurementInfo::kOdm1GroupId};

// Whether two sets of inputs are the same, doubles to the bit (-0.0 is not 0.0 here: the two
// encode differently).
bool APMSameRawEventMetadataInputs(const APMRawEventMetadataInputs& a,
                                   const APMRawEventMetadataInputs& b);

APMPBMeasurementBundle APMRawEventMetadataFromInputs(const APMRawEventMetadataInputs& inputs);

#endif  // MEASUREMENT_CORE_RAW_EVENT_METADATA_H_
