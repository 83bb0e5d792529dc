// APMPersistedConfig: the measurement library's small values that outlive a launch (identifiers,
// upload and back-off times, the server configuration's cache validators, session numbers, the
// day boundary, attribution state), each a typed property under a fixed key
// "/duruzi/measurement/<name>".
//
// The values live in an APMPersistentDictionary (persistent_dictionary.h), a property-list file
// that is written at most about a second after the last change. Every write, and every read of
// several keys as one step, is a synchronous hop onto the serial queue "APMPersistedConfig"; a
// read of one key takes the dictionary's lock alone, which orders it against the writes as the
// hop would: reads and writes are totally ordered across threads. The measurement-enabled state
// lives in the shared user defaults instead, so that clearValues() does not touch it.
//
// Reads give 0, 0.0, false or nullopt when nothing (or a value of another kind) is stored. When the
// file's folder cannot be created the configuration runs without a dictionary: reads give those
// defaults and writes are lost.
//
// Must not be called from work already running on its own queue (the hop would never return).
#ifndef MEASUREMENT_STORAGE_PERSISTED_CONFIG_H_
#define MEASUREMENT_STORAGE_PERSISTED_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/storage/persistent_dictionary.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

// The length of a day, for the day boundary the configuration keeps and the daily counts use.
inline constexpr double kAPMSecondsPerDay = 86400.0;

class APMPersistedConfig : public std::enable_shared_from_this<APMPersistedConfig> {
 public:
  // The suite of the shared instance; it names the file ("com.duruzi.measurement.plist").
  static constexpr std::string_view kSuiteName = "com.duruzi.measurement";
  static constexpr std::string_view kQueueLabel = "APMPersistedConfig";
  static constexpr std::string_view kKeyPrefix = "/duruzi/measurement/";

  // The one instance, made on first use; null (message 27001 at every call) when it could not be
  // made.
  static std::shared_ptr<APMPersistedConfig> sharedInstance();
  // Replaces the shared instance (tests: one over the test's container and runtime); nullptr makes
  // the next sharedInstance() build a new one.
  static void setSharedInstanceForTesting(std::shared_ptr<APMPersistedConfig> instance);
  // A configuration over the suite's file; null for an empty name. Moves a file left by an older
  // version in the preferences folder to the new place first.
  static std::shared_ptr<APMPersistedConfig> initWithSuiteName(std::string_view suiteName);
  ~APMPersistedConfig();
  APMPersistedConfig(const APMPersistedConfig&) = delete;
  APMPersistedConfig& operator=(const APMPersistedConfig&) = delete;

  const std::string& suiteName() const { return suiteName_; }
  // The full key of a property name.
  static std::string keyFor(std::string_view name);

  // --- Typed properties ---
  double lastDeleteStaleBundlesTimestamp();
  void setLastDeleteStaleBundlesTimestamp(double seconds);
  // A number, or nullopt; the setter ignores anything but a number (nullopt removes the value).
  std::optional<platform::Value> searchAdCampaignValue();
  void setSearchAdCampaignValue(std::optional<platform::Value> value);
  double lastSearchAdLookUpTimestamp();
  void setLastSearchAdLookUpTimestamp(double seconds);
  int64_t searchAdRetryCount();
  void setSearchAdRetryCount(int64_t count);
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(std::optional<std::string> value);
  std::optional<std::string> appIDFromZMP();
  void setAppIDFromZMP(std::optional<std::string> value);
  std::optional<std::string> appIDFromVoZoz();
  void setAppIDFromVoZoz(std::optional<std::string> value);
  std::optional<std::string> hashedResettableDeviceID();
  void setHashedResettableDeviceID(std::optional<std::string> value);
  std::optional<std::string> diversionKey();
  void setDiversionKey(std::optional<std::string> value);
  int64_t measurementEnabledState();
  void setMeasurementEnabledState(int64_t state);
  double lastBackoffTimestamp();
  void setLastBackoffTimestamp(double seconds);
  double lastSuccessfulUploadTimestamp();
  void setLastSuccessfulUploadTimestamp(double seconds);
  double lastFailedUploadTimestamp();
  void setLastFailedUploadTimestamp(double seconds);
  // The two above, read in one turn of the queue.
  struct UploadTimestamps {
    double successful = 0.0;
    double failed = 0.0;
  };
  UploadTimestamps lastUploadTimestamps();
  std::optional<std::string> appVersion();
  void setAppVersion(std::optional<std::string> value);
  std::optional<std::string> osVersion();
  void setOSVersion(std::optional<std::string> value);
  // Seconds in [0, 86400), drawn at random on the first read and fixed from then on: the offset of
  // this installation's day boundary from midnight UTC.
  double midnightOffset();
  double lastMonitorDataSampledTimestamp();
  void setLastMonitorDataSampledTimestamp(double seconds);
  int64_t firstOpenTimestampMilliseconds();
  void setFirstOpenTimestampMilliseconds(int64_t milliseconds);
  // Whatever object is stored.
  std::optional<platform::Value> configServerLastModifiedString();
  void setConfigServerLastModifiedString(std::optional<std::string> value);
  std::optional<std::string> configServerETag();
  void setConfigServerETag(std::optional<std::string> value);
  int64_t configZMPVersion();
  void setConfigZMPVersion(int64_t version);
  // The next three are written without scheduling a synchronisation.
  std::optional<platform::Value> loadTimestampValue();
  void setLoadTimestampValue(std::optional<platform::Value> value);
  std::optional<platform::Value> allowPersonalizedAds();
  void setAllowPersonalizedAds(std::optional<platform::Value> value);
  std::optional<platform::Value> deferredDeepLinkRetrievalComplete();
  void setDeferredDeepLinkRetrievalComplete(std::optional<platform::Value> value);
  std::optional<std::string> zezuvizoFeatureRollouts();
  void setZezuvizoFeatureRollouts(std::optional<std::string> value);
  int64_t deferredDeepLinkRetryCount();
  void setDeferredDeepLinkRetryCount(int64_t count);
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  bool unmatchedFirstOpenWithoutIDFA();
  void setUnmatchedFirstOpenWithoutIDFA(bool value);
  std::optional<platform::Value> previousFirstOpenCount();
  void setPreviousFirstOpenCount(std::optional<platform::Value> value);
  std::optional<std::string> previousBundledConsentSignals();
  void setPreviousBundledConsentSignals(std::optional<std::string> value);
  std::optional<platform::Value> adCampaignInfoBuffer();
  void setAdCampaignInfoBuffer(std::optional<platform::Value> value);
  std::optional<platform::Value> PSMHashedInputData();
  void setPSMHashedInputData(std::optional<platform::Value> value);
  int64_t PSMInputType();
  void setPSMInputType(int64_t type);
  std::optional<platform::Value> PSMCurrentDay();
  void setPSMCurrentDay(std::optional<platform::Value> value);
  double lastSessionActivityClockTime();
  void setLastSessionActivityClockTime(double seconds);
  int64_t sessionNumber();
  void setSessionNumber(int64_t number);
  std::optional<platform::Value> sessionTimeoutValue();
  void setSessionTimeoutValue(std::optional<platform::Value> value);
  std::optional<platform::Value::Dictionary> defaultEventParameters();
  void setDefaultEventParameters(std::optional<platform::Value::Dictionary> value);
  int64_t lastUploadedEventTimestampMillis();
  void setLastUploadedEventTimestampMillis(int64_t milliseconds);
  int64_t SKANEvaluationEventTimeMillis();
  void setSKANEvaluationEventTimeMillis(int64_t milliseconds);
  int64_t SKANEvaluationUpdateBackoffMillis();
  void setSKANEvaluationUpdateBackoffMillis(int64_t milliseconds);

  // --- Generic accessors (full keys) ---
  bool boolForKey(std::string_view key);
  int64_t int64ForKey(std::string_view key);
  // From the shared user defaults instead of the file when `userDefaults` is set.
  int64_t int64ForKey(std::string_view key, bool userDefaults);
  double doubleForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  std::optional<platform::Value::Dictionary> dictionaryForKey(std::string_view key);
  std::optional<platform::Value> numberForKey(std::string_view key);
  std::optional<platform::Value> objectForKey(std::string_view key);
  void setBool(bool value, std::string_view key);
  void setInt64(int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setString(std::optional<std::string> value, std::string_view key);
  void setDictionary(std::optional<platform::Value::Dictionary> value, std::string_view key);
  void setNumber(std::optional<platform::Value> value, std::string_view key);

  // Removes every value of the file (the measurement-enabled state stays).
  void clearValues();

  // Restarts a one-second delay after which the file is synchronised; calls within the second
  // coalesce.
  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  // Off the main thread: writes pending changes now. On the main thread: schedules instead.
  void synchronizeToDisk();

  // The dictionary underneath (null when it could not be made).
  const std::shared_ptr<APMPersistentDictionary>& dictionary() const { return dictionary_; }

 private:
  APMPersistedConfig(std::string suiteName, std::shared_ptr<APMPersistentDictionary> dictionary);

  // Runs `work` with the dictionary on the queue; nothing when there is no dictionary.
  void onQueue(const std::function<void(APMPersistentDictionary&)>& work);
  void setObjectAndSchedule(std::optional<platform::Value> value, std::string_view name,
                            bool schedule);

  const std::string suiteName_;
  const std::shared_ptr<APMPersistentDictionary> dictionary_;
  const platform::dispatch::QueuePtr queue_;
  // The delay of scheduleSynchronizeToDisk.
  static constexpr platform::Duration kSynchronizeDelay = std::chrono::seconds(1);
  // Puts the one synchronisation timer on the queue, to fire after `delay`.
  void armSynchronizeTimer(platform::Duration delay);
  // The timer: synchronises once the latest schedule is due, waits again for what is left before
  // then, and does nothing once cancelled.
  void synchronizeWhenDue();

  absl::Mutex pendingLock_;
  // When the scheduled synchronisation is due; none once it ran or was cancelled.
  std::optional<platform::MonotonicTime> synchronizeDue_ ABSL_GUARDED_BY(pendingLock_);
  // Whether the timer is on the queue (it is never armed twice).
  bool synchronizeTimerArmed_ ABSL_GUARDED_BY(pendingLock_) = false;
};

#endif  // MEASUREMENT_STORAGE_PERSISTED_CONFIG_H_
