// Invariants of how the persisted configuration is read and written:
// - A read of one key takes the dictionary's own lock and no turn of the queue; every write is
//   one step under that lock (taken on the queue). So a read sees each write whole, and every
//   write that returned before it, as a turn of the queue would order it: reads and writes are
//   totally ordered across threads.
//   PersistedConfigThreadsTest.ConcurrentReadersAndWritersSeeOneOrder
//   (each thread reads its own last write back; the thread sanitizer build runs it too, where a
//   read outside the lock is a race). A write torn into two holds (the key taken out, then put
//   back) lets another thread's reader find the key missing:
//   PersistedConfigThreadsTest.ThreadsWritingKeysOfTheirOwnAtOnceLoseNone (every thread reads
//   every key between its writes; the file is read back by a new instance).
// - What reads and writes a key as one step (the day boundary: read, and draw when missing) takes
//   the queue, so two first readers cannot draw two offsets. The same row (every thread sees one
//   offset).
#include "measurement/storage/persisted_config.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/foundation/container.h"
#include "platform/foundation/property_list.h"

namespace fs = std::filesystem;

namespace persisted_config_detail {

// A property's full key (keyFor) in a buffer of the caller's own, for the accessors that run on
// every event: no allocation for a name that fits, as every property's does.
class PropertyKey {
 public:
  // Builds the prefixed key in the inline 96-byte buffer when the combined length fits, and in
  // longKey_ through keyFor otherwise. Either way key_ views bytes owned by this object, so the
  // view is valid only while the PropertyKey lives. For example, a 14-character name such as
  // "session_number" takes the inline path whenever the prefix is at most 82 characters, since 82
  // + 14 = 96 still passes the <= test.
  explicit PropertyKey(std::string_view name) {
    const std::string_view prefix = APMPersistedConfig::kKeyPrefix;
    if (prefix.size() + name.size() <= sizeof(buffer_)) {
      std::memcpy(buffer_, prefix.data(), prefix.size());
      std::memcpy(buffer_ + prefix.size(), name.data(), name.size());
      key_ = std::string_view(buffer_, prefix.size() + name.size());
    } else {
      longKey_ = APMPersistedConfig::keyFor(name);
      key_ = longKey_;
    }
  }
  // Copying is deleted because a copy's key_ would still point into the source's buffer_ or
  // longKey_ and dangle once the source is gone. Declaring these also suppresses the implicit move
  // operations, so the key can never leave the object that built it.
  PropertyKey(const PropertyKey&) = delete;
  PropertyKey& operator=(const PropertyKey&) = delete;
  // The implicit conversion lets a PropertyKey go straight into any string_view key parameter. A
  // temporary such as PropertyKey("x") lives until the end of the full expression, so the callee
  // sees valid bytes, but it must not keep the view after returning.
  operator std::string_view() const { return key_; }

 private:
  // The capacity bounds the allocation-free path. A name whose prefixed length is exactly 96 still
  // fits, because the test is <=.
  char buffer_[96];
  std::string longKey_;
  std::string_view key_;
};

}  // namespace persisted_config_detail

using persisted_config_detail::PropertyKey;

namespace {

// An absent string stays absent rather than becoming an empty Value, so setString(nullopt) hands
// nullopt on to the dictionary's setObject.
std::optional<platform::Value> toValue(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  return platform::Value(std::move(*value));
}

}  // namespace

namespace {
// ABSL_CONST_INIT makes the compiler reject dynamic initialization here. The mutex and the
// reference bound to it are therefore ready before any static constructor runs, and sharedInstance
// can lock them at any point during startup.
ABSL_CONST_INIT platform::dispatch::ProcessMutex gSharedPersistedConfigMuHolder;
ABSL_CONST_INIT absl::Mutex& gSharedPersistedConfigMu = gSharedPersistedConfigMuHolder.get();
// Records that creation was attempted, separately from the pointer. If initWithSuiteName returns
// null, later sharedInstance calls return that null and do not retry the creation.
bool gSharedPersistedConfigMade ABSL_GUARDED_BY(gSharedPersistedConfigMu) = false;
// The shared_ptr is allocated on first use and never deleted. It is therefore never destroyed
// during static teardown, and it exists no matter which translation unit reaches it first.
std::shared_ptr<APMPersistedConfig>& sharedPersistedConfig() {
  static auto* instance = new std::shared_ptr<APMPersistedConfig>;
  return *instance;
}
}  // namespace

// Creates the instance at most once under the global mutex, copies the shared_ptr out while still
// holding the lock, and checks for null only after the lock is released. Callers must handle a
// null result.
std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  std::shared_ptr<APMPersistedConfig> instance;
  {
    absl::MutexLock lock(&gSharedPersistedConfigMu);
    if (!gSharedPersistedConfigMade) {
      sharedPersistedConfig() = initWithSuiteName(kSuiteName);
      gSharedPersistedConfigMade = true;
    }
    instance = sharedPersistedConfig();
  }
  if (!instance) APMLog(1, 27001, "PersistedConfig's shared instance is nil");
  return instance;
}

// A non-null instance marks the singleton as made, so sharedInstance returns that instance
// unchanged. Passing null clears the flag, so the next sharedInstance call builds a fresh instance
// from kSuiteName.
void APMPersistedConfig::setSharedInstanceForTesting(std::shared_ptr<APMPersistedConfig> instance) {
  absl::MutexLock lock(&gSharedPersistedConfigMu);
  gSharedPersistedConfigMade = instance != nullptr;
  sharedPersistedConfig() = std::move(instance);
}

// An empty suite name returns null before any migration or file work happens. Otherwise
// APMMigratePreferencesPlist is called first, and only then is the dictionary for the same name
// opened. The instance is created directly inside a shared_ptr because armSynchronizeTimer relies
// on weak_from_this. An object not owned this way would get an empty weak pointer, and its timers
// would never synchronize.
std::shared_ptr<APMPersistedConfig> APMPersistedConfig::initWithSuiteName(
    std::string_view suiteName) {
  if (suiteName.empty()) return nullptr;
  APMMigratePreferencesPlist(suiteName);
  return std::shared_ptr<APMPersistedConfig>(new APMPersistedConfig(
      std::string(suiteName), APMPersistentDictionary::initWithFileName(suiteName)));
}

// The dictionary result is stored without a check. Every accessor therefore tests dictionary_ and
// falls back to 0, 0.0 or nullopt, and onQueue skips its work entirely when the dictionary is
// null.
APMPersistedConfig::APMPersistedConfig(std::string suiteName,
                                       std::shared_ptr<APMPersistentDictionary> dictionary)
    : suiteName_(std::move(suiteName)),
      dictionary_(std::move(dictionary)),
      queue_(platform::dispatch::makeSerialQueue(std::string(kQueueLabel),
                                                 platform::dispatch::QoS::kUtility)) {}

// Clears the due time under pendingLock_. A timer already queued holds only a weak pointer, so it
// cannot reach this object once destruction has begun.
APMPersistedConfig::~APMPersistedConfig() { cancelScheduledSynchronize(); }

// Produces the same bytes that PropertyKey assembles, so keys built either way address the same
// entry.
std::string APMPersistedConfig::keyFor(std::string_view name) {
  return std::string(kKeyPrefix) + std::string(name);
}

// Runs the work synchronously as one turn of the serial queue, so writes are serialized against
// each other and against the multi-key steps. Because sync returns only after the work completes,
// the lambdas may capture locals by reference.
void APMPersistedConfig::onQueue(const std::function<void(APMPersistentDictionary&)>& work) {
  if (!dictionary_) return;
  queue_->sync([&] { work(*dictionary_); });
}

// --- Generic accessors ---
// A read of one key takes the dictionary's own lock and no turn of the queue: every write is one
// step under that lock (taken on the queue), so the read sees each write whole, and every write
// that returned before it, as a turn of the queue would order it. What reads or writes several
// keys as one step (the day boundary's draw, the two upload times) still takes the queue.

bool APMPersistedConfig::boolForKey(std::string_view key) { return int64ForKey(key) != 0; }

// The single-argument form reads the persistent dictionary and never the user defaults.
int64_t APMPersistedConfig::int64ForKey(std::string_view key) { return int64ForKey(key, false); }

// An empty key yields 0 without touching either store. The userDefaults path reads the shared
// APMUserDefaults on the queue, and a missing or non-integer value becomes 0. The dictionary path
// returns whatever integerForKey gives, or 0 when there is no dictionary.
int64_t APMPersistedConfig::int64ForKey(std::string_view key, bool userDefaults) {
  if (key.empty()) return 0;
  int64_t result = 0;
  if (userDefaults) {
    queue_->sync([&] {
      platform::Value value = APMUserDefaults::sharedUserDefaults()->objectForKey(key);
      result = value.toInt64().value_or(0);
    });
    return result;
  }
  return dictionary_ ? dictionary_->integerForKey(key) : 0;
}

// A missing key, an empty key and a missing dictionary all read as 0.0. Callers of the timestamp
// getters below therefore cannot tell "never set" apart from a stored zero.
double APMPersistedConfig::doubleForKey(std::string_view key) {
  if (key.empty()) return 0.0;
  return dictionary_ ? dictionary_->doubleForKey(key) : 0.0;
}

std::optional<std::string> APMPersistedConfig::stringForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return dictionary_ ? dictionary_->stringForKey(key) : std::nullopt;
}

std::optional<platform::Value::Dictionary> APMPersistedConfig::dictionaryForKey(
    std::string_view key) {
  if (key.empty()) return std::nullopt;
  return dictionary_ ? dictionary_->dictionaryForKey(key) : std::nullopt;
}

std::optional<platform::Value> APMPersistedConfig::numberForKey(std::string_view key) {
  // The stored object as it is.
  return objectForKey(key);
}

// Returns the stored Value of whatever type it holds. The typed checks are left to callers such as
// the getters below.
std::optional<platform::Value> APMPersistedConfig::objectForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return dictionary_ ? dictionary_->objectForKey(key) : std::nullopt;
}

// The value is moved into setObject inside the synchronous queue turn, which is valid because sync
// completes before this frame's locals go away. The timer is armed only after the write has
// returned, so a flush never runs ahead of the change it is meant to save. Passing schedule=false
// arms no timer for this write.
void APMPersistedConfig::setObjectAndSchedule(std::optional<platform::Value> value,
                                              std::string_view key, bool schedule) {
  onQueue([&](APMPersistentDictionary& d) { d.setObject(std::move(value), key); });
  if (schedule) scheduleSynchronizeToDisk();
}

// Stores a boolean Value. The boolean properties further down instead store 1 or 0 as integers,
// and read them back as int64 != 0.
void APMPersistedConfig::setBool(bool value, std::string_view key) {
  setObjectAndSchedule(platform::Value(value), key, true);
}
void APMPersistedConfig::setInt64(int64_t value, std::string_view key) {
  setObjectAndSchedule(platform::Value(value), key, true);
}
void APMPersistedConfig::setDouble(double value, std::string_view key) {
  setObjectAndSchedule(platform::Value(value), key, true);
}
void APMPersistedConfig::setString(std::optional<std::string> value, std::string_view key) {
  setObjectAndSchedule(toValue(std::move(value)), key, true);
}
void APMPersistedConfig::setNumber(std::optional<platform::Value> value, std::string_view key) {
  setObjectAndSchedule(std::move(value), key, true);
}
// Null passes through as nullopt. A non-null dictionary is wrapped and validated as a property
// list first. If validation fails, the code logs 27002 and returns without writing or scheduling,
// so the previously stored value stays in place.
void APMPersistedConfig::setDictionary(std::optional<platform::Value::Dictionary> value,
                                       std::string_view key) {
  std::optional<platform::Value> object;
  if (value) {
    object = platform::Value(std::move(*value));
    if (!platform::checkPropertyList(*object).ok()) {
      APMLog(1, 27002, "Unsupported value passed in dictionary");
      return;
    }
  }
  setObjectAndSchedule(std::move(object), key, true);
}

// --- Typed properties ---

double APMPersistedConfig::lastDeleteStaleBundlesTimestamp() {
  // The temporary key lives for the whole doubleForKey call, so the view passed in stays valid.
  // The typed getters and setters below all follow this pattern.
  return doubleForKey(PropertyKey("last_delete_stale"));
}
void APMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double seconds) {
  setDouble(seconds, PropertyKey("last_delete_stale"));
}

std::optional<platform::Value> APMPersistedConfig::searchAdCampaignValue() {
  // Read straight from the dictionary, without the queue.
  return dictionary_ ? dictionary_->objectForKey(PropertyKey("is_search_ad_campaign"))
                     : std::nullopt;
}
void APMPersistedConfig::setSearchAdCampaignValue(std::optional<platform::Value> value) {
  // A present value that is not a number is dropped silently, with nothing stored and nothing
  // logged. A nullopt value still goes through to setNumber.
  if (value && !value->isNumber()) return;
  setNumber(std::move(value), PropertyKey("is_search_ad_campaign"));
}

double APMPersistedConfig::lastSearchAdLookUpTimestamp() {
  return doubleForKey(PropertyKey("search_ad_last_attempt_timestamp"));
}
void APMPersistedConfig::setLastSearchAdLookUpTimestamp(double seconds) {
  setDouble(seconds, PropertyKey("search_ad_last_attempt_timestamp"));
}

int64_t APMPersistedConfig::searchAdRetryCount() {
  return int64ForKey(PropertyKey("search_ad_number_of_retries"));
}
void APMPersistedConfig::setSearchAdRetryCount(int64_t count) {
  setInt64(count, PropertyKey("search_ad_number_of_retries"));
}

std::optional<std::string> APMPersistedConfig::appInstanceID() {
  return stringForKey(PropertyKey("app_instance_id"));
}
void APMPersistedConfig::setAppInstanceID(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("app_instance_id"));
}

std::optional<std::string> APMPersistedConfig::appIDFromZMP() {
  return stringForKey(PropertyKey("zmp_app_id"));
}
void APMPersistedConfig::setAppIDFromZMP(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("zmp_app_id"));
}

std::optional<std::string> APMPersistedConfig::appIDFromVoZoz() {
  return stringForKey(PropertyKey("vozoz_app_id"));
}
void APMPersistedConfig::setAppIDFromVoZoz(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("vozoz_app_id"));
}

std::optional<std::string> APMPersistedConfig::hashedResettableDeviceID() {
  return stringForKey(PropertyKey("hashed_idfa"));
}
void APMPersistedConfig::setHashedResettableDeviceID(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("hashed_idfa"));
}

std::optional<std::string> APMPersistedConfig::diversionKey() {
  return stringForKey(PropertyKey("diversion_key"));
}
void APMPersistedConfig::setDiversionKey(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("diversion_key"));
}

// Unlike the other properties, this one is read from the shared user defaults, on the queue. A
// missing value reads as 0.
int64_t APMPersistedConfig::measurementEnabledState() {
  return int64ForKey(PropertyKey("measurement_enabled_state"), true);
}
// The write goes to user defaults rather than the dictionary and is synchronized immediately
// within the same queue turn. No delayed timer is involved. The key is still the prefixed name, so
// the getter above finds it.
void APMPersistedConfig::setMeasurementEnabledState(int64_t state) {
  queue_->sync([&] {
    std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::sharedUserDefaults();
    defaults->setInteger(state, PropertyKey("measurement_enabled_state"));
    defaults->synchronize();
  });
}

double APMPersistedConfig::lastBackoffTimestamp() {
  return doubleForKey(PropertyKey("last_backoff"));
}
void APMPersistedConfig::setLastBackoffTimestamp(double seconds) {
  setDouble(seconds, PropertyKey("last_backoff"));
}

double APMPersistedConfig::lastSuccessfulUploadTimestamp() {
  return doubleForKey(PropertyKey("last_successful_upload"));
}
void APMPersistedConfig::setLastSuccessfulUploadTimestamp(double seconds) {
  setDouble(seconds, PropertyKey("last_successful_upload"));
}

double APMPersistedConfig::lastFailedUploadTimestamp() {
  return doubleForKey(PropertyKey("last_failed_upload"));
}
// Both keys are built before the call and live until it returns, and the pair comes back from a
// single doublesForKeys call. Without a dictionary, both fields keep the defaults UploadTimestamps
// is constructed with.
APMPersistedConfig::UploadTimestamps APMPersistedConfig::lastUploadTimestamps() {
  const PropertyKey success("last_successful_upload");
  const PropertyKey failed("last_failed_upload");
  UploadTimestamps timestamps;
  if (dictionary_) {
    std::tie(timestamps.successful, timestamps.failed) =
        dictionary_->doublesForKeys(success, failed);
  }
  return timestamps;
}
void APMPersistedConfig::setLastFailedUploadTimestamp(double seconds) {
  setDouble(seconds, PropertyKey("last_failed_upload"));
}

std::optional<std::string> APMPersistedConfig::appVersion() {
  return stringForKey(PropertyKey("app_version"));
}
void APMPersistedConfig::setAppVersion(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("app_version"));
}

std::optional<std::string> APMPersistedConfig::osVersion() {
  return stringForKey(PropertyKey("os_version"));
}
void APMPersistedConfig::setOSVersion(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("os_version"));
}

// The fast path reads without taking a turn of the queue, so every call after the first draw
// avoids the queue entirely. A stored value that cannot convert to double reads as 0.0.
double APMPersistedConfig::midnightOffset() {
  const PropertyKey key("midnight_offset");
  // Once drawn, the offset is read as any one key is; only the draw is a step on the queue.
  if (dictionary_) {
    if (std::optional<platform::Value> stored = dictionary_->numberForKey(key)) {
      return stored->toDouble().value_or(0.0);
    }
  }
  double offset = 0.0;
  bool drawn = false;
  // Read and, when missing, draw and store in one step on the queue, so that two first readers
  // cannot draw two different offsets.
  onQueue([&](APMPersistentDictionary& d) {
    // Looks again inside the queue turn, because another thread may have drawn and stored an
    // offset after the fast-path read above missed. That thread's offset wins, and no second draw
    // happens.
    std::optional<platform::Value> stored = d.numberForKey(key);
    if (stored) {
      offset = stored->toDouble().value_or(0.0);
      return;
    }
    uint64_t drawnBits = 0;
    // If APMIdentifierRandomBytes reports failure, the code falls back to absl::BitGen, so a value
    // is still drawn.
    if (!APMIdentifierRandomBytes(&drawnBits, sizeof drawnBits)) {
      absl::BitGen random;
      drawnBits = absl::Uniform<uint64_t>(random);
    }
    // The remainder picks a whole millisecond within one day, which is then converted to seconds.
    // The result lies in [0, 86399.999]. For example, drawnBits = 90000000 gives 90000000 %
    // 86400000 = 3600000, which becomes 3600.0 seconds.
    offset = static_cast<double>(drawnBits % 86400000u) / 1000.0;
    d.setDouble(offset, key);
    drawn = true;
  });
  // Only a fresh draw schedules a flush. Calls that find a stored offset never write, so they
  // never arm the timer.
  if (drawn) scheduleSynchronizeToDisk();
  // Ties the literal 86400000 used above to kAPMSecondsPerDay, so the draw range stays exactly one
  // day in milliseconds.
  static_assert(kAPMSecondsPerDay * 1000 == 86400000.0);
  return offset;
}

double APMPersistedConfig::lastMonitorDataSampledTimestamp() {
  return doubleForKey(PropertyKey("last_monitor_data_sampled_timestamp"));
}
void APMPersistedConfig::setLastMonitorDataSampledTimestamp(double seconds) {
  setDouble(seconds, PropertyKey("last_monitor_data_sampled_timestamp"));
}

int64_t APMPersistedConfig::firstOpenTimestampMilliseconds() {
  return int64ForKey(PropertyKey("first_open_timestamp_ms"));
}
void APMPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t milliseconds) {
  setInt64(milliseconds, PropertyKey("first_open_timestamp_ms"));
}

// Returns the raw stored object of any type, although the setter only ever writes a string or
// nullopt.
std::optional<platform::Value> APMPersistedConfig::configServerLastModifiedString() {
  return objectForKey(PropertyKey("last_modified_since_key"));
}
void APMPersistedConfig::setConfigServerLastModifiedString(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("last_modified_since_key"));
}

std::optional<std::string> APMPersistedConfig::configServerETag() {
  return stringForKey(PropertyKey("config_etag"));
}
void APMPersistedConfig::setConfigServerETag(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("config_etag"));
}

int64_t APMPersistedConfig::configZMPVersion() {
  return int64ForKey(PropertyKey("config_zmp_version"));
}
void APMPersistedConfig::setConfigZMPVersion(int64_t version) {
  setInt64(version, PropertyKey("config_zmp_version"));
}

std::optional<platform::Value> APMPersistedConfig::loadTimestampValue() {
  return objectForKey(PropertyKey("load_timestamp"));
}
void APMPersistedConfig::setLoadTimestampValue(std::optional<platform::Value> value) {
  // The false argument stores the value without arming the flush timer, as the next two setters
  // also do.
  setObjectAndSchedule(std::move(value), PropertyKey("load_timestamp"), false);
}

std::optional<platform::Value> APMPersistedConfig::allowPersonalizedAds() {
  return objectForKey(PropertyKey("allow_personalized_ads"));
}
void APMPersistedConfig::setAllowPersonalizedAds(std::optional<platform::Value> value) {
  setObjectAndSchedule(std::move(value), PropertyKey("allow_personalized_ads"), false);
}

std::optional<platform::Value> APMPersistedConfig::deferredDeepLinkRetrievalComplete() {
  return objectForKey(PropertyKey("deep_link_retrieval_complete"));
}
void APMPersistedConfig::setDeferredDeepLinkRetrievalComplete(
    std::optional<platform::Value> value) {
  setObjectAndSchedule(std::move(value), PropertyKey("deep_link_retrieval_complete"), false);
}

std::optional<std::string> APMPersistedConfig::zezuvizoFeatureRollouts() {
  return stringForKey(PropertyKey("zezuvizo_feature_rollouts"));
}
void APMPersistedConfig::setZezuvizoFeatureRollouts(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("zezuvizo_feature_rollouts"));
}

int64_t APMPersistedConfig::deferredDeepLinkRetryCount() {
  return int64ForKey(PropertyKey("deep_link_retry_count"));
}
void APMPersistedConfig::setDeferredDeepLinkRetryCount(int64_t count) {
  setInt64(count, PropertyKey("deep_link_retry_count"));
}

bool APMPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  return boolForKey(PropertyKey("set_last_advertising_id_reset"));
}
void APMPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  // Stored as an integer 1 or 0 so that boolForKey, which tests int64ForKey != 0, reads it back.
  setInt64(value ? 1 : 0, PropertyKey("set_last_advertising_id_reset"));
}

bool APMPersistedConfig::unmatchedFirstOpenWithoutIDFA() {
  return boolForKey(PropertyKey("unmatched_first_open"));
}
void APMPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool value) {
  setInt64(value ? 1 : 0, PropertyKey("unmatched_first_open"));
}

std::optional<platform::Value> APMPersistedConfig::previousFirstOpenCount() {
  return numberForKey(PropertyKey("previous_first_open_count"));
}
void APMPersistedConfig::setPreviousFirstOpenCount(std::optional<platform::Value> value) {
  setNumber(std::move(value), PropertyKey("previous_first_open_count"));
}

std::optional<std::string> APMPersistedConfig::previousBundledConsentSignals() {
  return stringForKey(PropertyKey("previous_bundled_consent_signals"));
}
void APMPersistedConfig::setPreviousBundledConsentSignals(std::optional<std::string> value) {
  setString(std::move(value), PropertyKey("previous_bundled_consent_signals"));
}

std::optional<platform::Value> APMPersistedConfig::adCampaignInfoBuffer() {
  return objectForKey(PropertyKey("ad_campaign_info_buffer"));
}
void APMPersistedConfig::setAdCampaignInfoBuffer(std::optional<platform::Value> value) {
  setObjectAndSchedule(std::move(value), PropertyKey("ad_campaign_info_buffer"), true);
}

std::optional<platform::Value> APMPersistedConfig::PSMHashedInputData() {
  return objectForKey(PropertyKey("psm_hashed_input_data"));
}
void APMPersistedConfig::setPSMHashedInputData(std::optional<platform::Value> value) {
  setObjectAndSchedule(std::move(value), PropertyKey("psm_hashed_input_data"), true);
}

int64_t APMPersistedConfig::PSMInputType() { return int64ForKey(PropertyKey("psm_input_type")); }
void APMPersistedConfig::setPSMInputType(int64_t type) {
  setInt64(type, PropertyKey("psm_input_type"));
}

std::optional<platform::Value> APMPersistedConfig::PSMCurrentDay() {
  return numberForKey(PropertyKey("psm_current_day"));
}
void APMPersistedConfig::setPSMCurrentDay(std::optional<platform::Value> value) {
  setNumber(std::move(value), PropertyKey("psm_current_day"));
}

double APMPersistedConfig::lastSessionActivityClockTime() {
  return doubleForKey(PropertyKey("last_engagement_end"));
}
void APMPersistedConfig::setLastSessionActivityClockTime(double seconds) {
  setDouble(seconds, PropertyKey("last_engagement_end"));
}

int64_t APMPersistedConfig::sessionNumber() { return int64ForKey(PropertyKey("session_number")); }
void APMPersistedConfig::setSessionNumber(int64_t number) {
  setInt64(number, PropertyKey("session_number"));
}

std::optional<platform::Value> APMPersistedConfig::sessionTimeoutValue() {
  return numberForKey(PropertyKey("session_timeout"));
}
void APMPersistedConfig::setSessionTimeoutValue(std::optional<platform::Value> value) {
  setNumber(std::move(value), PropertyKey("session_timeout"));
}

std::optional<platform::Value::Dictionary> APMPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(PropertyKey("default_event_parameters"));
}
void APMPersistedConfig::setDefaultEventParameters(
    std::optional<platform::Value::Dictionary> value) {
  setDictionary(std::move(value), PropertyKey("default_event_parameters"));
}

int64_t APMPersistedConfig::lastUploadedEventTimestampMillis() {
  return int64ForKey(PropertyKey("last_uploaded_event_millis"));
}
void APMPersistedConfig::setLastUploadedEventTimestampMillis(int64_t milliseconds) {
  setInt64(milliseconds, PropertyKey("last_uploaded_event_millis"));
}

int64_t APMPersistedConfig::SKANEvaluationEventTimeMillis() {
  return int64ForKey(PropertyKey("skan_evaluation_event_time_millis"));
}
void APMPersistedConfig::setSKANEvaluationEventTimeMillis(int64_t milliseconds) {
  setInt64(milliseconds, PropertyKey("skan_evaluation_event_time_millis"));
}

int64_t APMPersistedConfig::SKANEvaluationUpdateBackoffMillis() {
  return int64ForKey(PropertyKey("skan_evaluation_update_backoff_millis"));
}
void APMPersistedConfig::setSKANEvaluationUpdateBackoffMillis(int64_t milliseconds) {
  setInt64(milliseconds, PropertyKey("skan_evaluation_update_backoff_millis"));
}

// --- Clearing and synchronisation ---

void APMPersistedConfig::clearValues() {
  // Clears the data through the queue but arms no flush timer. Any timer that is already pending
  // still runs on its own schedule.
  onQueue([](APMPersistentDictionary& d) { d.clearAllData(); });
}

// Only the due time is reset here; synchronizeTimerArmed_ stays set. When the armed timer fires,
// synchronizeWhenDue finds no due time, clears the flag and returns without writing.
void APMPersistedConfig::cancelScheduledSynchronize() {
  absl::MutexLock lock(&pendingLock_);
  synchronizeDue_.reset();
}

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // One timer at a time: a call while one is pending only moves the time it is due, and the timer,
  // when it fires early, waits again for what is left. A call per change had put a timer per
  // change on the queue, each waking a thread a second later only to find itself superseded.
  const platform::MonotonicTime due =
      platform::dispatch::runtimeClock()->monotonicNow() + kSynchronizeDelay;
  {
    absl::MutexLock lock(&pendingLock_);
    synchronizeDue_ = due;
    // A timer is already queued. It will read the new due time when it fires, so no second timer
    // is armed.
    if (synchronizeTimerArmed_) return;
    synchronizeTimerArmed_ = true;
  }
  armSynchronizeTimer(kSynchronizeDelay);
}

// The queued block captures only a weak pointer, so a pending timer does not keep the config
// alive. If the config is destroyed first, lock() fails and the block does nothing.
void APMPersistedConfig::armSynchronizeTimer(platform::Duration delay) {
  std::weak_ptr<APMPersistedConfig> weak = weak_from_this();
  queue_->asyncAfter(delay, [weak] {
    if (std::shared_ptr<APMPersistedConfig> self = weak.lock()) self->synchronizeWhenDue();
  });
}

// This runs on the queue when a timer fires, and decides between three cases under pendingLock_.
// For example, with a delay D, a change at t sets the due time to t+D and arms a timer. A second
// change at t+0.4D moves the due time to t+1.4D. The timer fires at t+D, finds 0.4D left, keeps
// the armed flag set and rearms for 0.4D. Only when the remaining time is zero or less are the
// flag and due time cleared and the write performed.
void APMPersistedConfig::synchronizeWhenDue() {
  platform::Duration left{0};
  {
    absl::MutexLock lock(&pendingLock_);
    if (synchronizeDue_) {
      left = *synchronizeDue_ - platform::dispatch::runtimeClock()->monotonicNow();
    }
    if (!synchronizeDue_ || left <= platform::Duration::zero()) {
      synchronizeTimerArmed_ = false;
      // A cleared due time means the schedule was cancelled, so the flag is released and nothing
      // is written.
      if (!synchronizeDue_) return;  // cancelled
      synchronizeDue_.reset();
    }
  }
  // The timer is rearmed outside the lock with only the remaining time. The armed flag stays true,
  // so concurrent scheduleSynchronizeToDisk calls still only move the due time.
  if (left > platform::Duration::zero()) {
    armSynchronizeTimer(left);
    return;
  }
  synchronizeToDisk();
}

// When called on the main thread, the work is rescheduled instead of written. That sets a fresh
// due time one delay ahead and arms a timer if none is pending, so the write happens later when
// the timer fires on the queue. With no dictionary, nothing is written.
void APMPersistedConfig::synchronizeToDisk() {
  if (platform::dispatch::isMainThread()) {
    // No file work on the main thread.
    scheduleSynchronizeToDisk();
    return;
  }
  if (dictionary_) dictionary_->synchronize();
}
