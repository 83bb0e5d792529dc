// APMConsentSettingsUtil: the process-wide consent state that decides what measurement may store
// and send.
//
// Four consent types ("ad_storage", "analytics_storage", "ad_user_data", "ad_personalization", in
// that fixed order), each "granted" or "denied" (compared without letter case; a value of another
// kind counts as neither). The explicit settings come from several parties of different priority
// (the consent source: a smaller number is stronger); server defaults, delegations and regional
// defaults complete them. The state is summarised into the consent signal ("G1" plus two
// characters) and the diagnostics ("1" plus one code per type) that go into every upload bundle.
//
// Callers (the controller at start-up and configuration time, the public and internal consent
// entries, the TCF client) decide the source numbers; this class stores and compares them:
//   5 TCF data, 10 the app's public consent call, 20 persisted public settings or the Info.plist
//   defaults at start, 30 the library's internal consent call, 40 persisted internal settings or
//   the first-party start settings, 100 nothing set.
//
// Concurrency: every read and write of the state runs on the serial queue
// "APMConsentSettingsUtilQueue" (utility): readers synchronously (returning copies), writers
// asynchronously, so a read issued after a write on the same thread sees it. No method may be
// called from work already running on that queue. The queue belongs to the dispatch runtime current
// when it is first needed; when a different runtime is installed later (tests), a new queue is made
// on it and the state carries over.
#ifndef MEASUREMENT_DATA_CONSENT_SETTINGS_UTIL_H_
#define MEASUREMENT_DATA_CONSENT_SETTINGS_UTIL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

// Consent types (dictionary keys) and values.
inline constexpr std::string_view kAPMConsentTypeAdStorage = "ad_storage";
inline constexpr std::string_view kAPMConsentTypeAnalyticsStorage = "analytics_storage";
inline constexpr std::string_view kAPMConsentTypeAdUserData = "ad_user_data";
inline constexpr std::string_view kAPMConsentTypeAdPersonalization = "ad_personalization";
inline constexpr std::array<std::string_view, 4> kAPMConsentTypes = {
    kAPMConsentTypeAdStorage, kAPMConsentTypeAnalyticsStorage, kAPMConsentTypeAdUserData,
    kAPMConsentTypeAdPersonalization};
inline constexpr std::string_view kAPMConsentGranted = "granted";
inline constexpr std::string_view kAPMConsentDenied = "denied";
// On "ad_user_data" or "ad_personalization": use the regional default in its place.
inline constexpr std::string_view kAPMConsentEUPolicy = "eu_consent_policy";

// Consent sources.
inline constexpr int64_t kAPMConsentSourceTCF = 5;
inline constexpr int64_t kAPMConsentSourcePublicAPI = 10;
inline constexpr int64_t kAPMConsentSourcePublicStart = 20;
inline constexpr int64_t kAPMConsentSourceInternalAPI = 30;
inline constexpr int64_t kAPMConsentSourceInternalStart = 40;
inline constexpr int64_t kAPMConsentSourceNone = 100;

// The server configuration's numbering: 1 "ad_storage", 2 "analytics_storage", 3 "ad_user_data",
// 4 "ad_personalization", anything else "".
std::string APMConsentTypeKeyForIndex(int64_t index);
// 1 "granted", 2 "denied", anything else "".
std::string APMConsentValueString(int64_t value);

class APMConsentSettingsUtil {
 public:
  // Consent type -> value ("granted", "denied", "eu_consent_policy" or anything a caller stored).
  using Settings = platform::Value::Dictionary;

  // The state's queue, made on first use (and again for a newly installed runtime).
  static platform::dispatch::QueuePtr serialQueue();

  // --- Readers (synchronous, copies) ---
  static std::optional<Settings> consentSettings();
  static std::optional<Settings> defaultSettings();
  // Consent type -> the type whose setting stands in for it.
  static std::optional<Settings> delegatedSettings();
  // Values used in place of "eu_consent_policy".
  static std::optional<Settings> regionalDefaults();
  static int64_t consentSource();
  static int64_t version();
  // The setting of that type is "denied"; nothing else is consulted.
  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();
  // The setting, resolved through the regional default, a delegation and the server default.
  static bool isAdUserDataDenied();
  // 1 granted, 0 denied, nullopt unknown (regional and server defaults consulted).
  static std::optional<int64_t> adPersonalization();
  // "G1" then one character each for "ad_storage" and "analytics_storage" ("1", "0" or "-").
  static std::string consentSignals();
  // "1" then one decimal code per type in the fixed order (see the table in the .cc).
  static std::string consentDiagnostics();
  // The signals, the diagnostics and whether ad user data is denied, in one turn of the queue:
  // what a bundle's consent fields are made of.
  struct BundleConsent {
    std::string signals;
    std::string diagnostics;
    bool adUserDataDenied = false;
  };
  static BundleConsent bundleConsent();
  // For logs: "ad_storage is granted. analytics_storage is denied. ad_user_data is ...".
  static std::string description();

  // --- Writers (asynchronous) ---
  // Replaces the settings; nullopt also returns the source to 100 and refreshes the diagnostics.
  static void setConsentSettings(std::optional<Settings> settings);
  static void setDefaultSettings(std::optional<Settings> settings);
  static void setDelegatedSettings(std::optional<Settings> settings);
  static void setRegionalDefaults(std::optional<Settings> settings);
  // Sets the source and refreshes the diagnostics with it.
  static void setConsentSource(int64_t source);
  // Only 1 and 2 are taken.
  static void setVersion(int64_t version);
  // Merges: the given entries overwrite or add; the source is unchanged.
  static void updateSettings(const Settings& settings);
  // Merges, sets the source, and gives each given type the diagnostic code of that source.
  static void updateSettings(const Settings& settings, int64_t consentSource);
  static void setDiagnosticSource(int64_t code, std::string_view consentType);
  // Removes "ad_personalization" from the settings (diagnostic code 0).
  static void unsetAdPersonalization();
  // Source 100, no layers, diagnostics reset; the version stays.
  static void clearAllSettings();

  // --- Pure functions ---
  // Only the four consent types of `dictionary`, values unchanged.
  static Settings consentSettingsFromDictionary(const platform::Value::Dictionary& dictionary);
  // The Info.plist defaults ("DURUZI_ANALYTICS_DEFAULT_ALLOW_..."), as a consent dictionary.
  static Settings consentSettingsFromPlist();
  static Settings consentSettingsFromInfoDictionary(const platform::Value::Dictionary& info);
  // isAdUserDataDenied() differs from `previousDenied`.
  static bool didAdUserDataConsentChange(bool previousDenied);
  // `source` is as strong as the current one (equal, or 5 against 10 either way) or stronger.
  static bool isConsentSourceHigherPriority(int64_t source);
  static bool isConsentSourceEqualPriority(int64_t source);

  // The diagnostic code a setting made with `source` gets: 5 -> 7, 10 or 30 -> 5, 20 -> 3, 40 -> 4,
  // any other -> 0.
  static int64_t diagnosticCodeForSource(int64_t source);
  // "granted" / "denied" / "eu_consent_policy" compared without letter case; false for non-strings.
  static bool isValue(const platform::Value* value, std::string_view expected);

  // Back to the initial state (version 1 included). For tests.
  static void resetForTesting();
};

#endif  // MEASUREMENT_DATA_CONSENT_SETTINGS_UTIL_H_
