// The identifier, consent and redaction fields of one measurement bundle.
//
// A bundle may carry the advertising ID, the vendor ID, the app instance ID and the session
// stitching token only as far as the consent state allows. These operations decide which it
// carries, record the consent diagnostics, compare the consent part of two bundles and remove the
// fields the server asks to have redacted. The raw-event metadata of every stored event is built
// with them (forced: the state of the moment wins), and the upload applies them again to stored
// bundles before sending (not forced: a stored value wins) and compares and redacts with them.
//
// Fields are named by their field ids (measurement_messages.h). "Set unless set" leaves a stored
// value alone; clearing acts only on a set field.
#ifndef MEASUREMENT_CORE_BUNDLE_FIELDS_H_
#define MEASUREMENT_CORE_BUNDLE_FIELDS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/measurement_messages.h"

class APMIdentity;      // measurement/data/identity.h
class APMRemoteConfig;  // measurement/storage/remote_config.h

// Consent signals: the characters at positions 2 and 3 carry the ad-storage and analytics-storage
// states; '0', 'D' or 'd' mean denied. A string shorter than 4 characters denies nothing.
bool APMIsAnalyticsStorageDeniedInSignals(std::string_view signals);
bool APMIsAdStorageDeniedInSignals(std::string_view signals);

// The consent signals, the tracking status and the device and app identifiers that the consent
// state allows; with `gateIDFA` the advertising ID also needs an authorised tracking status.
void APMSetBundleIdentifierFields(APMPBMeasurementBundle& bundle, std::string_view consentSignals,
                                  bool gateIDFA, APMIdentity& identity, bool forced);

// What the identity tells those fields, read in their order and only as far as they need it.
struct APMBundleIdentifiers {
  std::optional<int64_t> appleConsentStatus;  // on systems with a tracking status
  bool hasLimitedAdTracking = false;
  std::optional<std::string> resettableDeviceID;
  bool readVendorID = false;  // only when the advertising ID is not taken
  std::optional<std::string> identifierForVendor;
  bool readAppInstanceID = false;  // only while analytics storage is allowed
  std::optional<std::string> appInstanceID;
  std::optional<bool> limitedAdTracking;  // only when the platform knows it
  bool operator==(const APMBundleIdentifiers&) const = default;
};
// The identity's part for a bundle that has no fields yet.
APMBundleIdentifiers APMReadBundleIdentifiers(std::string_view consentSignals, bool gateIDFA,
                                              APMIdentity& identity);
// The fields from what was read for them (forced: on a bundle without stored values, the same).
void APMSetBundleIdentifierFields(APMPBMeasurementBundle& bundle, std::string_view consentSignals,
                                  bool gateIDFA, const APMBundleIdentifiers& identifiers,
                                  bool forced);

// The consent diagnostics string, the DMA region flag and the core platform services of the
// remote configuration, and the "_npa" user attribute when one is given.
void APMSetBundleConsentDiagnostics(
    APMPBMeasurementBundle& bundle, std::string_view diagnostics, bool isAdUserDataDenied,
    const std::optional<APMPBUserAttribute>& personalizedAdsAttribute,
    const APMRemoteConfig& remoteConfig, bool forced);
// The same with the remote configuration's DMA region flag and core platform services as read.
void APMSetBundleConsentDiagnostics(
    APMPBMeasurementBundle& bundle, std::string_view diagnostics, bool isAdUserDataDenied,
    const std::optional<APMPBUserAttribute>& personalizedAdsAttribute, bool isDMARegion,
    const std::set<std::string>& corePlatformServices, bool forced);

// Whether one of the bundle's events is the first open "_f".
bool APMBundleHasFirstOpenEvent(const APMPBMeasurementBundle& bundle);

// The user attribute named "_npa" among the bundle's user attributes.
std::optional<APMPBUserAttribute> APMBundleNPAAttribute(const APMPBMeasurementBundle& bundle);

// Whether two bundles were made under the same consent: equal signals, diagnostics, core platform
// services, DMA flag and "_npa" value. False when either is missing.
bool APMBundlesHaveSameConsent(const APMPBMeasurementBundle* first,
                               const APMPBMeasurementBundle* second);

// Removes the fields the server names ("app_instance_id", "user_id", "os_version", "device_model",
// "device_info", "enhanced_user_id"; others are ignored) and lists the names in the bundle.
void APMRedactBundleFields(APMPBMeasurementBundle& bundle, const std::vector<std::string>& fields,
                           APMIdentity& identity);

#endif  // MEASUREMENT_CORE_BUNDLE_FIELDS_H_
