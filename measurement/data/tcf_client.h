// APMTCFClient: turns the IAB TCF values of the app's user defaults (tcf_data.h) into the library's
// consent as the TCF source (5, the strongest), and logs an internal "_tcf" event describing each
// change of those values.
//
// The measurement controller owns one client on its worker queue: it makes it at start-up, sets
// `setIsDMARegion` from the remote configuration (again whenever it handles a fetched
// configuration) and calls `setConsentFromTCFData()` right after creating it and again at the start
// of every upload, before it reads the consent signals.
//
// The client keeps a copy of the last applied values in a user-defaults suite of its own
// ("com.duruzi.measurement.tcf"), so that it acts only when the values change: an unchanged read
// logs, stores and applies nothing.
//
// The two calls it makes upward go through `Hooks`, which the controller fills: `setConsent` is the
// library's consent entry (`+[APMAnalytics setConsent:forKey:]`, which applies the priority rules
// of consent_settings_util.h) and is required for consent to take effect; `logInternalEvent`
// defaults to the internal-event logger of the foundation (APMLogInternalEvent).
//
// Worker queue only; no locks.
#ifndef MEASUREMENT_DATA_TCF_CLIENT_H_
#define MEASUREMENT_DATA_TCF_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/data/consent_settings_util.h"
#include "measurement/data/tcf_data.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/foundation/value.h"

// The consent key under which TCF consent is given to the consent entry.
inline constexpr std::string_view kAPMConsentSettingsTCFKey = "consent_settings_tcf";
// The client's persisted copy: its suite and the key of the stored string representation.
inline constexpr std::string_view kAPMTCFClientSuiteName = "com.duruzi.measurement.tcf";
inline constexpr std::string_view kAPMTCFStringRepresentationKey = "tcf_StringRepresentation";

class APMTCFClient {
 public:
  struct Hooks {
    // Gives consent to the library's consent entry with a source key.
    std::function<void(const APMConsentSettingsUtil::Settings& consent, std::string_view key)>
        setConsent;
    // Logs an internal event (origin, name, parameters) on the ordinary event road.
    std::function<void(std::string_view origin, std::string_view name,
                       const APMParameters& parameters)>
        logInternalEvent;
  };

  // Reads the Info.plist switch; the TCF values stay empty until the first read. `persistedStore`
  // null means the client's own suite in the container's preferences.
  explicit APMTCFClient(Hooks hooks, std::shared_ptr<APMUserDefaults> persistedStore = nullptr);

  // The entry point: read, compare with the persisted copy, log "_tcf", store, apply.
  void setConsentFromTCFData();

  bool isDMARegion() const { return isDMARegion_; }
  void setIsDMARegion(bool isDMARegion) { isDMARegion_ = isDMARegion; }
  const APMTCFData& tcfData() const { return tcfData_; }

  void readTCFData() { tcfData_.readFromUserDefaults(); }
  // The switch is on, consent mode is on and the GDPR applies (a missing number is false).
  bool shouldApplyTCFData() const;
  // No representation with "_v_=2" was ever stored, the data applies, and the vendor is absent
  // from the vendor consents.
  bool shouldApplyOneTimeTCFVendorFix() const;
  // Some TCF value is present, or the Info.plist switch is off.
  bool hasTCFDataToRead() const;
  bool persistedValuesEqualCurrentData() const;
  // The three-entry consent of the persisted copy.
  APMConsentSettingsUtil::Settings previousConsent() const;
  // "ad_storage", "ad_personalization" and "ad_user_data" of the current data.
  APMConsentSettingsUtil::Settings currentConsent() const;
  void storeCurrentData();
  void clearPersistedValues();
  static std::string consentStatusFromEnabled(bool enabled);

  // "_v_=2,isTCFDataEnabled=1,..." of the current data.
  std::string stringRepresentationFromTCFData() const;
  static std::string stringRepresentationFromTCFData(const APMTCFData& data);
  // "_tcfd": "1", two characters of the CMP SDK ID, one of the policy version, one of flags.
  std::string tcfBundleParameterValue() const;
  // "_tcfd2": "2" and the consent reasons of purposes 1, 3, 4 and 7.
  std::string tcfd2ParamValue() const;
  std::string tcfd2ParamValueForPurposeID(int64_t purpose) const;
  // "_tcfm": the fix digit and whether the consent changed.
  static std::string tcfdMigrationParamValueForMigrationDidOccur(bool migrationDidOccur,
                                                                 bool didMigrationChangeConsent);
  void logTCFChangedEventShouldApplyOneTimeVendorFix(bool fix,
                                                     bool isCurrentSameAsPreviousTCFConsent);

 private:
  std::optional<std::string> persistedStringRepresentation() const;

  APMTCFData tcfData_;
  std::shared_ptr<APMUserDefaults> userDefaults_;
  bool isDMARegion_ = true;
  Hooks hooks_;
};

#endif  // MEASUREMENT_DATA_TCF_CLIENT_H_
