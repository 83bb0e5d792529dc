// User properties on the controller: writing them within their limits and with their side effects
// ("_id" resets the session-stitching token and "_lair", "_npa" feeds the ad-personalisation
// consent), removing and reading them, the ad-personalisation and ad-network answers, the session
// ID, and the reset that wipes every piece of analytics data and starts over.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"

namespace dispatch = platform::dispatch;

namespace {

// Used twice: as the limit on a non-public property's per-origin count in the database write, and
// as the fixed answer of maxUserPropertiesForOrigin whatever origin is asked about. Public
// properties are limited by the remote config instead.
constexpr int64_t kMaxUserPropertiesPerOrigin = 25;
// Passed to APMLogInternalErrorEvent when a new property is refused because its count has reached
// the limit.
constexpr int64_t kErrorCodeUserPropertyLimit = 9;
// The only code sessionIDWithCompletion returns with an error; the message text tells its four
// cases apart (deallocated, disabled, session expired, not found).
constexpr int64_t kSessionIDErrorCode = 13;
// The bundle key shouldDisableAdPersonalization reads third, after the persisted config and the
// explicit consent settings.
constexpr char kAllowAdPersonalizationKey[] =
    "DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
// The bundle key shouldAllowAdNetworkRegistration reads; an absent or non-numeric value leaves
// registration allowed.
constexpr char kAdNetworkRegistrationKey[] =
    "DURUZI_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";

// A number of the property list or the persisted configuration, as a boolean.
std::optional<bool> numberAsBool(const platform::Value& value) {
  // Tries bool, then integer, then double, so false, 0 and 0.0 all give false. Any other kind of
  // value, such as a string, gives nullopt, which callers treat as no usable answer.
  if (auto b = value.asBool()) return *b;
  if (auto i = value.asInt()) return *i != 0;
  if (auto d = value.asDouble()) return *d != 0;
  return std::nullopt;
}

// The stored and the new "_id" are compared by their description text, so two values of different
// kinds that describe alike count as the same ID.
std::string valueText(const APMValue& value) { return value.description(); }

// Folds the default consent setting's text byte by byte before it is compared with the consent
// constants. The cast to unsigned char keeps bytes above 127 from reaching std::tolower as
// negative values.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Internal overload: builds an "auto"-origin attribute, returns false when initWithOrigin gives
// nullopt, and otherwise takes the counted write below.
bool APMMeasurement::setUserAttributeOnWorkerQueue(const std::string& name, APMValue value,
                                                   double lastSetTime) {
  std::optional<APMUserAttribute> attribute =
      APMUserAttribute::initWithOrigin("auto", name, std::move(value), lastSetTime);
  if (!attribute) return false;
  return setUserAttributeOnWorkerQueue(*attribute);
}

// Public entry point that may be called from any thread: the write is posted to the worker queue,
// and the weak pointer lets a controller destroyed in the meantime drop it silently.
void APMMeasurement::setUserAttribute(std::optional<APMUserAttribute> attribute) {
  if (!attribute) {
    APMLog(3, 23079, "Attempted to set nil user property");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3101",
                                           [weak, attribute = std::move(*attribute)] {
                                             if (auto self = weak.lock()) {
                                               self->setUserAttributeOnWorkerQueue(attribute);
                                             }
                                           });
}

// When collection is off because the start failed, the property is counted as lost; when analytics
// is merely disabled, it is dropped with only a debug line.
bool APMMeasurement::setUserAttributeOnWorkerQueue(const APMUserAttribute& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  if (!isEnabled()) {
    if (didStartFail()) {
      noteUserPropertyLostToFailedStart(attribute.name(), attribute.value(), false);
      return false;
    }
    APMLog(7, 23081, "Analytics is disabled. User property not set");
    return false;
  }
  // The change is an item of its own: lost, it is counted once. (A pass that sets a property as a
  // part of its own work, to be redone with it, calls setUserPropertyInDatabaseOnWorkerQueue.)
  std::optional<APMDatabase::Carrying> carrying;
  // The Carrying guard ties the database's loss accounting to this one user-property item for the
  // length of the write. Without a database there is nothing to carry, and the inner call counts
  // the loss itself.
  if (database_ != nullptr) carrying.emplace(*database_, APMAcceptedItem::kUserProperty);
  return setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

void APMMeasurement::noteUserPropertyLostToFailedStart(const std::string& name,
                                                       const APMValue& value, bool removal) {
  // Every set or removal lost this way adds one; the counter is atomic, so other threads can read
  // it.
  userPropertiesLostToFailedStart_.fetch_add(1);
  if (removal) {
    APMLog(1, 23077, "Unable to remove user property. Name, error",
           APMUserPropertyNameForDisplay(name), "Analytics could not start");
  } else {
    APMLog(1, 23085, "Unable to set user property. Name, value, error",
           APMUserPropertyNameForDisplay(name), value.logContext(), "Analytics could not start");
  }
}

// The checked write without the outer Carrying, for passes that already carry their item. Returns
// true only when the property was stored; a limit refusal also returns false, although the
// database did not fail.
bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  const std::string& name = attribute.name();
  if (database_ == nullptr) {
    // Handled before the failed start turned collection off: there is nowhere to write it.
    noteUserPropertyLostToFailedStart(name, attribute.value(), false);
    return false;
  }
  // The reads that decide the write (is the name stored, how many are) run in its transaction,
  // or in a savepoint of the caller's: another program's lock then fails the begin, which the
  // database counts once, rather than a read that would leave the property unset and uncounted.
  // What the write changes outside the database waits for it.
  bool resetStitchingToken = false;
  bool refusedByLimit = false;
  // Set when a step inside the block has already logged its failure, so the code after the
  // transaction does not add a second, vaguer line.
  bool told = false;
  // The flags are cleared at the top of the block, so they describe only the run that produced the
  // result, never one before it.
  const bool written = database_->performTransactionOrSavepoint([&] {
    resetStitchingToken = false;
    refusedByLimit = false;
    told = false;
    platform::Error error;
    // nullopt here means the query itself failed, not that the name is absent; returning false
    // rolls the transaction back.
    std::optional<bool> exists = database_->containsUserAttributeWithName(name, &error);
    if (!exists) {
      APMLog(1, 23082, "Unable to query existence of user property. Name, error",
             APMUserPropertyNameForDisplay(name), error);
      told = true;
      return false;
    }
    // Changing a stored "_id" to a value that describes differently deletes "_lair" in the same
    // transaction and, after the commit, resets the stitching token. Setting "_id" for the first
    // time, or to the same value again, does neither. The delete's outcome does not affect the
    // write.
    if (name == "_id" && *exists) {
      platform::Error readError;
      std::optional<APMUserAttribute> stored = database_->userAttributeWithName(name, &readError);
      if (stored && valueText(stored->value()) != valueText(attribute.value())) {
        resetStitchingToken = true;
        platform::Error deleteError;
        database_->deleteUserAttributeWithName("_lair", &deleteError);
      }
    }
    // Only a new name counts against a limit, so overwriting an existing property always passes.
    // Example: with 25 non-public properties stored for origin "auto", updating one of them
    // succeeds, while a 26th new name is refused.
    if (!*exists) {
      std::optional<int64_t> count;
      int64_t limit = kMaxUserPropertiesPerOrigin;
      platform::Error countError;
      // Public properties share one count across all origins, limited by the loaded remote config
      // or, when none is loaded, its default instance; the others are counted per origin.
      if (attribute.isPublic()) {
        count = database_->publicUserAttributeCount(&countError);
        limit = remoteConfig_ ? remoteConfig_->maxPublicUserProperties()
                              : APMRemoteConfig::defaultInstance()->maxPublicUserProperties();
      } else {
        count = database_->userAttributeCountForOrigin(attribute.origin(), &countError);
      }
      if (!count) {
        APMLog(1, 23083, "Unable to query user property count. Origin, error", attribute.origin(),
               countError);
        told = true;
        return false;
      }
      // Returning true lets an empty transaction commit. The "_id" branch only runs for a name
      // that already exists, so nothing has been written by this point.
      if (*count >= limit) {
        // Refused by its limit, not lost to the database: nothing to undo or count.
        refusedByLimit = true;
        return true;
      }
    }
    platform::Error writeError;
    if (!database_->updateUserAttribute(attribute, &writeError)) {
      APMLog(1, 23085, "Unable to set user property. Name, value, error",
             APMUserPropertyNameForDisplay(name), attribute.value().logContext(), writeError);
      told = true;
      return false;
    }
    return true;
  });
  // written is false when the block returned false or when the transaction failed around it; told
  // separates the two cases.
  if (!written) {
    // No step got to say so (the transaction could not begin, or its commit failed).
    if (!told) {
      APMLog(1, 23085, "Unable to set user property. Name, value, error",
             APMUserPropertyNameForDisplay(name), attribute.value().logContext(),
             "the transaction did not commit");
    }
    return false;
  }
  // The refusal is reported only once the transaction has ended, as a warning plus an internal
  // error event.
  if (refusedByLimit) {
    APMLog(3, 23084,
           "Unable to set user property. Reached limit on set user properties for origin. "
           "Origin, name, value",
           attribute.origin(), APMUserPropertyNameForDisplay(name), attribute.value().logContext());
    APMLogInternalErrorEvent(kErrorCodeUserPropertyLimit);
    return false;
  }
  // Changes outside the database wait until the write has committed, so a rolled-back write leaves
  // the token and the consent untouched.
  if (resetStitchingToken && identity_) identity_->resetSessionStitchingToken();
  // An int64 "_npa" is passed as it is; a double becomes 1 when non-zero and 0 otherwise (2.5
  // gives 1). Any other kind passes nullopt, which the consent update treats as granted.
  if (name == "_npa") {
    const APMValue& value = attribute.value();
    std::optional<int64_t> npa;
    if (value.isInt64()) npa = value.int64Value();
    if (value.isDouble()) npa = static_cast<int64_t>(value.doubleValue() != 0 ? 1 : 0);
    updateAdPersonalizationConsentFromNPAValue(npa);
  }
  APMLog(7, 23087, "User property set. Name, value", APMUserPropertyNameForDisplay(name),
         attribute.value().logContext());
  return true;
}

// Same hand-off as setUserAttribute: the removal runs later on the worker queue, and only while
// the controller is still alive.
void APMMeasurement::removeUserAttribute(std::optional<APMUserAttribute> attribute) {
  if (!attribute) {
    APMLog(3, 23074, "Attempted to remove nil user property");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3056",
                                           [weak, attribute = std::move(*attribute)] {
                                             if (auto self = weak.lock()) {
                                               self->removeUserAttributeOnWorkerQueue(attribute);
                                             }
                                           });
}

// A removal has no limit checks. The "_id" token reset happens before the delete, so it stands
// even when the delete then fails.
void APMMeasurement::removeUserAttributeOnWorkerQueue(const APMUserAttribute& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  if (!isEnabled()) {
    if (didStartFail()) {
      noteUserPropertyLostToFailedStart(attribute.name(), attribute.value(), true);
      return;
    }
    APMLog(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  if (database_ == nullptr) {
    noteUserPropertyLostToFailedStart(attribute.name(), attribute.value(), true);
    return;
  }
  const std::string& name = attribute.name();
  if (name == "_id" && identity_) identity_->resetSessionStitchingToken();
  platform::Error error;
  // The guard spans only the delete, carrying it as one user-property item.
  const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kUserProperty);
  if (!database_->deleteUserAttributeWithName(name, &error)) {
    APMLog(1, 23077, "Unable to remove user property. Name, error",
           APMUserPropertyNameForDisplay(name), error);
    return;
  }
  APMLog(7, 23078, "User property removed. Name", APMUserPropertyNameForDisplay(name));
}

// The lookup runs on the worker queue and the result goes to the callback on the global queue. No
// database, an absent name or a failed read all give nullopt; only a read that sets a storage
// error is logged.
void APMMeasurement::userAttributeWithName(
    const std::string& name, std::function<void(std::optional<APMUserAttribute>)> callback) {
  if (!callback) {
    APMLog(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:3242", [weak, name, callback = std::move(callback)] {
        auto self = weak.lock();
        // When the controller is gone, the callback is never called.
        if (self == nullptr) return;
        std::optional<APMUserAttribute> attribute;
        if (self->database_ != nullptr) {
          platform::Error error;
          attribute = self->database_->userAttributeWithName(name, &error);
          if (!attribute && APMStorageErrorIsSet(error)) {
            APMLog(1, 23089, "Unable to get user attribute by name. Name",
                   APMUserPropertyNameForDisplay(name));
          }
        }
        dispatch::globalQueue()->async([callback, attribute] { callback(attribute); });
      });
}

// Only string, double and int64 values are copied into the dictionary; other kinds are skipped
// without a log. A failed read delivers an empty dictionary rather than an error, and a later
// entry with the same name overwrites an earlier one.
void APMMeasurement::userPropertiesIncludingInternal(
    bool includingInternal, std::function<void(platform::Value::Dictionary)> callback) {
  if (!callback) {
    APMLog(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3297", [weak, includingInternal,
                                                                   callback = std::move(callback)] {
    auto self = weak.lock();
    if (self == nullptr) return;
    platform::Value::Dictionary properties;
    std::optional<std::vector<APMUserAttribute>> attributes;
    if (self->database_ != nullptr) {
      platform::Error error;
      attributes = self->database_->userAttributesIncludingInternal(includingInternal, &error);
      if (!attributes) APMLog(1, 23091, "Unable to retrieve user properties. Error", error);
    }
    // When the read failed or there is no database, the loop runs over an empty vector.
    for (const APMUserAttribute& attribute : attributes.value_or(std::vector<APMUserAttribute>{})) {
      const APMValue& value = attribute.value();
      if (attribute.name().empty()) {
        APMLog(3, 23092, "Cannot add invalid public user property name or value.");
        continue;
      }
      if (value.isString()) {
        properties[attribute.name()] = platform::Value(*value.stringValue());
      } else if (value.isDouble()) {
        properties[attribute.name()] = platform::Value(value.doubleValue());
      } else if (value.isInt64()) {
        properties[attribute.name()] = platform::Value(value.int64Value());
      }
    }
    dispatch::globalQueue()->async(
        [callback, properties = std::move(properties)] { callback(properties); });
  });
}

// An empty origin or a null callback logs and returns without ever calling back. Otherwise the
// answer is 25 for any origin, delivered asynchronously without touching the database.
void APMMeasurement::maxUserPropertiesForOrigin(const std::string& origin,
                                                std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    APMLog(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    APMLog(0, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  dispatch::globalQueue()->async(
      [callback = std::move(callback)] { callback(kMaxUserPropertiesPerOrigin); });
}

// Returns 1 to disable and 0 to allow, or nullopt when no source decides. Sources are tried in
// order: persisted config, explicit consent settings, bundle key, default consent settings.
// Example: a persisted allow of false gives 1 whatever the bundle says.
std::optional<int64_t> APMMeasurement::shouldDisableAdPersonalization() {
  if (persistedConfig_ != nullptr) {
    if (std::optional<platform::Value> allow = persistedConfig_->allowPersonalizedAds()) {
      if (std::optional<bool> allowed = numberAsBool(*allow)) return *allowed ? 0 : 1;
    }
  }
  if (std::optional<APMConsentSettingsUtil::Settings> consent =
          APMConsentSettingsUtil::consentSettings()) {
    // When the consent settings hold the ad-personalization key but adPersonalization() gives
    // nullopt, value_or(0) makes the answer 1 (disable).
    if (consent->count(kAPMConsentTypeAdPersonalization) > 0) {
      const std::optional<int64_t> granted = APMConsentSettingsUtil::adPersonalization();
      return granted.value_or(0) != 0 ? 0 : 1;
    }
  }
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  // A bundle key that is present but not numeric still decides, allowing (0). Only a numeric value
  // sets foundAdPersonalizationPlistFlag_, which updateAdPersonalizationConsentFromNPAValue reads
  // to pick the diagnostic source.
  if (const platform::Value* plist = bundle.object(kAllowAdPersonalizationKey)) {
    if (std::optional<bool> allowed = numberAsBool(*plist)) {
      foundAdPersonalizationPlistFlag_.store(true);
      return *allowed ? 0 : 1;
    }
    return 0;
  }
  if (std::optional<APMConsentSettingsUtil::Settings> defaults =
          APMConsentSettingsUtil::defaultSettings()) {
    auto it = defaults->find(kAPMConsentTypeAdPersonalization);
    if (it != defaults->end()) {
      // Only text that folds to the denied or granted constant decides; any other text falls
      // through to nullopt.
      if (const std::string* text = it->second.asString()) {
        const std::string value = lowercase(*text);
        if (value == kAPMConsentDenied) return 1;
        if (value == kAPMConsentGranted) return 0;
      }
    }
  }
  return std::nullopt;
}

bool APMMeasurement::shouldAllowAdNetworkRegistration() {
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  if (const platform::Value* value = bundle.object(kAdNetworkRegistrationKey)) {
    // Only a numeric value can turn registration off, for example 0 or false.
    if (std::optional<bool> allowed = numberAsBool(*value)) return *allowed;
  }
  return true;
}

bool APMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  if (database_ == nullptr) return false;
  platform::Error error;
  // A failed query counts as no "_id".
  return database_->containsUserAttributeWithName("_id", &error).value_or(false);
}

// Sets "_lair" to 1 only when "_id" exists and "_lair" does not; a failed "_lair" query leaves it
// unset. Early returns keep the identity's flag set, so the next event written tries again.
void APMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  if (database_ == nullptr || !hasUserPropertyUserIDOnWorkerQueue()) return;
  platform::Error error;
  std::optional<bool> hasLair = database_->containsUserAttributeWithName("_lair", &error);
  if (!hasLair || *hasLair) return;
  std::optional<APMUserAttribute> lair = APMUserAttribute::initWithOrigin(
      "auto", "_lair", APMValue(int64_t{1}), dispatch::runtimeClock()->nowSeconds());
  if (lair) setUserAttributeOnWorkerQueue(*lair);
  // Cleared once the checks pass, whether or not the attribute was built and written.
  if (identity_) identity_->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

// Runs the reads that decide a write together with the write, as one unit. Inside an open
// transaction the unit is a savepoint; otherwise it joins the worker's batch, and done receives
// whether that batch committed.
bool APMMeasurement::writeUserPropertyDecidedByReadsOnWorkerQueue(
    const std::string& name, const std::function<bool()>& block,
    std::function<void(bool committed)> done) {
  if (database_ == nullptr) return false;
  bool ran = false;
  bool readFailed = false;
  // Records that the block ran and whether it reported a failed read; false from the block rolls
  // the unit back.
  auto write = [&] {
    ran = true;
    readFailed = !block();
    return !readFailed;
  };
  const bool written = database_->isInTransaction()
                           ? database_->performTransactionOrSavepoint(write)
                           : writeInBatchOnWorkerQueue(write, std::move(done));
  // A loss is counted here only when the unit never began or the block's reads failed. A failure
  // after a successful block is not counted here, and inside a pass nothing is counted because the
  // pass redoes the change.
  if (!written && (!ran || readFailed)) {
    if (!ran) {
      APMLog(1, 23085, "Unable to set user property. Name, value, error",
             APMUserPropertyNameForDisplay(name), "", "the transaction did not begin");
    }
    // A pass that is redone does the change again.
    if (!database_->isInPass()) APMDatabase::noteItemLost(APMAcceptedItem::kUserProperty);
  }
  return written;
}

// Keeps "_npa" in step with shouldDisableAdPersonalization. It removes the property when no source
// decides, writes it when the decision differs from the stored int64, and updates the consent
// along the way.
void APMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "setPersonalizedAdsUserPropertyOnWorkerQueue");
  if (database_ == nullptr) return;
  // The stored value's read decides the change: both in one write, so that a read that fails is
  // a change lost, counted and named, rather than a value left stale until the next start.
  bool removed = false;
  // removed is cleared at the start of the block, so only this run's removal triggers the log and
  // diagnostic below.
  writeUserPropertyDecidedByReadsOnWorkerQueue("_npa", [&] {
    removed = false;
    platform::Error error;
    std::optional<APMUserAttribute> npa = database_->userAttributeWithName("_npa", &error);
    if (!npa && APMStorageErrorIsSet(error)) {
      APMLog(1, 23172, "Unable to read personalized ads user property. Error", error);
      return false;
    }
    const std::optional<int64_t> decision = shouldDisableAdPersonalization();
    if (!decision) {
      if (!npa) return true;
      // The removal is the change: a savepoint that carries it.
      const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kUserProperty);
      platform::Error deleteError;
      // A nested savepoint. A delete that fails without setting a storage error counts as done,
      // and either outcome of the removal lets the outer unit commit.
      removed = database_->performTransactionOrSavepoint([&] {
        return database_->deleteUserAttributeWithName("_npa", &deleteError) ||
               !APMStorageErrorIsSet(deleteError);
      });
      if (!removed) {
        APMLog(1, 23173, "Unable to remove personalized ads user property in the database. Error",
               deleteError);
      }
      return true;
    }
    // Example: a stored int64 0 with a decision of 1 is a change. A stored double 1.0 is also a
    // change, because only an int64 can compare equal.
    const bool changed = !npa || !npa->value().isInt64() || npa->value().int64Value() != *decision;
    // The decision feeds the consent only while no explicit ad-personalization consent is set.
    if (!APMConsentSettingsUtil::adPersonalization().has_value()) {
      updateAdPersonalizationConsentFromNPAValue(decision);
    }
    if (changed) {
      // Goes through the counting overload, so this write nests inside the unit as its own carried
      // item.
      setUserAttributeOnWorkerQueue("_npa", APMValue(*decision),
                                    dispatch::runtimeClock()->nowSeconds());
    }
    return true;
  });
  // Logged and its diagnostic source set only after the unit returns, and only when the removal's
  // savepoint succeeded.
  if (removed) {
    APMLog(4, 23180, "No value set for personalized ads. Removing user property.");
    APMConsentSettingsUtil::setDiagnosticSource(0, kAPMConsentTypeAdPersonalization);
  }
}

// An NPA that is non-zero means denied; zero or nullopt means granted. Example: current 1 with NPA
// 0 agrees and returns early, while current 1 with NPA 1 writes denied.
void APMMeasurement::updateAdPersonalizationConsentFromNPAValue(std::optional<int64_t> value) {
  const std::optional<int64_t> current = APMConsentSettingsUtil::adPersonalization();
  if (current && value) {
    // Granted (1) agrees with an NPA of 0, denied (0) with an NPA of 1.
    if ((*current != 0) == (*value == 0)) return;
  }
  const bool denied = value.value_or(0) != 0;
  APMConsentSettingsUtil::updateSettings(
      {{std::string(kAPMConsentTypeAdPersonalization),
        platform::Value(std::string(denied ? kAPMConsentDenied : kAPMConsentGranted))}});
  // The diagnostic source follows the decision's origin, in the same order as
  // shouldDisableAdPersonalization except for explicit consent. When nothing matches, no source is
  // set.
  std::optional<int64_t> source;
  if (persistedConfig_ && persistedConfig_->allowPersonalizedAds().has_value()) {
    source = 5;
  } else if (foundAdPersonalizationPlistFlag_.load()) {
    source = 3;
  } else if (auto defaults = APMConsentSettingsUtil::defaultSettings();
             defaults && defaults->count(kAPMConsentTypeAdPersonalization) > 0) {
    source = 1;
  }
  if (source)
    APMConsentSettingsUtil::setDiagnosticSource(*source, kAPMConsentTypeAdPersonalization);
}

// The completion runs on the worker queue, not the global queue, and every path calls it exactly
// once. Checks run in order: deallocated, disabled, session expired, then "_sid" read as an int64.
// A non-int64 "_sid" or a failed read reports not found.
void APMMeasurement::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) return;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:3450", [weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (self == nullptr) {
          completion(0, apm_errorWithCode(kSessionIDErrorCode, "Analytics deallocated"));
          return;
        }
        if (!self->isEnabled()) {
          completion(0, apm_errorWithCode(kSessionIDErrorCode, "Analytics disabled"));
          return;
        }
        if (self->sessionReporter_ && self->sessionReporter_->isSessionExpired()) {
          completion(0, apm_errorWithCode(kSessionIDErrorCode, "Session expired"));
          return;
        }
        if (self->database_ != nullptr) {
          platform::Error error;
          std::optional<APMUserAttribute> sid =
              self->database_->userAttributeWithName("_sid", &error);
          if (sid && sid->value().isInt64()) {
            completion(sid->value().int64Value(), std::nullopt);
            return;
          }
        }
        completion(0, apm_errorWithCode(kSessionIDErrorCode, "Session ID not found"));
      });
}

bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID,
                                                         APMPendingReset* pendingReset) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  // An empty ID is accepted only while analytics storage is denied; the persisted app instance ID
  // is then cleared rather than set.
  if (appInstanceID.empty()) {
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      APMLog(1, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    APMLog(7, 23218, "Resetting with an empty app instance ID");
  }
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  bool succeeded = false;
  // Runs synchronously on the worker queue, so the caller blocks until the reset is over.
  // loadTimestamp is read before the dispatch.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3496", [&] {
    succeeded = wipeoutAnalyticsDataAndResetComponents(pendingReset);
    if (!succeeded) return;
    if (persistedConfig_) {
      persistedConfig_->setAppInstanceID(
          appInstanceID.empty() ? std::nullopt : std::optional<std::string>(appInstanceID));
    }
    updatePersistedAppIDFromZMP();
    APMLog(6, 23168, "Analytics data has been reset");
    // Deferred collection is recorded only when none is stored yet and collection is not
    // deactivated: 0 when enabled, 1 otherwise.
    if (!isAnalyticsCollectionDeactivated_ && !APMAnalytics::deferredAnalyticsCollection()) {
      APMAnalytics::setDeferredAnalyticsCollection(platform::Value(int64_t{isEnabled() ? 0 : 1}));
    }
    initTimestamp_ = loadTimestamp;
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(platform::Value(loadTimestamp));
    // After the wipe, an enabled controller recomputes "_npa" and reports a first open afresh.
    if (isEnabled()) {
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      reportFirstOpenOnWorkerQueue();
    }
  });
  return succeeded;
}

// Steps in order: commit the batch, reset the on-device measurement contexts, take the
// session-start lock, reset the storage and the settings, install a new session reporter, release
// the lock, then reset the identity outside it. Returns false when the storage could not be reset.
bool APMMeasurement::wipeoutAnalyticsDataAndResetComponents(APMPendingReset* pendingReset) {
  APMLog(6, 23171, "Resetting App Measurement data");
  // The events written before the wipe-out are committed, and what they do after their commit
  // done, before anything is cleared: as if each had committed when it was written.
  if (database_ != nullptr) database_->commitBatch();
  resetODMContextsOnWorkerQueue();
  // Becoming active on the main thread may start a session at the same time, with the reporter
  // it holds: it starts it before the session state is cleared, or not at all (the lock is held
  // until the new reporter is in place). While the app's reset waited in the queues, no session
  // started at all; from here the new reporter's may.
  absl::Mutex& sessionLock = APMSessionReporter::sessionStartLock();
  sessionLock.Lock();
  // Ends the pending reset while the lock is still held. Every path that takes the lock calls this
  // exactly once.
  auto unlock = [&] {
    if (pendingReset != nullptr) pendingReset->endLocked();
    sessionLock.Unlock();
  };
  // The saved settings (the session number among them) and the rest of the state go with the
  // data, never without it: a database that could not be reset keeps them.
  auto clearSettings = [&] {
    // The ZMP app ID is read into previousZMPAppID_ before clearValues erases it. The default and
    // delegated consent are cleared only when an ad-personalization consent was set.
    if (persistedConfig_) {
      previousZMPAppID_ = persistedConfig_->appIDFromZMP().value_or("");
      persistedConfig_->clearValues();
    }
    APMMonitor::shared()->clearMonitoringData();
    if (APMConsentSettingsUtil::adPersonalization().has_value()) {
      APMConsentSettingsUtil::unsetAdPersonalization();
      APMConsentSettingsUtil::setDefaultSettings(std::nullopt);
      APMConsentSettingsUtil::setDelegatedSettings(std::nullopt);
    }
  };
  if (database_ != nullptr) {
    platform::Error error;
    bool deleted = false;
    // deleted reports whether the data is already gone even when the reset failed, which decides
    // whether the settings go too.
    if (!database_->reset(&error, &deleted)) {
      // Deleted but not opened again: the data is gone, and so are the settings that went with it.
      if (deleted) clearSettings();
      unlock();
      APMLog(1, 23209, "Failed to reset database", error);
      return false;
    }
    clearSettings();
    if (remoteConfig_) remoteConfig_->reset();
    noteStep("wipe-out: session state cleared");
    // The new reporter is built over the just-cleared persisted config and published before the
    // lock is released, so a session start waiting on the lock sees it.
    sessionReporter_ = std::make_shared<APMSessionReporter>(persistedConfig_);
    sessionReporter_->setReportingEnabled(isEnabled());
    APMReporterHooks::setSessionReporter(sessionReporter_);
  } else {
    // The database never opened in this run: its file goes, with the journal files beside it, so
    // that the next open starts empty.
    const std::filesystem::path path = APMApplicationSupportDirectoryPath(kDatabaseName);
    std::error_code failure;
    // The error_code form does not throw. A file that does not exist is not an error here, so a
    // missing database still counts as wiped.
    std::filesystem::remove(path, failure);
    if (failure) {
      // The data stays for the next open, and with it the settings that go with it.
      unlock();
      APMLog(1, 23014, "Failed to delete old database file. Error", failure.message());
      return false;
    }
    // The side files are removed on a best-effort basis; their errors do not fail the reset.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      std::error_code ignored;
      std::filesystem::remove(path.string() + suffix, ignored);
    }
    clearSettings();
  }
  unlock();
  if (identity_) {
    // Runs after the lock is released; updateIdentifiersAndWait blocks until the identifiers are
    // refreshed.
    identity_->updateIdentifiersAndWait();
    identity_->resetEphemeralAppInstanceID();
    identity_->resetSessionStitchingToken();
  }
  return true;
}

// Returns the last-set time of "_fot" when present; otherwise the earliest last-set time of all
// properties. It returns 0 when there is no database, the read fails or nothing is stored.
// Example: properties set at 100 and 50 with no "_fot" give 50.
double APMMeasurement::firstOpenTimestamp() {
  if (database_ == nullptr) return 0;
  platform::Error error;
  std::optional<std::vector<APMUserAttribute>> attributes =
      database_->userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    APMLog(1, 23123, "Unable to query current user properties. Error", error);
    return 0;
  }
  if (attributes->empty()) {
    APMLog(2, 23124, "Cannot extract first open timestamp. Empty user properties");
    return 0;
  }
  double earliest = std::numeric_limits<double>::max();
  for (const APMUserAttribute& attribute : *attributes) {
    // Returns as soon as "_fot" is reached in the loop, even if an earlier property was set before
    // it.
    if (attribute.name() == "_fot") return attribute.lastSetTimestamp();
    earliest = std::min(earliest, attribute.lastSetTimestamp());
  }
  return earliest;
}
