// APMMeasurement: the measurement controller, one per process, created by the entry object
// (analytics.h) when the library starts. It owns the measurement work: everything it does to its
// state runs on the worker queue of its scheduler, and methods named "...OnWorkerQueue" run only
// there. Callers on other threads use the methods without that suffix, which only schedule.
//
// This file is the controller's one interface. Its parts are filled in by the work that owns them:
// start-up and the component initialisation (database, remote configuration, reporters, consent,
// first open, updates, lifecycle), the event pipeline to the database, and bundling and upload.
#ifndef MEASUREMENT_CORE_MEASUREMENT_H_
#define MEASUREMENT_CORE_MEASUREMENT_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/analytics.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/value.h"

class APMPersistedConfig;  // measurement/storage/persisted_config.h

class APMMeasurement : public std::enable_shared_from_this<APMMeasurement> {
 public:
  static constexpr char kDatabaseName[] = "duruzi-measurement.sql";
  static constexpr char kWorkerQueueLabel[] = "com.duruzi.measurement.worker";
  static constexpr char kAlarmName[] = "Measurement timer";

  // Creates the shared controller on the first call only: with an empty app ID (23170) there is
  // none, and later calls do nothing. Any thread.
  static void initializeSharedInstanceWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated,
      std::optional<std::vector<std::string>> safelistedEvents);
  static bool hasSharedInstance();
  // The controller, or nullptr (23147 on the console while the library was never started).
  static std::shared_ptr<APMMeasurement> sharedInstance();
  // Forgets the shared controller and the first-call decision (tests). The old controller's queued
  // work finds it gone.
  static void resetSharedInstanceForTesting();

  const std::string& appID() const { return appID_; }
  const std::optional<std::vector<std::string>>& safelistedEvents() const {
    return safelistedEvents_;
  }
  APMScheduler& scheduler() { return *scheduler_; }
  APMAlarm& alarm() { return *alarm_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  double initTimestamp() const { return initTimestamp_; }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  bool didInitializeComponents() const { return didInitializeComponents_.load(); }
  // Worker queue.
  bool isEnabled() const { return enabled_.load(); }

  // Deactivated: no; else the persisted state (1 yes, 2 no); else the collection flag.
  bool shouldEnableMeasurement() const;
  // Queues setEnabledOnWorkerQueue ("APMMeasurement:618").
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  // Initialises the components once (retried in full after a failure) and starts measurement.
  bool startMeasurementOnWorkerQueue();

  // The event road from the entry object: schedules logEventOnWorkerQueue ("APMMeasurement:2536").
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const APMObjectParameters& parameters, double timestamp, bool enabled,
                          bool ignoreEnabled, bool ignoreInterceptor,
                          APMLogEventInterceptor interceptor,
                          std::optional<APMParameters> addedScreenParameters);
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                       const std::string& name,
                                       const APMObjectParameters& parameters, double timestamp,
                                       bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                                       const APMLogEventInterceptor& interceptor,
                                       const std::optional<APMParameters>& addedScreenParameters);
  // Handles the event, then (when asked) tells the entry object's listeners of a copy.
  void logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event, bool notifyEventListeners);
  // The event handling on the worker queue: safelist, sessions, de-duplication, editing and the
  // write to the database.
  void handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);

  // User data for on-device conversion measurement; schedules the work on the worker queue.
  void setUserData(const platform::Value::Dictionary& userData);

  ~APMMeasurement();

 private:
  APMMeasurement(std::string appID, bool isAnalyticsCollectionEnabled,
                 bool isAnalyticsCollectionDeactivated,
                 std::optional<std::vector<std::string>> safelistedEvents,
                 std::shared_ptr<APMPersistedConfig> persistedConfig);
  static std::shared_ptr<APMMeasurement> initWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated,
      std::optional<std::vector<std::string>> safelistedEvents);
  void logStartLines() const;

  const std::string appID_;
  const bool isAnalyticsCollectionEnabled_;
  const bool isAnalyticsCollectionDeactivated_;
  const std::optional<std::vector<std::string>> safelistedEvents_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::unique_ptr<APMScheduler> scheduler_;
  std::unique_ptr<APMAlarm> alarm_;
  double initTimestamp_ = 0;
  bool wasEnabledDuringInitialization_ = false;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> didInitializeComponents_{false};
};

#endif  // MEASUREMENT_CORE_MEASUREMENT_H_
