/*
 * Reads the app's TCF values, compares their compact string representation with a persisted copy
 * and, only on a change, logs a "_tcf" event, overwrites the copy and hands the three ad consents
 * to the consent hook. `setConsentFromTCFData` drives the other methods, and its order matters:
 * the one-time vendor fix and the previous consent are both derived from the persisted copy, so
 * they must be read before `storeCurrentData` replaces it. The event parameters pack the CMP ID,
 * policy version, region and switch flags into short strings through a 64-character alphabet.
 */
#include "measurement/data/tcf_client.h"

#include <cmath>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "measurement/foundation/event_parameters.h"

namespace {

// The representation of data with the switch on and no value present; matching it means there is
// nothing to act on.
constexpr std::string_view kEmptyRepresentation = "_v_=2,isTCFDataEnabled=1";
constexpr std::string_view kVersionEntry = "_v_=2";
// Sixty-four characters, so one character carries six bits: index 0 is '0', 10 is 'a', 36 is 'A',
// 63 is '_'.
constexpr std::string_view kCharacters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

// The eleven value keys of the persisted copy, in the data's order.
constexpr std::string_view kPersistedValueKeys[] = {
    kAPMTCFEnableAdvertiserConsentModeKey,
    kAPMTCFVendorConsentsKey,
    kAPMTCFVendorLegitimateInterestsKey,
    kAPMTCFCmpSdkIDKey,
    kAPMTCFGdprAppliesKey,
    kAPMTCFPolicyVersionKey,
    kAPMTCFPurposeConsentsKey,
    kAPMTCFPurposeLegitimateInterestsKey,
    kAPMTCFPublisherRestrictionsKey,
    kAPMTCFPurposeOneTreatmentKey,
    kAPMTCFPublisherCCKey,
};

// An absent number, or one with no boolean reading, counts as false.
bool numberBool(const std::optional<platform::Value>& number) {
  return number && number->toBool().value_or(false);
}

int64_t numberInt(const std::optional<platform::Value>& number) {
  return number ? number->toInt64().value_or(0) : 0;
}

// A number's text as the platform's number object prints it: booleans as 1 or 0.
std::string numberDescription(const platform::Value& number) {
  // Booleans are checked before integers so that they print as 1 or 0; anything that is neither
  // prints as a double, and 0 if it has no numeric reading.
  if (std::optional<bool> b = number.asBool()) return *b ? "1" : "0";
  if (std::optional<int64_t> i = number.asInt()) return absl::StrCat(*i);
  double d = number.asDouble().value_or(0);
  return absl::StrCat(d);
}

// Any index outside 0..63 becomes '0' instead of reading past the alphabet.
char characterFor(int64_t n) {
  if (n < 0 || n >= static_cast<int64_t>(kCharacters.size())) return '0';
  return kCharacters[n];
}

// An absent value is stored as a default-constructed Value, so the key is still overwritten rather
// than keeping stale data.
platform::Value objectOrNull(const std::optional<platform::Value>& value) {
  return value ? *value : platform::Value();
}

platform::Value objectOrNull(const std::optional<std::string>& value) {
  return value ? platform::Value(*value) : platform::Value();
}

}  // namespace

APMTCFClient::APMTCFClient(Hooks hooks, std::shared_ptr<APMUserDefaults> persistedStore)
    : userDefaults_(persistedStore ? std::move(persistedStore)
                                   : std::make_shared<APMUserDefaults>(kAPMTCFClientSuiteName)),
      hooks_(std::move(hooks)) {
  // `setConsent` gets no default, so it is checked for emptiness where it is used.
  if (!hooks_.logInternalEvent) hooks_.logInternalEvent = APMLogInternalEvent;
}

void APMTCFClient::setConsentFromTCFData() {
  readTCFData();
  if (!hasTCFDataToRead() || persistedValuesEqualCurrentData()) return;
  // An unchanged read returns at the check above and does nothing. Storing comes after the log and
  // before applying, so the next call with the same values returns early.
  const APMConsentSettingsUtil::Settings consent = currentConsent();
  // Both read the persisted copy, which still holds the old data.
  const bool fix = shouldApplyOneTimeTCFVendorFix();
  const bool same = previousConsent() == consent;
  logTCFChangedEventShouldApplyOneTimeVendorFix(fix, same);
  storeCurrentData();
  // The data is stored even when consent is not applied, so a later call does not log the same
  // change again.
  if ((fix || shouldApplyTCFData()) && hooks_.setConsent) {
    hooks_.setConsent(consent, kAPMConsentSettingsTCFKey);
  }
}

bool APMTCFClient::shouldApplyTCFData() const {
  return tcfData_.isTCFDataEnabled() && numberBool(tcfData_.isAdvertiserConsentModeEnabled()) &&
         numberBool(tcfData_.gdprApplies());
}

bool APMTCFClient::shouldApplyOneTimeTCFVendorFix() const {
  std::optional<std::string> persisted = persistedStringRepresentation();
  // Every representation written by `storeCurrentData` starts with "_v_=2", so once anything has
  // been stored this is true and the fix can never apply again.
  const bool storedVersion2 = persisted && persisted->find(kVersionEntry) != std::string::npos;
  return !storedVersion2 && shouldApplyTCFData() && !tcfData_.hasDuruziInVendorConsents();
}

bool APMTCFClient::hasTCFDataToRead() const {
  return stringRepresentationFromTCFData() != kEmptyRepresentation;
}

bool APMTCFClient::persistedValuesEqualCurrentData() const {
  std::optional<std::string> persisted = persistedStringRepresentation();
  // Only the representations are compared. Vendor strings appear there only as their vendor flag,
  // so an edit that leaves the flag unchanged compares equal.
  return persisted && *persisted == stringRepresentationFromTCFData();
}

std::optional<std::string> APMTCFClient::persistedStringRepresentation() const {
  return userDefaults_->stringForKey(kAPMTCFStringRepresentationKey);
}

APMConsentSettingsUtil::Settings APMTCFClient::previousConsent() const {
  APMTCFDataGenerator generator;
  // The persisted keys are fed back through the same generator that builds live data, so the old
  // consent is derived by the same rules as the current one.
  generator.isTCFDataEnabled = userDefaults_->boolForKey(kAPMTCFDataEnabledKey);
  for (std::string_view key : kPersistedValueKeys) {
    generator.setObjectForKey(userDefaults_->objectForKey(key), key);
  }
  const APMTCFData previous = generator.generateData();
  return {
      {std::string(kAPMConsentTypeAdStorage),
       consentStatusFromEnabled(previous.isAdStoragePurposeGranted())},
      {std::string(kAPMConsentTypeAdPersonalization),
       consentStatusFromEnabled(previous.isAdPersonalizationPurposeGranted())},
      {std::string(kAPMConsentTypeAdUserData),
       consentStatusFromEnabled(previous.isAdUserDataPurposeGranted())},
  };
}

APMConsentSettingsUtil::Settings APMTCFClient::currentConsent() const {
  return {
      {std::string(kAPMConsentTypeAdStorage),
       consentStatusFromEnabled(tcfData_.isAdStoragePurposeGranted())},
      {std::string(kAPMConsentTypeAdPersonalization),
       consentStatusFromEnabled(tcfData_.isAdPersonalizationPurposeGranted())},
      {std::string(kAPMConsentTypeAdUserData),
       consentStatusFromEnabled(tcfData_.isAdUserDataPurposeGranted())},
  };
}

void APMTCFClient::storeCurrentData() {
  APMUserDefaults& store = *userDefaults_;
  const APMTCFData& d = tcfData_;
  // These keys match `kPersistedValueKeys` plus the switch, which is exactly what
  // `previousConsent` reads back.
  store.setBool(d.isTCFDataEnabled(), kAPMTCFDataEnabledKey);
  store.setObject(objectOrNull(d.isAdvertiserConsentModeEnabled()),
                  kAPMTCFEnableAdvertiserConsentModeKey);
  store.setObject(objectOrNull(d.vendorConsents()), kAPMTCFVendorConsentsKey);
  store.setObject(objectOrNull(d.vendorLegitimateInterests()), kAPMTCFVendorLegitimateInterestsKey);
  store.setObject(objectOrNull(d.cmpSDKID()), kAPMTCFCmpSdkIDKey);
  store.setObject(objectOrNull(d.gdprApplies()), kAPMTCFGdprAppliesKey);
  store.setObject(objectOrNull(d.policyVersion()), kAPMTCFPolicyVersionKey);
  store.setObject(objectOrNull(d.purposeConsents()), kAPMTCFPurposeConsentsKey);
  store.setObject(objectOrNull(d.purposeLegitimateInterests()),
                  kAPMTCFPurposeLegitimateInterestsKey);
  // Restrictions are stored as an array of strings and are always written, even when the list is
  // empty.
  platform::Value::Array restrictions;
  for (const std::string& restriction : d.publisherRestrictions()) {
    restrictions.emplace_back(restriction);
  }
  store.setObject(platform::Value(std::move(restrictions)), kAPMTCFPublisherRestrictionsKey);
  store.setObject(objectOrNull(d.isPurposeOneTreatmentEnabled()), kAPMTCFPurposeOneTreatmentKey);
  store.setObject(objectOrNull(d.publisherCC()), kAPMTCFPublisherCCKey);
  store.setObject(platform::Value(stringRepresentationFromTCFData()),
                  kAPMTCFStringRepresentationKey);
}

void APMTCFClient::clearPersistedValues() { userDefaults_->clearAllData(); }

std::string APMTCFClient::consentStatusFromEnabled(bool enabled) {
  return std::string(enabled ? kAPMConsentGranted : kAPMConsentDenied);
}

std::string APMTCFClient::stringRepresentationFromTCFData() const {
  return stringRepresentationFromTCFData(tcfData_);
}

std::string APMTCFClient::stringRepresentationFromTCFData(const APMTCFData& d) {
  std::vector<std::string> entries;
  entries.emplace_back(kVersionEntry);
  entries.push_back(absl::StrCat("isTCFDataEnabled=", d.isTCFDataEnabled() ? 1 : 0));
  // Optional values add an entry only when present, so an absent value and a false or zero one
  // produce different strings and are seen as a change.
  if (d.isAdvertiserConsentModeEnabled()) {
    entries.push_back(absl::StrCat("isAdvertiserConsentModeEnabled=",
                                   numberBool(d.isAdvertiserConsentModeEnabled()) ? 1 : 0));
  }
  if (d.cmpSDKID()) entries.push_back(absl::StrCat("cmpSDKID=", numberInt(d.cmpSDKID())));
  if (d.vendorConsents()) {
    entries.push_back(
        absl::StrCat("hasDuruziInVendorConsents=", d.hasDuruziInVendorConsents() ? 1 : 0));
  }
  if (d.vendorLegitimateInterests()) {
    entries.push_back(absl::StrCat("hasDuruziInVendorLegitimateInterests=",
                                   d.hasDuruziInVendorLegitimateInterests() ? 1 : 0));
  }
  if (d.gdprApplies()) {
    entries.push_back(absl::StrCat("gdprApplies=", numberBool(d.gdprApplies()) ? 1 : 0));
  }
  if (d.policyVersion()) {
    entries.push_back(absl::StrCat("policyVersion=", numberInt(d.policyVersion())));
  }
  if (d.purposeConsents())
    entries.push_back(absl::StrCat("purposeConsents=", *d.purposeConsents()));
  if (d.purposeLegitimateInterests()) {
    entries.push_back(absl::StrCat("purposeLegitimateInterests=", *d.purposeLegitimateInterests()));
  }
  bool anyRestriction = false;
  // A list whose strings are all empty is left out entirely, just like an empty list.
  for (const std::string& r : d.publisherRestrictions()) anyRestriction |= !r.empty();
  if (anyRestriction) {
    entries.push_back(
        absl::StrCat("publisherRestrictions=", absl::StrJoin(d.publisherRestrictions(), "|")));
  }
  if (d.isPurposeOneTreatmentEnabled()) {
    entries.push_back(absl::StrCat("isPurposeOneTreatmentEnabled=",
                                   numberDescription(*d.isPurposeOneTreatmentEnabled())));
  }
  if (d.publisherCC()) entries.push_back(absl::StrCat("publisherCC=", *d.publisherCC()));
  return absl::StrJoin(entries, ",");
}

std::string APMTCFClient::tcfBundleParameterValue() const {
  std::string value = "1";
  const int64_t cmp = numberInt(tcfData_.cmpSDKID());
  // Two six-bit characters cover 0..4095, so anything outside that range becomes "00". For
  // example, 300 gives 300>>6 = 4 → '4' and 300&63 = 44 → 'I'.
  if (cmp < 0 || cmp >= 4096) {
    value += "00";
  } else {
    value += characterFor((cmp >> 6) & 63);
    value += characterFor(cmp & 63);
  }
  const int64_t policy = numberInt(tcfData_.policyVersion());
  // A policy version outside 0..63 does not fit one character and becomes '0'.
  value += (policy >= 0 && policy <= 63) ? characterFor(policy) : '0';
  // Each flag takes its own bit, so all four set gives 1+2+4+8 = 15 → 'f'. With CMP 300 and policy
  // 2, the value is then "14I2f".
  int64_t flags = 0;
  if (isDMARegion_) flags += 1;
  if (numberBool(tcfData_.gdprApplies())) flags += 2;
  if (tcfData_.isTCFDataEnabled()) flags += 4;
  if (numberBool(tcfData_.isAdvertiserConsentModeEnabled())) flags += 8;
  value += characterFor(flags);
  return value;
}

std::string APMTCFClient::tcfd2ParamValue() const {
  return absl::StrCat("2", tcfd2ParamValueForPurposeID(1), tcfd2ParamValueForPurposeID(3),
                      tcfd2ParamValueForPurposeID(4), tcfd2ParamValueForPurposeID(7));
}

std::string APMTCFClient::tcfd2ParamValueForPurposeID(int64_t purpose) const {
  return absl::StrCat(
      tcfData_.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose));
}

std::string APMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(
    bool migrationDidOccur, bool didMigrationChangeConsent) {
  // For example, the fix applied with unchanged consent gives "10".
  return absl::StrCat(migrationDidOccur ? 1 : 0, didMigrationChangeConsent ? 1 : 0);
}

void APMTCFClient::logTCFChangedEventShouldApplyOneTimeVendorFix(
    bool fix, bool isCurrentSameAsPreviousTCFConsent) {
  APMParameters parameters = {
      {"_tcfd", APMValue(tcfBundleParameterValue())},
      {"_tcfd2", APMValue(tcfd2ParamValue())},
      {"_tcfm", APMValue(tcfdMigrationParamValueForMigrationDidOccur(
                    fix, !isCurrentSameAsPreviousTCFConsent))},
  };
  // The event goes out with origin "auto" through whichever logger the constructor settled on.
  hooks_.logInternalEvent("auto", "_tcf", parameters);
}
