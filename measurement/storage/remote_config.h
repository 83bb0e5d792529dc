// APMRemoteConfig: the measurement configuration that the analytics service sends for the app, and
// the answer to every tunable question of the library: limits, intervals, feature switches,
// per-event settings, consent defaults, the upload endpoints and the event-editing program.
//
// The server's answer is one APMPBMeasurementConfig. The controller fetches it and hands it to
// updateMeasurementConfig(), which stores it in the measurement database and parses it into caches;
// at the next start the stored copy is read back. Each tunable value is a "measurement.*" setting,
// a name and a text from the server, read on first use: the text must be a plain decimal number
// (digits with an optional sign and fraction, read the same in every locale) within the setting's
// minimum and maximum, else the setting's default applies. Interval settings arrive in
// milliseconds and are answered in seconds. The chosen number replaces the text in the cache, so
// later reads do no parsing. The three membership settings of the configuration's PSM message are
// cached as numbers and answered without the bounds, except that a negative one gives the default.
//
// A few switches can be steered by the experimentation component: the configuration registers the
// client "app_measurement" with the experiment manager and reads its flags.
//
// It also serves the limits the layers below read (APMConfigLimits).
//
// Concurrency: updates and database reads run on the controller's worker queue; getters may be
// called from any thread. A setting answers from the configuration before or after a parse that
// runs meanwhile, never a mix (a reader could otherwise write an old value over the new text). The
// other caches are thread-safe dictionaries filled step by step, so a per-event or consent answer
// given during a parse may come from the defaults.
#ifndef MEASUREMENT_STORAGE_REMOTE_CONFIG_H_
#define MEASUREMENT_STORAGE_REMOTE_CONFIG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/event_editing.h"
#include "measurement/messages/flag_helpers.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment_manager.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/utilities/mutable_dictionary.h"

class APMRemoteConfig : public APMConfigLimits,
                        public APMEExperimentObserverDelegate,
                        public std::enable_shared_from_this<APMRemoteConfig> {
 public:
  static constexpr std::string_view kSDKName = "app_measurement";
  static constexpr std::string_view kSZTMUploadEnabledInfoKey =
      "DURUZI_ANALYTICS_SZTM_UPLOAD_ENABLED";
  static constexpr std::string_view kSZTMServerInfoHeader = "x-sztm-server-info";

  // What the configuration reads from its surroundings; empty members take the process's own.
  struct Environment {
    // The app's tracking authorisation status (3: authorised; -1: unknown). Until the identity
    // provides it, -1.
    std::function<int64_t()> appDataConsentStatus;
    // The clock of the expiry check; the runtime's clock when empty.
    std::shared_ptr<platform::Clock> clock;
  };

  // How a setting's text becomes its answer.
  enum class SettingReader { kInterval, kInt, kInt64, kBool, kCount };
  // A setting: its name, reader, default and bounds (in the answer's unit).
  struct Setting {
    std::string_view name;
    SettingReader reader;
    double defaultValue;
    double minValue;
    double maxValue;
  };
  // One "measurement." setting with its getter, for diagnostics and tests.
  struct SettingInfo {
    std::string_view name;
    std::string_view getter;
    SettingReader reader;
    double defaultValue;
    double minValue;  // unused for kBool
    double maxValue;  // unused for kBool
    // The getter's answer as a number (a bool as 0 or 1).
    double (*read)(const APMRemoteConfig& config);
  };
  static const std::vector<SettingInfo>& settingTable();

  // --- Creation ---
  // The shared instance without database and app ID: every getter answers its default.
  static std::shared_ptr<APMRemoteConfig> defaultInstance();
  // A configuration for `appID`. With `measurementConfig` it is stored and applied; without, the
  // stored one is read back from `database`. With an experiment manager the configuration
  // registers as its client.
  static std::shared_ptr<APMRemoteConfig> initWithAppID(
      std::string_view appID, const std::shared_ptr<APMDatabase>& database,
      std::optional<APMPBMeasurementConfig> measurementConfig,
      std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<APMEManager> experimentManager, Environment environment = {});
  // The same without a configuration; null for an empty app ID (29000) or without a database
  // (29001).
  static std::shared_ptr<APMRemoteConfig> initWithAppIDPersistedConfig(
      std::string_view appID, const std::shared_ptr<APMDatabase>& database,
      std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<APMEManager> experimentManager, Environment environment = {});
  // The same, the stored configuration left to the caller: read (measurementConfigFromDatabase),
  // parsed into a reader of its own a part at a time (readerOf, parsePart), each part in a turn
  // of its own, and put in force (putStoredInForce). Until then every getter answers its default.
  static std::shared_ptr<APMRemoteConfig> initLeavingStoredConfig(
      std::string_view appID, const std::shared_ptr<APMDatabase>& database,
      std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<APMEManager> experimentManager, Environment environment = {});
  // A reader of `config`'s settings for `appID` that stores and applies nothing: what a
  // configuration on its way in will set, read before it is in force.
  static std::shared_ptr<APMRemoteConfig> readerOf(std::string_view appID,
                                                   const APMPBMeasurementConfig& config);
  // The same reader with nothing parsed yet, for a configuration parsed a part at a time
  // (parsePart).
  static std::shared_ptr<APMRemoteConfig> readerOf(std::string_view appID);
  // A reader of only the settings of `config` named `names` (the last of a name, as a parse keeps
  // it), read in place: nothing else of the configuration is copied, cached or loaded.
  static std::shared_ptr<APMRemoteConfig> readerOfSettings(std::string_view appID,
                                                           const APMPBMeasurementConfig& config,
                                                           std::span<const std::string_view> names);
  // The names of the settings the audience limits are read from.
  static std::span<const std::string_view> audienceLimitSettingNames();
  ~APMRemoteConfig() override = default;
  APMRemoteConfig(const APMRemoteConfig&) = delete;
  APMRemoteConfig& operator=(const APMRemoteConfig&) = delete;

  // --- Configuration ---
  // Stores the configuration in the database and applies it. False, keeping the current one, for
  // the default instance (29002), no configuration (29003), another app's (29004) or a database
  // error (29005).
  bool updateMeasurementConfig(const std::optional<APMPBMeasurementConfig>& config);
  // The same for a configuration parsed beforehand into `parsed` (a readerOf() it): stored, then
  // put in force by exchanging what was parsed (caches, program, consent, data controls) with what
  // is in force, without parsing it again. Another exchangeParsed(parsed) puts the one before back
  // in memory (after the database rolled the new one back); dropParsed() on `parsed` releases it.
  bool updateMeasurementConfig(APMPBMeasurementConfig config,
                               const std::shared_ptr<APMRemoteConfig>& parsed);
  void exchangeParsed(const std::shared_ptr<APMRemoteConfig>& parsed);
  // The stored configuration, parsed beforehand into `parsed`, put in force without storing it
  // again (what the start of a configuration made with initLeavingStoredConfig ends with); what
  // was in force goes into `parsed`, for dropParsed().
  void putStoredInForce(APMPBMeasurementConfig stored,
                        const std::shared_ptr<APMRemoteConfig>& parsed);
  // Lets go of what was parsed, and gives the caller the program runtimes it held (the one in its
  // place, one that failed to load) to end where it chooses: ending one frees every object its
  // program made, tens of milliseconds for a heap at its memory budget.
  std::vector<std::shared_ptr<APMPEventEditing>> dropParsed();
  // Fills the caches from the configuration (see the .cc for the order of the steps).
  void parseRemoteConfigFromMeasurementConfig(const APMPBMeasurementConfig& config);
  // The parse in parts, each of which may be a worker turn of its own: the settings and event
  // configurations; the event-editing program, loaded under its own fuse (a configuration holding
  // none has no such part); and the data controls, consent and membership settings. parsePart
  // parses one and gives the next, or nullopt once the parse is over (after its last part, or
  // where a whole parse stops: another app's configuration, a program that fails to load).
  enum class ParsePart { kSettings, kProgram, kRest };
  std::optional<ParsePart> parsePart(const APMPBMeasurementConfig& config, ParsePart part);
  // Puts a configuration back in memory only, after the database rolled back a newer one that
  // updateMeasurementConfig() had applied: its caches, or the defaults when there was none.
  void restoreMeasurementConfig(const std::optional<APMPBMeasurementConfig>& config);
  // The stored configuration, or nullopt (29015, 29016 or 29017).
  std::optional<APMPBMeasurementConfig> measurementConfigFromDatabase();
  // Forgets every cached value and the configuration, and resets the experiments.
  void reset();
  // At least remoteConfigCacheTimeInterval has passed since the configuration was stored.
  bool isExpired() const;
  // When the stored configuration was stored (seconds since 1970), 0 when never.
  double lastRemoteConfigUpdateTimestamp() const;
  // The configuration's version, -1 without one.
  int64_t version() const;
  // The configuration's fetch URL on the analytics service; nullopt for an empty app ID (29021) or
  // no platform (29010).
  std::optional<platform::URL> remoteConfigURLWithPlatform(std::optional<std::string_view> platform,
                                                           int64_t SDKVersion,
                                                           int64_t runtimeVersion) const;
  std::optional<std::string> uploadSubdomain() const;
  // "/a" on the analytics service, or on the tracking-consent service while the app-data consent
  // status is 3; a subdomain from the configuration goes in front of the host when it is made of
  // host-name labels only (else it is ignored, 29028). Nullopt only when the service's base URL
  // does not parse.
  std::optional<platform::URL> uploadURL() const;
  bool SZTMUploadEnabled() const;
  std::optional<platform::URL> SZTMUploadURL() const;
  std::optional<std::map<std::string, std::string>> SZTMUploadHTTPHeaders() const;

  // --- Per-event and consent data ---
  std::optional<APMPBEventConfig> eventConfigWithName(std::string_view name) const;
  bool isEventBlocklisted(std::string_view name) const;
  bool isEventCustomConversion(std::string_view name) const;
  bool eventHasSamplingRate(std::string_view name) const;
  // The event's rate when it lies in 2..65535, else 1.
  int32_t samplingRateForEvent(std::string_view name) const;
  std::vector<std::string> dataControls() const;
  std::map<std::string, std::string> consentDefaults() const;
  std::map<std::string, std::string> consentDelegations() const;
  std::map<std::string, std::string> regionalDefaults() const;
  std::set<std::string> corePlatformServices() const;
  bool isDMARegion() const;
  std::shared_ptr<APMPEventEditing> eventEditing() const;
  std::vector<int32_t> experimentIDs() const;

  // --- Readers ---
  // A setting's text as a number: an int64 for whole numbers that fit, else a double; nullopt for
  // anything else (29018 when the object is not text).
  std::optional<platform::Value> numberFromString(const platform::Value& object) const;
  // Caches a value under a key; a null value or an empty key is refused (29019).
  std::optional<platform::Value> cacheValue(const platform::Value& value, std::string_view key);
  // The cached number of `key`, parsing its text (through `block`, when given) and checking it
  // against the bounds on first use; the default when there is none or it does not pass.
  std::optional<platform::Value> numberFromCacheWithKey(
      std::string_view key, const platform::Value& defaultValue,
      const std::optional<platform::Value>& maxValue,
      const std::optional<platform::Value>& minValue,
      const std::function<std::optional<platform::Value>(const platform::Value&)>& block =
          nullptr) const;
  double timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                               double maxValue, double minValue) const;
  int32_t intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                   int32_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                     int64_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) const;
  bool boolValueFromCacheWithKey(std::string_view key, bool defaultValue) const;

  // --- Experiments ---
  bool implementsClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(APMEClient& client) override;
  bool implementsClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(APMEClient& client, const platform::Error& error) override;
  // Experiments are fetched while the controller exists and is enabled.
  std::optional<bool> shouldFetchExperimentsForClient(APMEClient& client) override;
  // Activates a snapshot that arrived since the last activation; false when none waits. A failed
  // activation (29024) keeps the snapshot waiting for the next try; a notice whose snapshot is
  // no longer pending (activated already, or forgotten by a reset) is dropped.
  bool activateNewSnapshot();
  void updateCachedExperimentFlags();
  const std::shared_ptr<APMEClient>& experimentClient() const { return experimentClient_; }

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appID() const { return appID_; }

  // --- Settings ---
  double uploadingBackoffInterval() const;
  int32_t maxAudienceCount() const;
  int32_t maxFiltersPerAudience() const;
  int32_t maxFilterResultCount() const;
  int32_t maxParametersPerFilter() const;
  double databaseDeleteStaleBundlesInterval() const override;
  double maxQueueTime() const override;
  double adIDCacheTime() const;
  bool gateIDFAOnATTMASEnabled() const;
  double monitoringSamplePeriod() const;
  bool isNetworkBackgroundSessionEnabled() const;
  double networkTimeout() const;
  double sessionDefaultTimeoutInterval() const;
  double sessionEventUserEngagementInterval() const;
  bool efficientEngagementReportingEnabled() const;
  bool redundantEngagementRemovalEnabled() const;
  int32_t maxConversionsPerDay() const;
  int32_t maxEventsPerDay() const;
  int32_t maxPublicEventsPerDay() const;
  int32_t maxErrorEventsPerDay() const;
  int32_t maxTrackedCurrencies() const;
  int32_t maxPublicUserProperties() const;
  int32_t maxEventNameCardinality() const;
  int32_t maxPublicEventParams() const override;
  int64_t maxEventsStored() const override;
  double uploadingInterval() const;
  double uploadingInitialDelayInterval() const;
  int64_t uploadMaxBundlesLimit() const;
  int64_t uploadMaxEventsPerBundle() const;
  int64_t uploadMaxSizeLimitBytes() const;
  int32_t uploadingRetryCount() const;
  double uploadingRetryInterval() const;
  int64_t maxBundlesCreatedPerIteration() const;
  int32_t maxRealtimeEventCountPerDay() const;
  double uploadingDebugModeInterval() const;
  double uploadingRealTimeInterval() const;
  bool blocklistInternal() const;
  bool blocklistPublic() const;
  bool isEventSamplingEnabled() const;
  int32_t analyticsAccountTimeZoneOffsetMinutes() const;
  bool checksumEnabled() const;
  bool appInBackgroundParameterEnabled() const;
  int32_t maxItemScopedCustomParameters() const override;
  int32_t maxPublicEventParameterValueLength() const override;
  int32_t maxRealtimeDCUEventCountPerDay() const;
  int32_t maxPSMStartCount() const;
  int32_t maxPSMRetryCount() const;
  double PSMRetryInterval() const;
  int32_t hashPrefixBitLengthEmail() const;
  int32_t hashPrefixBitLengthPhone() const;
  int32_t maxSignInDelayInDays() const;
  bool PSMSessionStartEnabled() const;
  int32_t PSMSessionStartHashPrefixBitLengthEmail() const;
  int32_t PSMSessionStartHashPrefixBitLengthPhone() const;
  bool PSMGroupIDEnabled() const;
  int32_t PSMGroupIDHashPrefixBitLengthEmail() const;
  bool adsOnDeviceConversionFeatureEnabled() const;
  bool isDeferredDeepLinkEnabled() const;
  int32_t maxDeferredDeepLinkRetryCount() const;
  double attributionCacheTTLInterval() const;
  double remoteConfigCacheTimeInterval() const;
  bool sessionStitchingTokenFeatureEnabled() const;
  bool SKANUpdateConversionValueEnabled() const;
  double SKANInitialCVFetchDelay() const;
  double SKANCVFetchRetryInterval() const;
  int32_t SKANCVFetchRetryLimit() const;
  double SKANFirstWindowCVFetchDelay() const;
  double SKANFirstWindowCVFetchRetryInterval() const;
  int32_t SKANFirstWindowCVFetchRetryLimit() const;
  double SKANFirstWindowUploadInterval() const;
  bool customerTypeEnabled() const;
  bool SZTMUploadSettingEnabled() const;

 private:
  APMRemoteConfig(std::string_view appID, const std::shared_ptr<APMDatabase>& database,
                  std::shared_ptr<APMPersistedConfig> persistedConfig,
                  std::shared_ptr<APMEManager> experimentManager, Environment environment);
  // The two creations on a database: with the stored configuration read and parsed, or not.
  static std::shared_ptr<APMRemoteConfig> initOnDatabase(
      std::string_view appID, const std::shared_ptr<APMDatabase>& database,
      std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<APMEManager> experimentManager, Environment environment, bool readStored);
  // Without a configuration, the stored one is read and parsed here unless `readStored` is false.
  void start(std::optional<APMPBMeasurementConfig> measurementConfig, bool readStored = true);
  // The parts of a parse (parsePart): false where the parse stops.
  bool parseSettingsPart(const APMPBMeasurementConfig& config);
  bool parseProgramPart(const APMPBMeasurementConfig& config);
  void parseRestPart(const APMPBMeasurementConfig& config);

  double interval(const Setting& setting) const;
  int32_t int32(const Setting& setting) const;
  int64_t int64(const Setting& setting) const;
  bool boolean(const Setting& setting) const;
  // An interval reading truncated to a whole number.
  int64_t count(const Setting& setting) const;
  // The bool reading of an experiment flag's value (a string reads as its first significant
  // character: "Y", "y", "T", "t" or a digit 1-9 are true).
  static bool flagValueAsBool(const APMPBFlagValue& value);
  // The experiment flag's value when the client has one, else the setting.
  bool experimentFlagOr(std::string_view flag, const Setting& setting) const;
  // Reads the configuration in force in place, under its lock (`read` is given null without
  // one): it may hold megabytes, and its readers want a field or two of it.
  template <typename Read>
  auto readConfig(Read read) const {
    absl::MutexLock lock(&mu_);
    return read(remoteConfigProto_ ? &*remoteConfigProto_ : nullptr);
  }
  std::optional<APMPBSztmSetting> sztmSetting() const;
  int64_t appDataConsentStatus() const;
  void registerModules(APMPEventEditing& editing);
  std::optional<platform::Value> cacheValueLocked(const platform::Value& value,
                                                  std::string_view key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(settingsMu_);

  const bool isDefaultInstance_;
  const std::string appID_;
  const std::weak_ptr<APMDatabase> database_;
  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  const std::shared_ptr<APMEManager> experimentManager_;
  const Environment environment_;
  std::shared_ptr<APMEClient> experimentClient_;

  // Setting name -> the server's text until first read, then a number. Changes that read before
  // they write (a reader replacing a text by its number, a parse refilling the cache) hold
  // settingsMu_; plain lookups need only the dictionary's own lock.
  mutable absl::Mutex settingsMu_;
  mutable DOZMutableDictionary<std::string, platform::Value> cachedValueByRemoteConfigKeys_;
  // The getters' answers (interval, int32, int64, bool) by setting, as read since the cached
  // values last changed: an event asks for a dozen settings, and each read otherwise looks up,
  // parses and bounds its value again. Emptied by every change of the cached values.
  mutable absl::flat_hash_map<std::pair<const Setting*, int>, double> settingAnswers_
      ABSL_GUARDED_BY(settingsMu_);
  // Counts the changes of the cached values, so that an answer read across one is not kept.
  mutable uint64_t settingsGeneration_ ABSL_GUARDED_BY(settingsMu_) = 0;
  void settingsChangedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(settingsMu_) {
    settingAnswers_.clear();
    ++settingsGeneration_;
  }
  // The getter's answer of kind `kind` for `setting`, read by `read` when not kept.
  template <typename T, typename Read>
  T settingAnswer(const Setting& setting, int kind, Read read) const;
  // What the getters read of an event configuration (its name is the key).
  struct CachedEventConfig {
    std::optional<bool> blocklisted;
    std::optional<bool> customConversion;
    std::optional<int32_t> samplingRate;
  };
  std::optional<CachedEventConfig> cachedEventConfig(std::string_view name) const;
  DOZMutableDictionary<std::string, CachedEventConfig> cachedEventConfigByEventName_;
  DOZMutableDictionary<std::string, APMPBFlagValue> cachedExperimentFlags_;
  DOZMutableDictionary<std::string, std::string> cachedConsentDefaults_;
  DOZMutableDictionary<std::string, std::string> cachedConsentDelegations_;
  DOZMutableDictionary<std::string, std::string> cachedRegionalDefaults_;

  mutable absl::Mutex mu_;
  std::optional<APMPBMeasurementConfig> remoteConfigProto_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> cachedDataControls_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> cachedCorePlatformServices_ ABSL_GUARDED_BY(mu_);
  bool isDMARegion_ ABSL_GUARDED_BY(mu_) = true;
  std::shared_ptr<APMPEventEditing> eventEditing_ ABSL_GUARDED_BY(mu_);
  // The runtime of a program that failed to load in a parse made in parts, ended by its caller
  // (dropParsed) rather than in the part that loaded it: ending one frees every object it made.
  std::shared_ptr<APMPEventEditing> failedProgram_ ABSL_GUARDED_BY(mu_);
  // A program reads the settings of the configuration that loaded it; once that configuration was
  // parsed beforehand and put in force by exchangeParsed(), the one that took it in (adoptedBy_)
  // answers for it. programSettings_ keeps alive the parsed configuration whose settings the
  // program in force was loaded with (null: this one).
  std::weak_ptr<APMRemoteConfig> adoptedBy_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<APMRemoteConfig> programSettings_ ABSL_GUARDED_BY(mu_);
  // What the last parse set: the whole of it (not a configuration without settings or of another
  // app), a program (loaded, or cleared by a failed load), what follows the program, the region.
  bool parsedWhole_ ABSL_GUARDED_BY(mu_) = false;
  bool parsedProgram_ ABSL_GUARDED_BY(mu_) = false;
  bool parsedRegion_ ABSL_GUARDED_BY(mu_) = false;
  // The parse went past the program (a failed load keeps data controls and consent as they were).
  bool parsedPastProgram_ ABSL_GUARDED_BY(mu_) = false;
  // The configuration answering a program's settings for this one.
  std::shared_ptr<APMRemoteConfig> settingsAnswerer();
  bool hasNewSnapshot_ ABSL_GUARDED_BY(mu_) = false;
  // Counts new-snapshot notices, so that an activation clears the flag only when no notice came
  // in while it ran.
  uint64_t newSnapshotNotices_ ABSL_GUARDED_BY(mu_) = 0;
};

#endif  // MEASUREMENT_STORAGE_REMOTE_CONFIG_H_
