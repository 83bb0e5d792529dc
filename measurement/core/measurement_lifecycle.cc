// The controller's part in the app's life: foreground and background notifications and the
// background task that lets a last upload run after the app resigned active.
#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"

namespace {

// Seven days: the configuration age after which becoming active fetches a new one.
constexpr double kConfigurationRefreshInterval = 604800;

}  // namespace

// Each handler captures a weak pointer, so notifications after the controller is destroyed do
// nothing. The on lambda holds center by reference and is used only within this call.
void APMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  auto center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  auto on = [&](const char* name, void (APMMeasurement::*handler)()) {
    return center->addObserverForName(name, nullptr,
                                      [weak, handler](const platform::Notification&) {
                                        if (auto self = weak.lock()) ((*self).*handler)();
                                      });
  };
  // Observers registered earlier are removed under the mutex before re-adding, so repeated calls
  // leave exactly three observers.
  absl::MutexLock lock(&observersMu_);
  for (const auto& token : observers_) center->removeObserver(token);
  observers_.clear();
  observers_.push_back(on(platform::uikit::UIApplicationDidBecomeActiveNotification,
                          &APMMeasurement::handleAppDidBecomeActiveEvent));
  observers_.push_back(on(platform::uikit::UIApplicationWillResignActiveNotification,
                          &APMMeasurement::handleAppWillResignActiveEvent));
  observers_.push_back(on(platform::uikit::UIApplicationWillEnterForegroundNotification,
                          &APMMeasurement::handleAppWillEnterForegroundNotification));
}

void APMMeasurement::handleAppDidBecomeActiveEvent() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  // A fetch happens only when blocklistInternal is set.
  if (config->blocklistInternal()) {
    scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:4069", [weak] {
      auto self = weak.lock();
      if (self == nullptr || self->remoteConfig_ == nullptr) return;
      const double now = platform::dispatch::runtimeClock()->nowSeconds();
      const double age = now - self->remoteConfig_->lastRemoteConfigUpdateTimestamp();
      // The age is checked in both directions, so a last update more than seven days in the future
      // also triggers a fetch. For example, an age of 700,000 seconds is at least 604,800 and
      // fetches.
      if (age >= kConfigurationRefreshInterval || -age >= kConfigurationRefreshInterval) {
        if (self->isNetworkReadyForRequest()) {
          self->fetchRemoteConfig();
        } else {
          APMLog(8, 23143, "Network operation is pending. Ignoring request to fetch configuration");
        }
      }
    });
  }
  // The fetchSKANCV call is scheduled on every activation, whatever the configuration says.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:4076", [weak] {
    if (auto self = weak.lock()) self->fetchSKANCV();
  });
}

void APMMeasurement::handleAppWillResignActiveEvent() {
  // Persisted config reaches disk before the background task starts. The task's expiry handler
  // ends it through terminateBackgroundTask.
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  APMLog(8, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  const uint64_t task = platform::uikit::UIApplication::shared()->beginBackgroundTaskWithName(
      kBackgroundTaskName, [weak] {
        if (auto self = weak.lock()) self->terminateBackgroundTask();
      });
  // Swapping in the new ID ends any task still held from an earlier resign.
  swapBackgroundTaskWithNewTaskID(task);
  APMLog(8, 23145, "Background task started. Task ID", static_cast<int64_t>(task));
  // The upload passes through the analytics operation queue first, then the worker queue.
  APMAnalytics::queueOperationWithBlock([weak] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:4122", [weak] {
      if (auto self = weak.lock()) self->uploadData();
    });
  });
}

// Returning to the foreground ends any pending background task.
void APMMeasurement::handleAppWillEnterForegroundNotification() { terminateBackgroundTask(); }

void APMMeasurement::terminateBackgroundTask() {
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  // Swapping in the invalid ID ends the held task, if there is one, and leaves none held.
  swapBackgroundTaskWithNewTaskID(platform::uikit::kUIBackgroundTaskInvalid);
}

void APMMeasurement::swapBackgroundTaskWithNewTaskID(uint64_t taskID) {
  // The atomic exchange lets only one caller receive a given task ID, so each task is ended once.
  // An invalid previous ID ends nothing.
  const uint64_t previous = backgroundUpdateTask_.exchange(taskID);
  if (previous == platform::uikit::kUIBackgroundTaskInvalid) return;
  APMLog(7, 23142, "Cancelling background upload task. Task ID ", static_cast<int64_t>(previous));
  platform::uikit::UIApplication::shared()->endBackgroundTask(previous);
}
