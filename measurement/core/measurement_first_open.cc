// First open, app update and OS update, reported during the component initialisation.
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/numbers.h"
#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/keychain_wrapper.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/storekit/sk_ad_network.h"

namespace {

// One hour in milliseconds, the step used when rounding the first open property.
constexpr int64_t kMillisecondsPerHour = 3600000;
// The keychain identifier of the stored first open count.
constexpr char kPreviousFirstOpenCountIdentifier[] = "_pfo";
// The user defaults key holding the app version seen on the first call of
// isVersionSameAsOriginalVersion.
constexpr char kOriginalAppVersionKey[] = "/duruzi/measurement/original_app_version";

// The keychain item of the count belongs to the app's bundle identifier.
std::string keychainAppID(const std::string& fallback) {
  // An empty bundle identifier falls back to the given app ID.
  std::string identifier = platform::BundleInfo::main().identifier();
  return identifier.empty() ? fallback : identifier;
}

}  // namespace

// The result is cached for the life of the object. On the first call ever, or when the stored
// value is not a string, the current version is stored and the result is true. Later launches
// compare the stored version with the current one. A missing identity compares against an empty
// string.
bool APMMeasurement::isVersionSameAsOriginalVersion() {
  if (!isVersionSameAsOriginalVersion_) {
    const std::string current = identity_ ? identity_->appVersion() : "";
    auto defaults = APMUserDefaults::sharedUserDefaults();
    const platform::Value stored = defaults->objectForKey(kOriginalAppVersionKey);
    if (const std::string* original = stored.asString()) {
      isVersionSameAsOriginalVersion_ = *original == current;
    } else {
      defaults->setObject(platform::Value(current), kOriginalAppVersionKey);
      isVersionSameAsOriginalVersion_ = true;
    }
  }
  return *isVersionSameAsOriginalVersion_;
}

int64_t APMMeasurement::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
  // The result is always the next hour boundary strictly above the input, even when the input
  // already sits on a boundary. For example, 7,200,000 gives 10,800,000, and so does 7,200,001.
  // The guard keeps (hours + 1) × 3,600,000 from passing the int64 maximum, which is returned
  // instead.
  const int64_t hours = milliseconds / kMillisecondsPerHour;
  if (hours >= std::numeric_limits<int64_t>::max() / kMillisecondsPerHour) {
    return std::numeric_limits<int64_t>::max();
  }
  return hours * kMillisecondsPerHour + kMillisecondsPerHour;
}

std::optional<std::string> APMMeasurement::previousFirstOpenCount() const {
  return APMKeychainWrapper::keychainValueWithIdentifier(kPreviousFirstOpenCountIdentifier,
                                                         keychainAppID(appID_));
}

void APMMeasurement::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  // Passing nullopt deletes the keychain item rather than storing an empty value.
  if (count) {
    APMKeychainWrapper::upsertKeychainValue(*count, kPreviousFirstOpenCountIdentifier,
                                            keychainAppID(appID_));
  } else {
    APMKeychainWrapper::deleteKeychainValueWithIdentifier(kPreviousFirstOpenCountIdentifier,
                                                          keychainAppID(appID_));
  }
}

void APMMeasurement::reportFirstOpenOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  if (database_ == nullptr) return;
  platform::Error error;
  int64_t count = 0;
  if (auto text = previousFirstOpenCount()) {
    // An unparsable count counts as 0, the same as an absent one.
    if (!absl::SimpleAtoi(*text, &count)) count = 0;
  }
  // The value is 1 when the keychain shows an earlier first open or the app version is still the
  // original one, and 0 otherwise. The _uwa parameter below is its complement. For example, a
  // count of "2" gives _fi 1 and _uwa 0.
  const int64_t firstOpenAfterInstall = count >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  const int64_t persistedFirstOpen =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  // The persisted first open time, stored in milliseconds, becomes seconds: 5000 becomes 5.0.
  // Without it, the load's init timestamp is used.
  const double fiSetTime =
      persistedFirstOpen != 0 ? static_cast<double>(persistedFirstOpen) / 1000.0 : initTimestamp_;
  // The two properties and the first open event share one commit of the worker's batch; what this
  // keeps outside the database afterwards (the load time let go, the deferred collection value
  // used) waits for that commit, so that a first open lost with it is reported again next launch.
  auto committedMembers = std::make_shared<int>(0);
  // Each committed batch counts once. Success below requires exactly two commits: the _fi write
  // and the _fot write.
  auto countCommit = [committedMembers](bool committed) {
    if (committed) ++*committedMembers;
  };
  // The launch's first session: after the first scene of a prewarmed scene-based launch, now
  // when the app is active, else expired session properties go.
  auto startLaunchSession = [this] {
    if (APMAppHasSceneManifest() && APMIsActivePrewarm()) {
      reportSessionStartWhenSceneWillConnectOnWorkerQueue();
    } else if (APMIsAppActive()) {
      reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);
    } else if (sessionReporter_ && sessionReporter_->isSessionExpired()) {
      removeSessionUserPropertiesOnWorkerQueue();
    }
  };
  // Whether first open was reported is read in the write of its first property: a read that
  // fails is that write failed, counted and named. The first open then waits for the next launch,
  // and this launch's session starts all the same.
  std::optional<bool> hasFirstOpen;
  writeUserPropertyDecidedByReadsOnWorkerQueue(
      "_fi",
      [&] {
        // Clearing hasFirstOpen first means only a read that succeeds in this run leaves a value
        // behind.
        hasFirstOpen.reset();
        std::optional<bool> found = database_->containsUserAttributeWithName("_fot", &error);
        if (!found) {
          APMLog(1, 23019, "Failed to query first open property. Error", error.description());
          return false;
        }
        hasFirstOpen = found;
        if (!*found) {
          setUserAttributeOnWorkerQueue("_fi", APMValue(firstOpenAfterInstall), fiSetTime);
        }
        return true;
      },
      countCommit);
  // No value means the query failed. The session still starts, and nothing else is reported.
  if (!hasFirstOpen) {
    startLaunchSession();
    return;
  }

  // First open was already reported. The keychain count is raised to at least 1, then deferred
  // collection and the load timestamp are cleared without any event.
  if (*hasFirstOpen) {
    if (count < 1) setPreviousFirstOpenCount("1");
    APMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
    startLaunchSession();
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(std::nullopt);
    return;
  }

  // Both verification failures below return without starting a session, unlike the failed-read
  // path above.
  std::optional<bool> hasFI = database_->containsUserAttributeWithName("_fi", &error);
  if (!hasFI) {
    APMLog(1, 23161, "Failed to query first open after install property after setting it. Error",
           error.description());
    return;
  }
  if (!*hasFI) {
    APMLog(1, 23162, "Failed to set first open after install property");
    return;
  }

  const int64_t initMillis = APMMillisecondsFromSeconds(initTimestamp_);
  // For example, an init time of 5,400,000 ms stores _fot as 7,200,000. The property's set time is
  // the unrounded init timestamp.
  writeInBatchOnWorkerQueue(
      [&] {
        setUserAttributeOnWorkerQueue(
            "_fot", APMValue(timestampMillisRoundedUpToNextHour(initMillis)), initTimestamp_);
        return true;
      },
      countCommit);
  std::optional<bool> hasFOT = database_->containsUserAttributeWithName("_fot", &error);
  if (!hasFOT) {
    APMLog(1, 23020, "Failed to query first open property after setting it. Error",
           error.description());
    return;
  }
  if (!*hasFOT) {
    APMLog(1, 23021, "Failed to set first open property");
    return;
  }

  const APMParameters screen = APMScreenViewReporter::sharedInstance()->screenParameters();
  APMObjectParameters screenObjects(screen.begin(), screen.end());
  APMObjectParameters parameters;
  if (!previousZMPAppID_.empty()) parameters.emplace("_pzmp", APMValue(previousZMPAppID_));
  // Negative counts are reported as 0. _dac is added only for a deferred value that is a nonzero
  // int or true.
  parameters.emplace("_pfo", APMValue(count > 0 ? count : int64_t{0}));
  parameters.emplace("_uwa", APMValue(int64_t{1} - firstOpenAfterInstall));
  std::optional<platform::Value> deferred = APMAnalytics::deferredAnalyticsCollection();
  if (deferred && (deferred->asInt().value_or(0) != 0 || deferred->asBool().value_or(false))) {
    parameters.emplace("_dac", APMValue(int64_t{1}));
  }
  parameters.emplace(
      "_elt",
      APMValue(APMMillisecondsFromSeconds(platform::dispatch::runtimeClock()->nowSeconds())));
  const bool efficient = remoteConfig_ && remoteConfig_->efficientEngagementReportingEnabled();
  if (efficient) parameters.emplace("_et", APMValue(int64_t{1}));
  // The event's own write counts too: its properties alone would tell the next launch that first
  // open was reported. When the event is lost, its properties go in the same commit.
  auto firstOpenWrite = std::make_shared<EventWriteWatch>(EventWriteWatch{"_f"});
  if (auto firstOpen =
          APMEvent::initWithOrigin("auto", false, "_f", initTimestamp_, 0, parameters)) {
    firstOpen->addScreenParameters(screenObjects);
    // The watch is installed only for this one call, so only the first open event's write can mark
    // it lost.
    eventWriteWatch_ = firstOpenWrite;
    handleInternalEventOnWorkerQueue(firstOpen);
    eventWriteWatch_.reset();
  }
  if (firstOpenWrite->lost) {
    writeInBatchOnWorkerQueue([&] {
      // The _fi delete is attempted only when the _fot delete succeeds.
      return database_->deleteUserAttributeWithName("_fot", &error) &&
             database_->deleteUserAttributeWithName("_fi", &error);
    });
  }
  database_->commitBatch();
  // Too few commits, or a lost event, leaves deferred collection, the load timestamp and the first
  // open timestamp as they were.
  if (*committedMembers != 2 || firstOpenWrite->lost) {
    APMLog(1, 23021, "Failed to set first open property");
    return;
  }

  APMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
  if (persistedConfig_) persistedConfig_->setLoadTimestampValue(std::nullopt);
  // Unlike startLaunchSession, only an active app starts a session here. The prewarmed scene case
  // starts none.
  if (APMIsAppActive()) reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);

  // The engagement event is sent unless redundant engagement removal is enabled. It carries _fr
  // only under efficient reporting.
  if (!(remoteConfig_ && remoteConfig_->redundantEngagementRemovalEnabled())) {
    APMObjectParameters engagement;
    engagement.emplace("_et", APMValue(int64_t{1}));
    if (efficient) engagement.emplace("_fr", APMValue(int64_t{1}));
    if (auto event = APMEvent::initWithOrigin("auto", false, "_e", initTimestamp_, 0, engagement)) {
      event->addScreenParameters(screenObjects);
      handleInternalEventOnWorkerQueue(event);
    }
  }
  // The persisted first open time is the unrounded init time. The stored campaign event is stamped
  // one millisecond earlier.
  if (persistedConfig_) persistedConfig_->setFirstOpenTimestampMilliseconds(initMillis);
  reportStoredCampaignEventOnWorkerQueue(initMillis - 1);

  const bool registrationAllowed = shouldAllowAdNetworkRegistration();
  if (registrationAllowed) {
    platform::storekit::SKAdNetwork::registerAppForAdNetworkAttribution();
  } else {
    APMLog(7, 23217, "Opted out of registration for ad network attribution");
  }
}

void APMMeasurement::reportAppUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  if (persistedConfig_ == nullptr || identity_ == nullptr) return;
  // No stored version, or an empty one, only records the current version without an event. For
  // example, a stored "A" and a current "B" store "B" and log _au with _pv "A".
  const std::string current = identity_->appVersion();
  const std::optional<std::string> stored = persistedConfig_->appVersion();
  if (stored && *stored == current) return;
  persistedConfig_->setAppVersion(current);
  if (stored && !stored->empty()) {
    APMAnalytics::logInternalEventWithOrigin("auto", "_au", {{"_pv", APMValue(*stored)}});
  }
}

void APMMeasurement::reportOSUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  if (persistedConfig_ == nullptr) return;
  // Works like the app update check above: the first record stores silently, and a change logs _ou
  // with the previous OS version as _po.
  const std::string current = APMEnvironmentInfo::sharedInstance().deviceOSVersion();
  const std::optional<std::string> stored = persistedConfig_->osVersion();
  if (stored && *stored == current) return;
  persistedConfig_->setOSVersion(current);
  if (stored && !stored->empty()) {
    APMAnalytics::logInternalEventWithOrigin("auto", "_ou", {{"_po", APMValue(*stored)}});
  }
}
