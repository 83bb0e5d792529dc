// Sessions: the controller starts them with the session reporter, stores "_sid" and "_sno", feeds
// the "_s" event into the event handling, and clears the session properties when a session expired.
#include <atomic>
#include <utility>

#include "measurement/core/measurement.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"

void APMMeasurement::reportSessionStart() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1113", [weak] {
    if (auto self = weak.lock()) {
      self->reportSessionStartOnWorkerQueueWithTimestamp(self->initTimestamp_, false);
    }
  });
}

void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                  bool appInBackground) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueue");
  // The check and the new number are one step: the session reporter may start a session for
  // becoming active on the main thread at the same moment.
  if (sessionReporter_ == nullptr || !sessionReporter_->startNewSessionIfTimedOut()) return;
  // The two properties join the worker's batch and commit with the session's first event.
  if (auto sid = APMSessionReporter::sessionIDPropertyWithTimestamp(timestamp)) {
    writeInBatchOnWorkerQueue([&] {
      setUserAttributeOnWorkerQueue(sid->name(), sid->value(), sid->lastSetTimestamp());
      return true;
    });
  }
  if (auto sno = sessionReporter_->sessionNumberProperty()) {
    writeInBatchOnWorkerQueue([&] {
      setUserAttributeOnWorkerQueue(sno->name(), sno->value(), sno->lastSetTimestamp());
      return true;
    });
  }
  const bool background =
      appInBackground && remoteConfig_ && remoteConfig_->appInBackgroundParameterEnabled();
  const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  if (auto event = APMSessionStartParameters(number, background, timestamp)) {
    handleInternalEventOnWorkerQueue(event);
  }
}

void APMMeasurement::reportSessionStartWhenSceneWillConnectOnWorkerQueue() {
  auto center = platform::NotificationCenter::defaultCenter();
  // Two scenes may connect at once on different threads: the exchange lets one of them through.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto token = std::make_shared<platform::ObserverToken>();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  *token = center->addObserverForName(platform::uikit::UISceneWillConnectNotification, nullptr,
                                      [fired, token, weak, center](const platform::Notification&) {
                                        if (fired->exchange(true)) return;
                                        center->removeObserver(*token);
                                        if (auto self = weak.lock()) self->reportSessionStart();
                                      });
}

void APMMeasurement::removeSessionUserPropertiesOnWorkerQueue() {
  if (database_ == nullptr) return;
  struct Removal {
    const char* name;
    int64_t code;
    const char* message;
  };
  static constexpr Removal kRemovals[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192,
       "Failed to remove session user engagement user property on session expiration. Error"},
  };
  database_->performTransaction([this] {
    for (const Removal& removal : kRemovals) {
      platform::Error error;
      if (!database_->deleteUserAttributeWithName(removal.name, &error) && error.code() != 0) {
        APMLog(2, removal.code, removal.message, error.description());
        return false;
      }
    }
    return true;
  });
}

void APMMeasurement::setSessionTimeoutInterval(double seconds) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1625", [weak, seconds] {
    auto self = weak.lock();
    if (self && self->sessionReporter_) self->sessionReporter_->setTimeoutSessionInterval(seconds);
  });
}
