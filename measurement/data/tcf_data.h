// The IAB Transparency and Consent Framework (TCF v2) values that a consent-management platform in
// the host app stores in the app's standard user defaults (keys "IABTCF_..."), and the logic that
// decides from them whether the library's vendor (ID 755) may have "ad_storage",
// "ad_personalization" and "ad_user_data" granted.
//
// The platform stores its decisions already decoded: vendor and purpose lists are strings of "0"
// and "1" where entry n (from 1) sits at index n - 1, and the publisher restrictions of purpose p
// are one such string per purpose whose character at index 754 is the vendor's restriction type.
// Values of the wrong kind read as absent; a list too short to hold an entry has it unset. Nothing
// here logs or fails.
//
//   APMTCFData           the values and the purpose logic
//   APMTCFDataGenerator  a builder of APMTCFData (used to rebuild the last applied data)
//   APMTCFRegistration   the vendor's fixed purpose registration
//
// Used by the TCF client (tcf_client.h) on the measurement worker queue; no locks.
#ifndef MEASUREMENT_DATA_TCF_DATA_H_
#define MEASUREMENT_DATA_TCF_DATA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/foundation/user_defaults.h"
#include "platform/foundation/value.h"

// Keys of the TCF values in the standard user defaults (and of the client's persisted copy).
inline constexpr std::string_view kAPMTCFDataEnabledKey = "DURUZI_ANALYTICS_TCF_DATA_ENABLED";
inline constexpr std::string_view kAPMTCFEnableAdvertiserConsentModeKey =
    "IABTCF_EnableAdvertiserConsentMode";
inline constexpr std::string_view kAPMTCFVendorConsentsKey = "IABTCF_VendorConsents";
inline constexpr std::string_view kAPMTCFVendorLegitimateInterestsKey =
    "IABTCF_VendorLegitimateInterests";
inline constexpr std::string_view kAPMTCFCmpSdkIDKey = "IABTCF_CmpSdkID";
inline constexpr std::string_view kAPMTCFGdprAppliesKey = "IABTCF_gdprApplies";
inline constexpr std::string_view kAPMTCFPolicyVersionKey = "IABTCF_PolicyVersion";
inline constexpr std::string_view kAPMTCFPurposeConsentsKey = "IABTCF_PurposeConsents";
inline constexpr std::string_view kAPMTCFPurposeLegitimateInterestsKey =
    "IABTCF_PurposeLegitimateInterests";
// Followed by the purpose number 1 to 10 in the app's defaults; alone (holding the array of the
// ten entries) in the client's persisted copy.
inline constexpr std::string_view kAPMTCFPublisherRestrictionsKey = "IABTCF_PublisherRestrictions";
inline constexpr std::string_view kAPMTCFPurposeOneTreatmentKey = "IABTCF_PurposeOneTreatment";
inline constexpr std::string_view kAPMTCFPublisherCCKey = "IABTCF_PublisherCC";

// The vendor's ID in the vendor lists, and its index in a bit string.
inline constexpr int64_t kAPMTCFVendorID = 755;
inline constexpr int kAPMTCFPurposeCount = 10;

class APMTCFData {
 public:
  // The Info.plist switch read; every other value empty (readFromUserDefaults fills them).
  APMTCFData();
  // Stores the given values as they are; reads neither the Info.plist nor the user defaults.
  APMTCFData(bool isTCFDataEnabled, std::optional<platform::Value> isAdvertiserConsentModeEnabled,
             std::optional<std::string> vendorConsents,
             std::optional<std::string> vendorLegitimateInterests,
             std::optional<platform::Value> cmpSDKID, std::optional<platform::Value> gdprApplies,
             std::optional<platform::Value> policyVersion,
             std::optional<std::string> purposeConsents,
             std::optional<std::string> purposeLegitimateInterests,
             std::vector<std::string> publisherRestrictions,
             std::optional<platform::Value> isPurposeOneTreatmentEnabled,
             std::optional<std::string> publisherCC);

  // "DURUZI_ANALYTICS_TCF_DATA_ENABLED" of the Info.plist: absent YES, a number its boolean, any
  // other kind NO.
  static bool tcfDataEnabledFromInfoDictionary(const platform::Value::Dictionary& info);

  // Re-reads every "IABTCF_" value from the shared standard user defaults (not the switch).
  void readFromUserDefaults();

  // Purpose 1 granted.
  bool isAdStoragePurposeGranted() const;
  // Purposes 3 and 4 granted.
  bool isAdPersonalizationPurposeGranted() const;
  // canAccessAdUserDataPurpose, and purposes 1 and 7 granted.
  bool isAdUserDataPurposeGranted() const;
  // The policy version is present and at least 4.
  bool canAccessAdUserDataPurpose() const;
  bool isPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const;
  // 1 granted; 3 not allowed by the publisher or not registered; 4 vendor absent from the vendor
  // consents; 5 vendor absent from the vendor legitimate interests; 6 purpose consent bit not set;
  // 7 purpose legitimate-interest bit not set; 8 the publisher requires the other legal basis and
  // the purpose is not flexible.
  int64_t consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const;
  // 0 not allowed, 1 conflict, 2 consent, 3 legitimate interest.
  int64_t legalBasisCheckFromPurposeID(int64_t purpose) const;
  // 0 not allowed, 1 consent required, 2 legitimate interest required, 3 no restriction.
  int64_t publisherRestrictionForPurposeID(int64_t purpose) const;
  static int64_t publisherRestrictionTypeFromString(std::string_view restriction);
  // The purpose-one treatment flag is true and the publisher's country is "CH".
  bool isPurposeOneGrantedWithSpecialTreatment() const;
  bool hasDuruziInVendorConsents() const;
  bool hasDuruziInVendorLegitimateInterests() const;

  bool isTCFDataEnabled() const { return isTCFDataEnabled_; }
  const std::optional<platform::Value>& isAdvertiserConsentModeEnabled() const {
    return isAdvertiserConsentModeEnabled_;
  }
  const std::optional<std::string>& vendorConsents() const { return vendorConsents_; }
  const std::optional<std::string>& vendorLegitimateInterests() const {
    return vendorLegitimateInterests_;
  }
  const std::optional<platform::Value>& cmpSDKID() const { return cmpSDKID_; }
  const std::optional<platform::Value>& gdprApplies() const { return gdprApplies_; }
  const std::optional<platform::Value>& policyVersion() const { return policyVersion_; }
  const std::optional<std::string>& purposeConsents() const { return purposeConsents_; }
  const std::optional<std::string>& purposeLegitimateInterests() const {
    return purposeLegitimateInterests_;
  }
  const std::vector<std::string>& publisherRestrictions() const { return publisherRestrictions_; }
  const std::optional<platform::Value>& isPurposeOneTreatmentEnabled() const {
    return isPurposeOneTreatmentEnabled_;
  }
  const std::optional<std::string>& publisherCC() const { return publisherCC_; }

 private:
  std::shared_ptr<APMUserDefaults> userDefaults_;
  bool isTCFDataEnabled_ = true;
  std::optional<platform::Value> isAdvertiserConsentModeEnabled_;
  std::optional<std::string> vendorConsents_;
  std::optional<std::string> vendorLegitimateInterests_;
  std::optional<platform::Value> cmpSDKID_;
  std::optional<platform::Value> gdprApplies_;
  std::optional<platform::Value> policyVersion_;
  std::optional<std::string> purposeConsents_;
  std::optional<std::string> purposeLegitimateInterests_;
  std::vector<std::string> publisherRestrictions_;
  std::optional<platform::Value> isPurposeOneTreatmentEnabled_;
  std::optional<std::string> publisherCC_;
};

// Builds an APMTCFData from values set one by one; all empty at creation. The setters taking an
// object keep it only when it is of the field's kind (a number, a string, an array of strings).
class APMTCFDataGenerator {
 public:
  bool isTCFDataEnabled = false;
  std::optional<platform::Value> isAdvertiserConsentModeEnabled;
  std::optional<platform::Value> cmpSDKID;
  std::optional<std::string> vendorConsents;
  std::optional<std::string> vendorLegitimateInterests;
  std::optional<platform::Value> gdprApplies;
  std::optional<platform::Value> policyVersion;
  std::optional<std::string> purposeConsents;
  std::optional<std::string> purposeLegitimateInterests;
  std::vector<std::string> publisherRestrictions;
  std::optional<platform::Value> isPurposeOneTreatmentEnabled;
  std::optional<std::string> publisherCC;

  // Sets the field stored under `key` (one of the eleven "IABTCF_" keys) from a stored object.
  void setObjectForKey(const platform::Value& object, std::string_view key);
  APMTCFData generateData() const;
};

// The purposes the vendor is registered for. Process-wide, made once.
class APMTCFRegistration {
 public:
  static const APMTCFRegistration& sharedInstance();
  // Consent: 1, 3, 4.
  bool hasConsentForPurposeID(int64_t purpose) const;
  // Legitimate interest: 2, 7, 9, 10.
  bool hasLegitimateInterestForPurposeID(int64_t purpose) const;
  // Flexible (may switch legal basis): 2, 7, 9, 10.
  bool hasFlexibleLegitimateInterestForPurposeID(int64_t purpose) const;

 private:
  APMTCFRegistration() = default;
  const std::set<int64_t> purposeIDs_{1, 3, 4};
  const std::set<int64_t> purposeIDsLegitimateInterests_{2, 7, 9, 10};
  const std::set<int64_t> purposeIDsFlexiblePurposes_{2, 7, 9, 10};
};

#endif  // MEASUREMENT_DATA_TCF_DATA_H_
