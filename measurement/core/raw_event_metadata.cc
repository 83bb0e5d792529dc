/*
 * Compares two sets of raw-event metadata inputs and encodes one set into a measurement bundle
 * message. The comparison checks the plain parts with ==, then the user attributes pairwise in
 * order, then the optional personalized-ads attribute. Attribute values and set times are compared
 * bit for bit. The encoder writes the fixed fields first, then the identity and consent parts only
 * when they are present, then the device fields, user attributes, on-device measurement values and
 * linked features. A caller can use the comparison to decide whether an earlier encoding made from
 * equal inputs still stands.
 */
#include "measurement/core/raw_event_metadata.h"

#include <cstring>
#include <utility>

#include "message_runtime/message_accessors.h"

namespace raw_event_metadata_detail {

// memcmp compares the object bytes: it tells -0.0 from 0.0, which == treats as equal, and it finds
// two NaNs with the same bits equal, which == never does.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Values compare as the wire sees them: doubles to the bit, the other kinds as they are.
bool sameValue(const APMValue& a, const APMValue& b) {
  // Kinds are compared first, so an int64 5 and a double 5.0 differ, and doubleValue() is read
  // only when both values are doubles.
  if (a.valueType() != b.valueType()) return false;
  if (a.isDouble()) return sameBits(a.doubleValue(), b.doubleValue());
  return a == b;
}

bool sameAttribute(const APMUserAttribute& a, const APMUserAttribute& b) {
  return a.name() == b.name() && a.origin() == b.origin() && sameValue(a.value(), b.value()) &&
         sameBits(a.lastSetTimestamp(), b.lastSetTimestamp());
}

}  // namespace raw_event_metadata_detail

bool APMSameRawEventMetadataInputs(const APMRawEventMetadataInputs& a,
                                   const APMRawEventMetadataInputs& b) {
  using namespace raw_event_metadata_detail;
  // Identity, consent and the on-device values compare through their defaulted operator==, member
  // by member; only the user attributes take the bit-exact path below.
  if (a.identity != b.identity || a.consent != b.consent || a.deviceModel != b.deviceModel ||
      a.osVersion != b.osVersion || a.timezoneOffsetMinutes != b.timezoneOffsetMinutes ||
      a.language != b.language || a.odmValues != b.odmValues ||
      a.linkedFeatures != b.linkedFeatures) {
    return false;
  }
  // Order matters: the same attributes in a different order compare unequal, just as the encoder
  // writes them in vector order.
  if (a.userAttributes.size() != b.userAttributes.size()) return false;
  for (size_t i = 0; i < a.userAttributes.size(); ++i) {
    if (!sameAttribute(a.userAttributes[i], b.userAttributes[i])) return false;
  }
  // Presence must match before the contents are compared; two absent values count as equal.
  if (a.personalizedAds.has_value() != b.personalizedAds.has_value()) return false;
  return !a.personalizedAds || sameAttribute(*a.personalizedAds, *b.personalizedAds);
}

APMPBMeasurementBundle APMRawEventMetadataFromInputs(const APMRawEventMetadataInputs& inputs) {
  using Bundle = APMPBMeasurementBundle;
  Bundle metadata;
  APMPBMessageSetString(metadata, Bundle::kPlatform, "ios");
  APMPBMessageSetInt32(metadata, Bundle::kField1, 1);
  if (inputs.identity) {
    const APMRawEventMetadataInputs::Identity& identity = *inputs.identity;
    APMPBMessageSetString(metadata, Bundle::kAppId, identity.appID);
    // The app-store field is written only for an install that is not from the store; a store
    // install leaves it unset.
    if (!identity.fromAppStore)
      APMPBMessageSetString(metadata, Bundle::kAppStore, "manual_install");
    APMPBMessageSetString(metadata, Bundle::kAppVersion, identity.appVersion);
    // An empty zmpAppID leaves the field unset instead of writing an empty string.
    if (!identity.zmpAppID.empty()) {
      APMPBMessageSetString(metadata, Bundle::kZmpAppId, identity.zmpAppID);
    }
    APMPBMessageSetInt64(metadata, Bundle::kLibraryVersion, identity.libraryVersion);
    if (identity.installationID) {
      APMPBMessageSetString(metadata, Bundle::kZezuvizoInstallationId, *identity.installationID);
    }
    // A token that is present but empty is treated like an absent one.
    if (identity.sessionStitchingToken && !identity.sessionStitchingToken->empty()) {
      APMPBMessageSetString(metadata, Bundle::kSessionStitchingToken,
                            *identity.sessionStitchingToken);
    }
    if (identity.appVersionMajor) {
      // static_cast narrows each int64 version part to the field's int32.
      APMPBMessageSetInt32(metadata, Bundle::kAppVersionMajor,
                           static_cast<int32_t>(*identity.appVersionMajor));
    }
    if (identity.appVersionMinor) {
      APMPBMessageSetInt32(metadata, Bundle::kAppVersionMinor,
                           static_cast<int32_t>(*identity.appVersionMinor));
    }
    if (identity.appVersionRelease) {
      APMPBMessageSetInt32(metadata, Bundle::kAppVersionRelease,
                           static_cast<int32_t>(*identity.appVersionRelease));
    }
    APMSetBundleIdentifierFields(metadata, identity.consentSignals, identity.gateIDFA,
                                 identity.identifiers, true);
  }
  if (inputs.consent) {
    const APMRawEventMetadataInputs::Consent& consent = *inputs.consent;
    APMSetBundleConsentDiagnostics(metadata, consent.diagnostics, consent.adUserDataDenied,
                                   std::nullopt, consent.dmaRegion, consent.corePlatformServices,
                                   true);
  }
  APMPBMessageSetString(metadata, Bundle::kDeviceModel, inputs.deviceModel);
  APMPBMessageSetString(metadata, Bundle::kOsVersion, inputs.osVersion);
  APMPBMessageSetInt32(metadata, Bundle::kTimezoneOffsetMinutes, inputs.timezoneOffsetMinutes);
  if (inputs.language) {
    APMPBMessageSetString(metadata, Bundle::kUserDefaultLanguage, *inputs.language);
  }
  // Attributes are written only when there is at least one. The personalized-ads attribute is
  // appended after them, so with an empty list it is not written even when present. The reserve
  // leaves room for it.
  if (!inputs.userAttributes.empty()) {
    std::vector<APMPBUserAttribute> messages;
    messages.reserve(inputs.userAttributes.size() + 1);
    for (const APMUserAttribute& attribute : inputs.userAttributes) {
      messages.push_back(attribute.protoUserAttribute());
    }
    if (inputs.personalizedAds) messages.push_back(inputs.personalizedAds->protoUserAttribute());
    APMPBMessageSetArray(metadata, Bundle::kUserAttributes, messages);
  }
  APMPBOnDeviceMeasurementInfo odmInfo;
  bool hasODMValue = false;
  // Entry i goes to field kAPMODMInfoFields[i], and absent entries are skipped. For example, with
  // only odmValues[0] set, only the first field is written. The info message is attached only when
  // at least one value was set.
  for (size_t i = 0; i < inputs.odmValues.size(); ++i) {
    if (!inputs.odmValues[i]) continue;
    APMPBOnDeviceMeasurementValue value;
    APMPBMessageSetInt64(value, APMPBOnDeviceMeasurementValue::kSetTimestampMillis,
                         inputs.odmValues[i]->setTimestampMillis);
    APMPBMessageSetString(value, APMPBOnDeviceMeasurementValue::kValue, inputs.odmValues[i]->value);
    APMPBMessageSetMessage(odmInfo, kAPMODMInfoFields[i], value);
    hasODMValue = true;
  }
  if (hasODMValue) {
    APMPBMessageSetMessage(metadata, APMPBMeasurementBundle::kOnDeviceMeasurementInfo, odmInfo);
  }
  // Linked features are written only when present; an absent value leaves the field unset rather
  // than zero.
  if (inputs.linkedFeatures) {
    APMPBMessageSetInt32(metadata, APMPBMeasurementBundle::kLinkedFeatures, *inputs.linkedFeatures);
  }
  return metadata;
}
