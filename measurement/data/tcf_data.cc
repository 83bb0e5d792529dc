/*
 * Reads the TCF values from the shared standard user defaults into optional fields and decides,
 * purpose by purpose, whether the vendor's processing is granted and why. A purpose's publisher
 * restriction entry and the fixed registration in APMTCFRegistration give its legal basis. That
 * basis picks which vendor bit and purpose bit are checked, and the ad storage, personalization
 * and user-data groups combine those per-purpose answers. APMTCFDataGenerator fills the same
 * fields from stored objects one key at a time and builds an APMTCFData without reading defaults.
 * Values of the wrong kind become absent, and absent or short strings read as unset bits, so
 * missing input yields a denial code.
 */
#include "measurement/data/tcf_data.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/data_categories.h"
#include "platform/foundation/bundle_info.h"

namespace {

// The vendor's entry in a bit string.
constexpr int64_t kVendorIndex = kAPMTCFVendorID - 1;

// True only when the value is present and toBool gives true; absent or unconvertible values are
// false.
bool numberIsTrue(const std::optional<platform::Value>& number) {
  return number && number->toBool().value_or(false);
}

// Keeps the object only when it is a number, so a stored string such as "1" becomes absent.
std::optional<platform::Value> numberOrNothing(const platform::Value& object) {
  if (object.isNumber()) return object;
  return std::nullopt;
}

// A number or an array becomes absent instead of being converted.
std::optional<std::string> stringOrNothing(const platform::Value& object) {
  if (const std::string* text = object.asString()) return *text;
  return std::nullopt;
}

// An absent string has no bits set; otherwise isBitEnabledAtIndex decides, with index = entry - 1.
bool bitSet(const std::optional<std::string>& bits, int64_t index) {
  return bits && isBitEnabledAtIndex(*bits, index);
}

}  // namespace

// --- APMTCFData ---

APMTCFData::APMTCFData()
    : userDefaults_(APMUserDefaults::sharedUserDefaults()),
      isTCFDataEnabled_(
          tcfDataEnabledFromInfoDictionary(platform::BundleInfo::main().infoDictionary())) {}

// userDefaults_ is still set to the shared defaults, though nothing is read from them here.
APMTCFData::APMTCFData(
    bool isTCFDataEnabled, std::optional<platform::Value> isAdvertiserConsentModeEnabled,
    std::optional<std::string> vendorConsents, std::optional<std::string> vendorLegitimateInterests,
    std::optional<platform::Value> cmpSDKID, std::optional<platform::Value> gdprApplies,
    std::optional<platform::Value> policyVersion, std::optional<std::string> purposeConsents,
    std::optional<std::string> purposeLegitimateInterests,
    std::vector<std::string> publisherRestrictions,
    std::optional<platform::Value> isPurposeOneTreatmentEnabled,
    std::optional<std::string> publisherCC)
    : userDefaults_(APMUserDefaults::sharedUserDefaults()),
      isTCFDataEnabled_(isTCFDataEnabled),
      isAdvertiserConsentModeEnabled_(std::move(isAdvertiserConsentModeEnabled)),
      vendorConsents_(std::move(vendorConsents)),
      vendorLegitimateInterests_(std::move(vendorLegitimateInterests)),
      cmpSDKID_(std::move(cmpSDKID)),
      gdprApplies_(std::move(gdprApplies)),
      policyVersion_(std::move(policyVersion)),
      purposeConsents_(std::move(purposeConsents)),
      purposeLegitimateInterests_(std::move(purposeLegitimateInterests)),
      publisherRestrictions_(std::move(publisherRestrictions)),
      isPurposeOneTreatmentEnabled_(std::move(isPurposeOneTreatmentEnabled)),
      publisherCC_(std::move(publisherCC)) {}

bool APMTCFData::tcfDataEnabledFromInfoDictionary(const platform::Value::Dictionary& info) {
  // An absent key enables the data. A present non-number, such as the string "YES", disables it,
  // and a number enables it when toBool is true.
  auto it = info.find(kAPMTCFDataEnabledKey);
  if (it == info.end()) return true;
  if (!it->second.isNumber()) return false;
  return it->second.toBool().value_or(false);
}

void APMTCFData::readFromUserDefaults() {
  // The shared wrapper follows the container; take the current one at every read.
  userDefaults_ = APMUserDefaults::sharedUserDefaults();
  const APMUserDefaults& defaults = *userDefaults_;
  // Every field is overwritten on each read, so a key removed since the last read becomes absent
  // instead of keeping its old value.
  isAdvertiserConsentModeEnabled_ = defaults.numberForKey(kAPMTCFEnableAdvertiserConsentModeKey);
  vendorConsents_ = defaults.stringForKey(kAPMTCFVendorConsentsKey);
  vendorLegitimateInterests_ = defaults.stringForKey(kAPMTCFVendorLegitimateInterestsKey);
  cmpSDKID_ = defaults.numberForKey(kAPMTCFCmpSdkIDKey);
  gdprApplies_ = defaults.numberForKey(kAPMTCFGdprAppliesKey);
  policyVersion_ = defaults.numberForKey(kAPMTCFPolicyVersionKey);
  purposeConsents_ = defaults.stringForKey(kAPMTCFPurposeConsentsKey);
  purposeLegitimateInterests_ = defaults.stringForKey(kAPMTCFPurposeLegitimateInterestsKey);
  // The vector is cleared and refilled with exactly ten entries, so entry p - 1 always belongs to
  // purpose p.
  publisherRestrictions_.clear();
  for (int purpose = 1; purpose <= kAPMTCFPurposeCount; ++purpose) {
    std::optional<std::string> restriction = defaults.stringForKey(
        std::string(kAPMTCFPublisherRestrictionsKey) + std::to_string(purpose));
    // A string shorter than 755 characters cannot hold the vendor's entry; 754 '0's, for example,
    // give "". An empty entry keeps the positions aligned and reads as type 3.
    if (!restriction || static_cast<int64_t>(restriction->size()) < kAPMTCFVendorID) {
      publisherRestrictions_.emplace_back();
    } else {
      // Only the vendor's character is kept, as a one-character string that
      // publisherRestrictionTypeFromString can match.
      publisherRestrictions_.emplace_back(1, (*restriction)[kVendorIndex]);
    }
  }
  isPurposeOneTreatmentEnabled_ = defaults.numberForKey(kAPMTCFPurposeOneTreatmentKey);
  publisherCC_ = defaults.stringForKey(kAPMTCFPublisherCCKey);
}

bool APMTCFData::isAdStoragePurposeGranted() const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1) == 1;
}

bool APMTCFData::isAdPersonalizationPurposeGranted() const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(3) == 1 &&
         consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(4) == 1;
}

bool APMTCFData::isAdUserDataPurposeGranted() const {
  // Ad user data also needs canAccessAdUserDataPurpose, so with policy version 2 or none it is
  // false whatever the bits.
  return canAccessAdUserDataPurpose() &&
         consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1) == 1 &&
         consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(7) == 1;
}

bool APMTCFData::canAccessAdUserDataPurpose() const {
  // A policy value that does not convert to an integer counts as 0.
  return policyVersion_ && policyVersion_->toInt64().value_or(0) >= 4;
}

bool APMTCFData::isPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose) == 1;
}

int64_t APMTCFData::consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(
    int64_t purpose) const {
  // The legal basis selects the checks. Basis 3 uses the legitimate-interest vendor bit and
  // purpose bit, basis 2 uses the consent pair, a conflict (1) gives 8, and not allowed (0) gives
  // 3. The vendor bit is checked before the purpose bit, so a missing vendor gives 4 or 5 even
  // when the purpose bit is clear.
  switch (legalBasisCheckFromPurposeID(purpose)) {
    case 3:
      if (!hasDuruziInVendorLegitimateInterests()) return 5;
      return bitSet(purposeLegitimateInterests_, purpose - 1) ? 1 : 7;
    case 2:
      // Purpose 1 may be granted through the treatment flag and "CH" even with its consent bit
      // clear, but only when the vendor is in the vendor consents. Otherwise the normal checks
      // below run.
      if (purpose == 1 && isPurposeOneGrantedWithSpecialTreatment() &&
          hasDuruziInVendorConsents()) {
        return 1;
      }
      if (!hasDuruziInVendorConsents()) return 4;
      return bitSet(purposeConsents_, purpose - 1) ? 1 : 6;
    case 1:
      return 8;
    default:
      return 3;
  }
}

// Restriction 0 blocks a purpose before the registration is consulted. For a consent purpose only
// restriction 2 changes the outcome: a flexible purpose moves to legitimate interest, otherwise
// the result is a conflict. For a legitimate-interest purpose, restriction 1 moves a flexible
// purpose to consent, otherwise a conflict. Purposes in neither set, such as 5 or 6, give 0.
int64_t APMTCFData::legalBasisCheckFromPurposeID(int64_t purpose) const {
  const int64_t restriction = publisherRestrictionForPurposeID(purpose);
  if (restriction == 0) return 0;
  const APMTCFRegistration& registration = APMTCFRegistration::sharedInstance();
  const bool flexible = registration.hasFlexibleLegitimateInterestForPurposeID(purpose);
  // The consent set is checked before the legitimate-interest set, so a purpose in both would be
  // judged on consent.
  if (registration.hasConsentForPurposeID(purpose)) {
    if (restriction != 2) return 2;
    return flexible ? 3 : 1;
  }
  if (registration.hasLegitimateInterestForPurposeID(purpose)) {
    if (restriction != 1) return 3;
    return flexible ? 2 : 1;
  }
  return 0;
}

int64_t APMTCFData::publisherRestrictionForPurposeID(int64_t purpose) const {
  // A purpose below 1 or past the stored entries reads as no restriction (3). That covers 11 with
  // ten entries, and any purpose while the vector is still empty before the first read.
  if (purpose < 1 || purpose > static_cast<int64_t>(publisherRestrictions_.size())) return 3;
  return publisherRestrictionTypeFromString(publisherRestrictions_[purpose - 1]);
}

int64_t APMTCFData::publisherRestrictionTypeFromString(std::string_view restriction) {
  // Only the exact one-character strings match; "", "3" or any other text gives 3.
  if (restriction == "0") return 0;
  if (restriction == "1") return 1;
  if (restriction == "2") return 2;
  return 3;
}

bool APMTCFData::isPurposeOneGrantedWithSpecialTreatment() const {
  // The flag must be present and true and the country exactly "CH"; "DE" or a missing country
  // fails.
  return numberIsTrue(isPurposeOneTreatmentEnabled_) && publisherCC_ && *publisherCC_ == "CH";
}

bool APMTCFData::hasDuruziInVendorConsents() const { return bitSet(vendorConsents_, kVendorIndex); }

bool APMTCFData::hasDuruziInVendorLegitimateInterests() const {
  return bitSet(vendorLegitimateInterests_, kVendorIndex);
}

// --- APMTCFDataGenerator ---

void APMTCFDataGenerator::setObjectForKey(const platform::Value& object, std::string_view key) {
  if (key == kAPMTCFEnableAdvertiserConsentModeKey) {
    isAdvertiserConsentModeEnabled = numberOrNothing(object);
  } else if (key == kAPMTCFVendorConsentsKey) {
    vendorConsents = stringOrNothing(object);
  } else if (key == kAPMTCFVendorLegitimateInterestsKey) {
    vendorLegitimateInterests = stringOrNothing(object);
  } else if (key == kAPMTCFCmpSdkIDKey) {
    cmpSDKID = numberOrNothing(object);
  } else if (key == kAPMTCFGdprAppliesKey) {
    gdprApplies = numberOrNothing(object);
  } else if (key == kAPMTCFPolicyVersionKey) {
    policyVersion = numberOrNothing(object);
  } else if (key == kAPMTCFPurposeConsentsKey) {
    purposeConsents = stringOrNothing(object);
  } else if (key == kAPMTCFPurposeLegitimateInterestsKey) {
    purposeLegitimateInterests = stringOrNothing(object);
  } else if (key == kAPMTCFPublisherRestrictionsKey) {
    // The persisted array replaces the whole list. A non-array object leaves it empty, so every
    // purpose then reads as type 3.
    publisherRestrictions.clear();
    if (const platform::Value::Array* entries = object.asArray()) {
      // An entry of another kind keeps its place as "no restriction".
      for (const platform::Value& entry : *entries) {
        publisherRestrictions.push_back(stringOrNothing(entry).value_or(""));
      }
    }
  } else if (key == kAPMTCFPurposeOneTreatmentKey) {
    isPurposeOneTreatmentEnabled = numberOrNothing(object);
  } else if (key == kAPMTCFPublisherCCKey) {
    publisherCC = stringOrNothing(object);
  }
}

APMTCFData APMTCFDataGenerator::generateData() const {
  // The fields are passed by value into a new APMTCFData, so later setter calls do not change data
  // already built.
  return APMTCFData(isTCFDataEnabled, isAdvertiserConsentModeEnabled, vendorConsents,
                    vendorLegitimateInterests, cmpSDKID, gdprApplies, policyVersion,
                    purposeConsents, purposeLegitimateInterests, publisherRestrictions,
                    isPurposeOneTreatmentEnabled, publisherCC);
}

// --- APMTCFRegistration ---

const APMTCFRegistration& APMTCFRegistration::sharedInstance() {
  // Created on the first call and not deleted, so the returned reference stays valid for the rest
  // of the process.
  static const auto* registration = new APMTCFRegistration;
  return *registration;
}

bool APMTCFRegistration::hasConsentForPurposeID(int64_t purpose) const {
  // Each check is membership in one of the three fixed sets built with the shared instance.
  return purposeIDs_.count(purpose) > 0;
}

bool APMTCFRegistration::hasLegitimateInterestForPurposeID(int64_t purpose) const {
  return purposeIDsLegitimateInterests_.count(purpose) > 0;
}

bool APMTCFRegistration::hasFlexibleLegitimateInterestForPurposeID(int64_t purpose) const {
  return purposeIDsFlexiblePurposes_.count(purpose) > 0;
}
