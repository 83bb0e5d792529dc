// The controller's upload schedule: whether an upload is due at all, when the next one runs, the
// one-shot upload alarm, the hour-long suspension after a database failure, and the network
// predicates that the upload, the configuration fetch and the attribution requests share.
#include <cfloat>
#include <cmath>
#include <utility>

#include "measurement/core/measurement.h"
#include "measurement/foundation/boot_time.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/application.h"

namespace schedule_helpers {

// A computed delay closer to zero than this is taken as "now" and replaced by a tiny one.
constexpr double kEpsilon = DBL_EPSILON;
constexpr double kTinyDelay = 0.001;
// A background task is given back when the next upload is further away than this.
constexpr double kBackgroundTaskHoldSeconds = 30;

bool hasError(const platform::Error& error) { return !error.domain().empty(); }

double nowSeconds() { return platform::dispatch::runtimeClock()->nowSeconds(); }

}  // namespace schedule_helpers

bool APMMeasurement::hasDataToUpload() {
  if (database_ == nullptr) return false;
  platform::Error error;
  std::optional<bool> queueEmpty = database_->isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) {
    if (schedule_helpers::hasError(error)) {
      APMLog(1, 23117, "Failed to check if queue table is empty. Error", error);
      return false;
    }
  } else if (!*queueEmpty) {
    return true;
  }
  platform::Error rawError;
  std::optional<bool> rawEmpty = database_->isRawEventsTableEmpty(&rawError);
  if (!rawEmpty) {
    if (schedule_helpers::hasError(rawError)) {
      APMLog(1, 23118, "Failed to check if raw events table is empty. Error", rawError);
    }
    return false;
  }
  return !*rawEmpty;
}

double APMMeasurement::nextUploadingTime() {
  if (database_ == nullptr || remoteConfig_ == nullptr || persistedConfig_ == nullptr) return 0;
  const APMPersistedConfig::UploadTimestamps uploads = persistedConfig_->lastUploadTimestamps();
  const double lastSuccess = uploads.successful;
  const double lastFailed = uploads.failed;

  platform::Error error;
  std::optional<double> latestRawEvent = database_->queryLatestRawEventTime(&error);
  if (!latestRawEvent && schedule_helpers::hasError(error)) {
    APMLog(5, 23029, "Failed to query latest raw event time. Error", error);
  }
  error = platform::Error();
  std::optional<double> latestBundle = database_->queryLatestBundleTime(&error);
  if (!latestBundle && schedule_helpers::hasError(error)) {
    APMLog(5, 23030, "Failed to query latest bundle time. Error", error);
  }
  const double latest = std::max(latestRawEvent.value_or(0), latestBundle.value_or(0));
  if (std::fabs(latest) < schedule_helpers::kEpsilon) return 0;

  const bool debugMode = APMMonitor::shared()->isDebugModeEnabled();
  double interval = remoteConfig_->uploadingInterval();
  bool realTime = debugMode;
  if (!realTime) {
    error = platform::Error();
    std::optional<bool> bundles = database_->containsRealtimeBundlesWithError(&error);
    if (!bundles && schedule_helpers::hasError(error)) {
      APMLog(5, 23031, "Failed to query for real-time bundle indicator. Error", error);
    }
    realTime = bundles.value_or(false);
  }
  if (!realTime) {
    error = platform::Error();
    std::optional<bool> rawEvents = database_->containsRealtimeRawEventsWithError(&error);
    if (!rawEvents && schedule_helpers::hasError(error)) {
      APMLog(5, 23032, "Failed to query for real-time raw event indicator. Error", error);
    }
    realTime = rawEvents.value_or(false);
  }
  if (realTime) {
    interval = remoteConfig_->uploadingRealTimeInterval();
  } else if (remoteConfig_->SKANUpdateConversionValueEnabled() && isInFirstSKANPostbackWindow()) {
    // The server decides conversion values from uploaded data: upload sooner while it matters.
    interval = remoteConfig_->SKANFirstWindowUploadInterval();
  }

  const double now = schedule_helpers::nowSeconds();
  // The newest data time, mirrored into the past when it lies in the future.
  const double base = now - std::fabs(latest - now);
  double next = std::fabs(now - lastSuccess) < interval
                    ? lastSuccess + interval
                    : base + remoteConfig_->uploadingInitialDelayInterval();

  if (lastFailed >= base) {
    // A failure after the newest data: retry with doubling waits, and give up after the count.
    for (int32_t i = 0; i < remoteConfig_->uploadingRetryCount(); ++i) {
      next += remoteConfig_->uploadingRetryInterval() * std::ldexp(1.0, i);
      if (next > lastFailed) return next;
    }
    return 0;
  }
  if (debugMode) return std::min(next, base + remoteConfig_->uploadingDebugModeInterval());
  return next;
}

void APMMeasurement::updateSchedule() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  // A negative mark (the time since boot was unknown) never suspends: it would otherwise compare
  // with another unknown reading and keep uploads off for good.
  if (suspendedUploadTimestamp_ > 0) {
    const double elapsed = std::fabs(APMTimeIntervalSinceBoot() - suspendedUploadTimestamp_);
    if (elapsed < kUploadSuspensionSeconds) {
      APMLog(3, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
             kUploadSuspensionSeconds - elapsed);
      alarm_->cancel();
      clearReachabilityDelegate();
      terminateBackgroundTask();
      return;
    }
  }
  suspendedUploadTimestamp_ = 0;

  // The questions to the database, against one state of it.
  bool hasData = false;
  double next = 0;
  auto ask = [&] {
    hasData = hasDataToUpload();
    if (hasData) next = nextUploadingTime();
  };
  if (database_ != nullptr) {
    database_->performReadsTogether(ask);
  } else {
    ask();
  }

  if (!hasData) {
    if (remoteConfig_ != nullptr) remoteConfig_->activateNewSnapshot();
    APMLog(8, 23024, "No data to upload. Upload task will not be scheduled");
    alarm_->cancel();
    clearReachabilityDelegate();
    terminateBackgroundTask();
    return;
  }

  if (std::fabs(next) < schedule_helpers::kEpsilon) {
    APMLog(8, 23025, "No next uploading time. Upload task will not be scheduled");
    alarm_->cancel();
    clearReachabilityDelegate();
    terminateBackgroundTask();
    return;
  }

  if (network_ == nullptr || !network_->isNetworkConnected()) {
    APMLog(8, 23026, "No network. Upload task will not be scheduled");
    becomeReachabilityDelegate();
    alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  clearReachabilityDelegate();

  const double lastBackoff = persistedConfig_->lastBackoffTimestamp();
  const double backoffInterval = remoteConfig_->uploadingBackoffInterval();
  const double now = schedule_helpers::nowSeconds();
  if (std::fabs(lastBackoff) >= schedule_helpers::kEpsilon && backoffInterval > now - lastBackoff) {
    next = std::max(next, lastBackoff + backoffInterval);
  }

  if (std::optional<platform::WallTime> armed = alarm_->scheduledTimestamp()) {
    const double armedSeconds = std::chrono::duration<double>(armed->time_since_epoch()).count();
    if (armedSeconds != 0 && armedSeconds <= next) {
      const double inSeconds = armedSeconds - now;
      APMLog(8, 23027,
             "Do not schedule an upload task. Task already exists. Will be executed in seconds",
             inSeconds);
      if (inSeconds > schedule_helpers::kBackgroundTaskHoldSeconds) terminateBackgroundTask();
      return;
    }
  }

  double delay = next - now;
  if (std::fabs(delay) < schedule_helpers::kEpsilon) delay = schedule_helpers::kTinyDelay;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1807", [weak] {
      if (auto self = weak.lock()) self->uploadData();
    });
  });
  APMLog(8, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
  if (delay > schedule_helpers::kBackgroundTaskHoldSeconds) terminateBackgroundTask();
}

void APMMeasurement::uploadDataOrRegisterAlarm() {
  const platform::Duration start = platform::dispatch::runtimeClock()->threadCpuTime();
  if (network_ != nullptr && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData(start);
  } else {
    updateSchedule();
  }
}

bool APMMeasurement::shouldUseBackgroundSession() const {
  return remoteConfig_ != nullptr && remoteConfig_->isNetworkBackgroundSessionEnabled() &&
         backgroundUpdateTask_.load() != platform::uikit::kUIBackgroundTaskInvalid;
}

bool APMMeasurement::isNetworkReadyForRequest() {
  // A configuration on its way in and an upload pass between its turns hold no request, and
  // no completion clears what they hold.
  if (configurationArrivals_ > 0 || uploadBundlingInTurns_) return false;
  const bool networkBusy = network_ != nullptr && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !networkBusy;
  if (!networkBusy) {
    APMLog(1, 23041, "Analytics is uploading but network is not uploading");
  }
  return false;
}

void APMMeasurement::reachabilityDidChange() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1002", [weak] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->updateSchedule();
    self->maybeFetchSKANCVAfterReachabilityChange();
  });
}

void APMMeasurement::becomeReachabilityDelegate() {
  if (network_ == nullptr) return;
  network_->setReachabilityDelegate(
      std::weak_ptr<VUZAvavoduReachabilityDelegate>(shared_from_this()));
}

void APMMeasurement::clearReachabilityDelegate() {
  if (network_ == nullptr) return;
  // A conversion-value fetch waiting for the network still needs to hear of it.
  if (fetchSKANWhenNetworkConnected_) return;
  network_->setReachabilityDelegate(std::weak_ptr<VUZAvavoduReachabilityDelegate>());
}

void APMMeasurement::VUZAvavodu_logWithLevel(int64_t level, int64_t messageCode,
                                             std::string_view message) {
  int64_t mapped = 3;
  switch (level) {
    case 3:
      mapped = 1;
      break;
    case 4:
      mapped = 4;
      break;
    case 5:
      mapped = 3;
      break;
    case 6:
      mapped = 6;
      break;
    case 7:
      mapped = 7;
      break;
    default:
      break;
  }
  APMLog(mapped, messageCode, message);
}
