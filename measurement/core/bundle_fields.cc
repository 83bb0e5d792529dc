/*
 * Decides which identifier fields one measurement bundle may carry under its consent signals,
 * writes the consent diagnostics, compares the consent parts of two bundles and applies the
 * redactions the server requests. Identifier handling runs in three steps. denialsFor picks which
 * signals govern. readIdentifiers asks APMIdentity only for what those denials and the gate allow.
 * setIdentifierFields then writes the fields in a fixed order and ends with the clears a denial
 * demands. A forced call lets the given signals, diagnostics, region flag, services and "_npa"
 * replace stored ones, while device and app IDs are only ever filled in when absent.
 */
#include "measurement/core/bundle_fields.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "measurement/data/identity.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/array_lookup.h"

// Named, not anonymous, so that no helper meets another file's in a unity batch.
namespace bundle_fields_detail {

using Bundle = APMPBMeasurementBundle;

// Each character is judged on its own; any other character, such as '1' or 'G', counts as not
// denied.
bool isDeniedCharacter(char c) { return c == '0' || c == 'D' || c == 'd'; }

void clearIfSet(APMPBMeasurementBundle& bundle, int32_t field) {
  if (APMPBMessageHasField(bundle, field)) APMPBMessageClearField(bundle, field);
}

// Leaves a stored value in place even in a forced call, so an identifier already in the bundle
// survives every later pass.
void setStringUnlessSet(APMPBMeasurementBundle& bundle, int32_t field, const std::string& value) {
  if (!APMPBMessageHasField(bundle, field)) APMPBMessageSetString(bundle, field, value);
}

// A repeated field counts as present for the accessors; "set" for the audience results means it
// holds items.
void clearAudienceResults(APMPBMeasurementBundle& bundle) {
  // An absent or already empty list is left untouched; only a non-empty list is replaced, by an
  // empty one, which keeps the field present with no items.
  std::optional<std::vector<APMPBAudienceLeafFilterResult>> results =
      APMPBMessageGetArray<APMPBAudienceLeafFilterResult>(bundle,
                                                          Bundle::kAudienceEvaluationResults);
  if (results && !results->empty()) {
    APMPBMessageSetArray(bundle, Bundle::kAudienceEvaluationResults,
                         std::vector<APMPBAudienceLeafFilterResult>{});
  }
}

// A missing list comes back empty, so callers can search and append without a presence check; the
// vector returned is a separate value and changes to it take effect only when written back with
// APMPBMessageSetArray.
std::vector<APMPBUserAttribute> userAttributes(const APMPBMeasurementBundle& bundle) {
  return APMPBMessageGetArray<APMPBUserAttribute>(bundle, Bundle::kUserAttributes)
      .value_or(std::vector<APMPBUserAttribute>{});
}

bool hasName(const APMPBUserAttribute& attribute, std::string_view name) {
  std::optional<std::string> stored = APMPBMessageGetString(attribute, APMPBUserAttribute::kName);
  return stored.has_value() && *stored == name;
}

}  // namespace bundle_fields_detail

bool APMIsAnalyticsStorageDeniedInSignals(std::string_view signals) {
  using namespace bundle_fields_detail;
  // The length check guards index 3: "G1d" returns false, "G11d" returns true.
  return signals.size() >= 4 && isDeniedCharacter(signals[3]);
}

bool APMIsAdStorageDeniedInSignals(std::string_view signals) {
  using namespace bundle_fields_detail;
  // Requires four characters like the analytics check even though it reads index 2, so "G1d"
  // denies nothing while "G1d1" denies ad storage.
  return signals.size() >= 4 && isDeniedCharacter(signals[2]);
}

namespace bundle_fields_detail {

// Which consent the identifier fields follow: the given signals when forced or when the bundle
// has none (or there is no bundle yet), else the stored ones.
struct Denials {
  bool adStorage = false;
  bool analytics = false;
};

Denials denialsFor(const APMPBMeasurementBundle* bundle, std::string_view consentSignals,
                   bool forced) {
  // Signals shorter than four characters yield no denials even when the bundle stores a denying
  // string, so "" over a stored "G11d" denies nothing.
  if (consentSignals.size() < 4) return {};
  // Only an unforced call on a bundle that stores signals uses the stored string: given "G111"
  // over stored "G11d" still denies analytics.
  if (bundle == nullptr || forced || !APMPBMessageHasField(*bundle, Bundle::kConsentSignals)) {
    return {APMIsAdStorageDeniedInSignals(consentSignals),
            APMIsAnalyticsStorageDeniedInSignals(consentSignals)};
  }
  const std::string stored =
      APMPBMessageGetString(*bundle, Bundle::kConsentSignals).value_or(std::string());
  return {APMIsAdStorageDeniedInSignals(stored), APMIsAnalyticsStorageDeniedInSignals(stored)};
}

// The advertising ID goes in when the platform knows the tracking state, there is one, ad storage
// is allowed and the gate (which does not hold back an authorised status, 3) lets it through.
bool takesAdvertisingID(const APMBundleIdentifiers& identifiers, Denials denials, bool gateIDFA) {
  // The gate withholds the advertising ID only when a status was read, the gate is on and the
  // status is not 3; status 2 with the gate on withholds it, and with no status read the gate has
  // no effect.
  const bool gated = identifiers.appleConsentStatus.has_value() && gateIDFA &&
                     *identifiers.appleConsentStatus != 3;
  return identifiers.hasLimitedAdTracking && identifiers.resettableDeviceID.has_value() &&
         !denials.adStorage && !gated;
}

APMBundleIdentifiers readIdentifiers(Denials denials, bool gateIDFA, APMIdentity& identity) {
  APMBundleIdentifiers identifiers;
  // The status is asked for only when iOS14OrAbove() holds; otherwise it stays empty, which also
  // disables the gate.
  if (identity.iOS14OrAbove()) identifiers.appleConsentStatus = identity.appleConsentStatus();
  identifiers.hasLimitedAdTracking = identity.hasLimitedAdTracking();
  identifiers.resettableDeviceID = identity.resettableDeviceID();
  // The vendor ID is read only when the advertising ID will not be used, and readVendorID records
  // the read so that under operator== a read returning nothing differs from no read.
  if (!takesAdvertisingID(identifiers, denials, gateIDFA)) {
    identifiers.readVendorID = true;
    identifiers.identifierForVendor = identity.identifierForVendor();
  }
  // An analytics denial skips asking for the app instance ID at all.
  if (!denials.analytics) {
    identifiers.readAppInstanceID = true;
    identifiers.appInstanceID = identity.appInstanceID();
  }
  // Left empty unless hasLimitedAdTracking is true, which keeps the limited-ad-tracking field
  // unwritten later.
  if (identifiers.hasLimitedAdTracking) {
    identifiers.limitedAdTracking = identity.limitedAdTracking();
  }
  return identifiers;
}

void setIdentifierFields(APMPBMeasurementBundle& bundle, std::string_view consentSignals,
                         bool gateIDFA, Denials denials, const APMBundleIdentifiers& identifiers,
                         bool forced) {
  // 1. Consent: the given signals when forced or when the bundle has none.
  if (consentSignals.size() < 4) {
    // A non-empty string under four characters leaves stored signals as they are; only an empty
    // string clears them.
    if (consentSignals.empty()) clearIfSet(bundle, Bundle::kConsentSignals);
  } else if (forced || !APMPBMessageHasField(bundle, Bundle::kConsentSignals)) {
    APMPBMessageSetString(bundle, Bundle::kConsentSignals, consentSignals);
  }

  // 2. Tracking status.
  if (identifiers.appleConsentStatus.has_value() && *identifiers.appleConsentStatus != 6) {
    // A status of 6 is never written, so the stored status stays; any other read status overwrites
    // it, forced or not.
    APMPBMessageSetInt32(bundle, Bundle::kAppleConsentStatus,
                         static_cast<int32_t>(*identifiers.appleConsentStatus));
  }

  // 3-4. The advertising ID, else the vendor ID, else neither.
  if (takesAdvertisingID(identifiers, denials, gateIDFA)) {
    // The advertising ID and the vendor ID exclude each other: taking one clears the other.
    setStringUnlessSet(bundle, Bundle::kResettableDeviceId, *identifiers.resettableDeviceID);
    clearIfSet(bundle, Bundle::kVendorDeviceId);
  } else if (!identifiers.identifierForVendor.has_value() || denials.analytics) {
    // No vendor ID, or an analytics denial, leaves neither device ID, which also removes an
    // advertising ID stored by an earlier pass.
    clearIfSet(bundle, Bundle::kResettableDeviceId);
    clearIfSet(bundle, Bundle::kVendorDeviceId);
  } else {
    setStringUnlessSet(bundle, Bundle::kVendorDeviceId, *identifiers.identifierForVendor);
    clearIfSet(bundle, Bundle::kResettableDeviceId);
  }

  // 5. The app instance ID.
  if (!denials.analytics && identifiers.appInstanceID.has_value() &&
      !identifiers.appInstanceID->empty()) {
    // An empty app instance ID is treated like none and writes nothing.
    setStringUnlessSet(bundle, Bundle::kAppInstanceId, *identifiers.appInstanceID);
  }

  // 6-7. What a denial takes away, also from a stored bundle.
  if (denials.adStorage) clearIfSet(bundle, Bundle::kResettableDeviceId);
  // These clears run after the writes above whatever branch ran, so a denial also strips the
  // stitching token and audience results a stored bundle already carried.
  if (denials.analytics) {
    clearIfSet(bundle, Bundle::kVendorDeviceId);
    clearIfSet(bundle, Bundle::kAppInstanceId);
    clearIfSet(bundle, Bundle::kSessionStitchingToken);
    clearAudienceResults(bundle);
  }

  // 8. Limited ad tracking, when the platform knows it.
  if (identifiers.limitedAdTracking.has_value()) {
    APMPBMessageSetBool(bundle, Bundle::kLimitedAdTracking, *identifiers.limitedAdTracking);
  }
}

}  // namespace bundle_fields_detail

void APMSetBundleIdentifierFields(APMPBMeasurementBundle& bundle, std::string_view consentSignals,
                                  bool gateIDFA, APMIdentity& identity, bool forced) {
  using namespace bundle_fields_detail;
  // The denials are taken before setIdentifierFields may write new signals, and the same denials
  // steer both what is read from the identity and what is written.
  const Denials denials = denialsFor(&bundle, consentSignals, forced);
  setIdentifierFields(bundle, consentSignals, gateIDFA, denials,
                      readIdentifiers(denials, gateIDFA, identity), forced);
}

APMBundleIdentifiers APMReadBundleIdentifiers(std::string_view consentSignals, bool gateIDFA,
                                              APMIdentity& identity) {
  using namespace bundle_fields_detail;
  // No bundle and forced make the given signals alone decide the denials, as a forced call on an
  // empty bundle would.
  return readIdentifiers(denialsFor(nullptr, consentSignals, true), gateIDFA, identity);
}

void APMSetBundleIdentifierFields(APMPBMeasurementBundle& bundle, std::string_view consentSignals,
                                  bool gateIDFA, const APMBundleIdentifiers& identifiers,
                                  bool forced) {
  using namespace bundle_fields_detail;
  // Denials are taken again from this bundle, so identifiers read earlier are still filtered by
  // this bundle's consent; a value never read is absent and writes nothing.
  setIdentifierFields(bundle, consentSignals, gateIDFA, denialsFor(&bundle, consentSignals, forced),
                      identifiers, forced);
}

void APMSetBundleConsentDiagnostics(
    APMPBMeasurementBundle& bundle, std::string_view diagnostics, bool isAdUserDataDenied,
    const std::optional<APMPBUserAttribute>& personalizedAdsAttribute,
    const APMRemoteConfig& remoteConfig, bool forced) {
  APMSetBundleConsentDiagnostics(bundle, diagnostics, isAdUserDataDenied, personalizedAdsAttribute,
                                 remoteConfig.isDMARegion(), remoteConfig.corePlatformServices(),
                                 forced);
}

void APMSetBundleConsentDiagnostics(
    APMPBMeasurementBundle& bundle, std::string_view diagnostics, bool isAdUserDataDenied,
    const std::optional<APMPBUserAttribute>& personalizedAdsAttribute, bool isDMARegion,
    const std::set<std::string>& corePlatformServices, bool forced) {
  using namespace bundle_fields_detail;
  // Unforced calls keep stored diagnostics, so a stored "stored" survives a given "new".
  if (forced || !APMPBMessageHasField(bundle, Bundle::kConsentDiagnostics)) {
    APMPBMessageSetString(bundle, Bundle::kConsentDiagnostics, diagnostics);
  }
  const bool dma = isDMARegion;
  if (forced || !APMPBMessageHasField(bundle, Bundle::kDmaRegion)) {
    APMPBMessageSetBool(bundle, Bundle::kDmaRegion, dma);
  }
  if (forced || !APMPBMessageHasField(bundle, Bundle::kCorePlatformServices)) {
    // A std::set is already in ascending order.
    const std::set<std::string>& services = corePlatformServices;
    // "-" wins over the region: ad user data denial or an empty service list writes it even
    // outside the DMA region.
    if (isAdUserDataDenied || services.empty()) {
      APMPBMessageSetString(bundle, Bundle::kCorePlatformServices, "-");
    } else if (!dma) {
      clearIfSet(bundle, Bundle::kCorePlatformServices);
    } else if (APMPBMessageGetBool(bundle, Bundle::kDmaRegion)) {
      std::string joined;
      // The set iterates in ascending order, so {"zz", "ab", "m"} joins to "abmzz" with no
      // separator.
      for (const std::string& service : services) joined += service;
      APMPBMessageSetString(bundle, Bundle::kCorePlatformServices, joined);
    }
  }
  if (personalizedAdsAttribute.has_value()) {
    std::vector<APMPBUserAttribute> attributes = userAttributes(bundle);
    // Only the first "_npa" counts; a new one is appended forced or not, an existing one is
    // replaced in place only when forced, and the list is written only when it changed.
    auto stored = std::find_if(attributes.begin(), attributes.end(),
                               [](const APMPBUserAttribute& a) { return hasName(a, "_npa"); });
    if (stored == attributes.end()) {
      attributes.push_back(*personalizedAdsAttribute);
      APMPBMessageSetArray(bundle, Bundle::kUserAttributes, attributes);
    } else if (forced) {
      *stored = *personalizedAdsAttribute;
      APMPBMessageSetArray(bundle, Bundle::kUserAttributes, attributes);
    }
  }
}

bool APMBundleHasFirstOpenEvent(const APMPBMeasurementBundle& bundle) {
  using namespace bundle_fields_detail;
  return APMPBMessageArrayHasItemWithString(bundle, Bundle::kEvents, APMPBEvent::kName, "_f");
}

std::optional<APMPBUserAttribute> APMBundleNPAAttribute(const APMPBMeasurementBundle& bundle) {
  using namespace bundle_fields_detail;
  for (const APMPBUserAttribute& attribute : userAttributes(bundle)) {
    if (hasName(attribute, "_npa")) return attribute;
  }
  return std::nullopt;
}

bool APMBundlesHaveSameConsent(const APMPBMeasurementBundle* first,
                               const APMPBMeasurementBundle* second) {
  using namespace bundle_fields_detail;
  if (first == nullptr || second == nullptr) return false;
  for (int32_t field :
       {Bundle::kConsentSignals, Bundle::kConsentDiagnostics, Bundle::kCorePlatformServices}) {
    // Two absent values compare equal, and an absent value differs from any present one, including
    // an empty string.
    if (APMPBMessageGetString(*first, field) != APMPBMessageGetString(*second, field)) return false;
  }
  if (APMPBMessageGetBool(*first, Bundle::kDmaRegion) !=
      APMPBMessageGetBool(*second, Bundle::kDmaRegion)) {
    return false;
  }
  std::optional<APMPBUserAttribute> firstNPA = APMBundleNPAAttribute(*first);
  std::optional<APMPBUserAttribute> secondNPA = APMBundleNPAAttribute(*second);
  // Bundles that both lack "_npa" match; otherwise a missing attribute counts as 0, so "_npa" 0
  // matches a bundle without one while 1 does not.
  if (!firstNPA.has_value() && !secondNPA.has_value()) return true;
  const int64_t firstValue =
      firstNPA ? APMPBMessageGetInt64(*firstNPA, APMPBUserAttribute::kIntValue) : 0;
  const int64_t secondValue =
      secondNPA ? APMPBMessageGetInt64(*secondNPA, APMPBUserAttribute::kIntValue) : 0;
  return firstValue == secondValue;
}

void APMRedactBundleFields(APMPBMeasurementBundle& bundle, const std::vector<std::string>& fields,
                           APMIdentity& identity) {
  using namespace bundle_fields_detail;
  for (const std::string& field : fields) {
    // The ephemeral ID follows the signals stored in the bundle; with no stored signals analytics
    // is not denied and it is written.
    if (field == "app_instance_id") {
      clearIfSet(bundle, Bundle::kAppInstanceId);
      const std::string signals =
          APMPBMessageGetString(bundle, Bundle::kConsentSignals).value_or(std::string());
      if (!APMIsAnalyticsStorageDeniedInSignals(signals)) {
        APMPBMessageSetString(bundle, Bundle::kEphemeralAppInstanceId,
                              identity.ephemeralAppInstanceID());
      } else {
        clearIfSet(bundle, Bundle::kEphemeralAppInstanceId);
      }
    }
    if (field == "user_id") {
      std::vector<APMPBUserAttribute> attributes = userAttributes(bundle);
      // Removes every attribute named "_id", not just the first, and writes the list back only
      // when one was found.
      const auto removed =
          std::remove_if(attributes.begin(), attributes.end(),
                         [](const APMPBUserAttribute& a) { return hasName(a, "_id"); });
      if (removed != attributes.end()) {
        attributes.erase(removed, attributes.end());
        APMPBMessageSetArray(bundle, Bundle::kUserAttributes, attributes);
      }
    }
    // "device_info" matches both this check and the device-model check below, truncating the
    // version and removing the model in one pass.
    if (field == "os_version" || field == "device_info") {
      if (std::optional<std::string> version = APMPBMessageGetString(bundle, Bundle::kOsVersion)) {
        // Keeps the text before the first dot, so "17.4.1" becomes "17"; a version with no dot is
        // left whole.
        const size_t dot = version->find('.');
        if (dot != std::string::npos) {
          APMPBMessageSetString(bundle, Bundle::kOsVersion, version->substr(0, dot));
        }
      }
    }
    if (field == "device_model" || field == "device_info") {
      clearIfSet(bundle, Bundle::kDeviceModel);
    }
    if (field == "enhanced_user_id") clearIfSet(bundle, Bundle::kSessionStitchingToken);
  }
  // Every requested name is listed as given, unknown ones included; an empty request writes no
  // list.
  if (!fields.empty()) APMPBMessageSetArray(bundle, Bundle::kRedactedFields, fields);
}
