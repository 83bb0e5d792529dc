// The controller: its making, its start on the worker queue and its enabled state.
//
// Invariants of the start:
// - The database opens, and the stored configuration is read, parsed a part a turn and put in
//   force, each in a worker turn of its own ("APMMeasurement:startOpen", ":startRead",
//   ":startParse", ":start"); the enabling turn ("APMMeasurement:618") keeps only the identity,
//   consent and app ID steps (StartupTest.TheEnablingTurnLeavesTheDatabaseToATurnOfItsOwn).
//   Judged at 50 ms a turn by bench/turn_check.h in the next-start rows (BM_ArrivalInState/.../
//   next_start) and config_reply_bench's next start.
// - From the first of those turns to the last, the scheduler holds the worker's other work
//   (APMScheduler::holdOtherWork): every block queued before or meanwhile runs after the start,
//   in its order, so no event, fetch or upload meets a configuration half read or the defaults in
//   place of the stored one
//   (StartupTest.EventsLoggedWhileTheStoredConfigurationIsReadWaitForTheStart,
//   SchedulerTest.HeldWorkRunsAfterTheHoldInTheOrderItCame).
// - A start turn that ends without going on (the last, a failure, an exception) ends the hold
//   (StartupTest.AStartStoppedInItsLastTurnLetsTheWorkItHeldRun).
// - The events the hold kept share one commit: they run a turn each after it, and the batch's
//   commit the first of them queues is kept behind the rest (APMScheduler::keepBehindReleasedWork;
//   on the queue itself it came before the next kept event, and each committed alone: twelve
//   commits for twelve events, StartupTest.EventsKeptByTheStartShareOneCommit).
#include "measurement/core/measurement.h"

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/stored_deep_link.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/data/search_ad_reporter.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/asl_logger.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/diversion_key.h"
#include "measurement/foundation/event_editing.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/experiment_manager.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/notification_center.h"
#include "platform/host/host_app.h"
#include "platform/utilities/logging.h"

namespace {

struct SharedController {
  absl::Mutex mu;
  bool initialized ABSL_GUARDED_BY(mu) = false;
  std::shared_ptr<APMMeasurement> controller ABSL_GUARDED_BY(mu);
  std::shared_ptr<APMEManager> experimentManager ABSL_GUARDED_BY(mu);
  APMMeasurement::StepObserver stepObserver ABSL_GUARDED_BY(mu);
  APMMeasurement::EventObserver eventObserver ABSL_GUARDED_BY(mu);
  // Whether a test listens: the shipped program never sets an observer, and then a step or a
  // handled event costs one atomic read instead of the process-wide mutex.
  std::atomic<bool> hasStepObserver{false};
  std::atomic<bool> hasEventObserver{false};
};

SharedController& sharedController() {
  static auto* shared = new SharedController;
  return *shared;
}

// Parameters as the caller gave them, as one dictionary (for log lines).
platform::Value asValue(const APMObjectParameters& parameters) {
  platform::Value::Dictionary dictionary;
  for (const auto& [key, object] : parameters) {
    if (const auto* value = std::get_if<APMValue>(&object)) {
      dictionary[key] = value->toValue();
    } else {
      dictionary[key] = std::get<platform::Value>(object);
    }
  }
  return platform::Value(std::move(dictionary));
}

constexpr char kDocumentationLink[] = "https://duruzi.invalid/docs/analytics/debugview";

}  // namespace

void APMMeasurement::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated,
    std::optional<std::vector<std::string>> safelistedEvents) {
  SharedController& shared = sharedController();
  absl::MutexLock lock(&shared.mu);
  if (shared.initialized) return;
  shared.initialized = true;
  if (appID.empty()) return;
  APMMonitor::shared();
  std::shared_ptr<APMEManager> manager = shared.experimentManager;
  if (manager == nullptr) manager = APMEManager::sharedInstance();
  shared.controller =
      initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                    std::move(safelistedEvents), std::move(manager));
}

bool APMMeasurement::hasSharedInstance() {
  SharedController& shared = sharedController();
  absl::MutexLock lock(&shared.mu);
  return shared.initialized && shared.controller != nullptr;
}

std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  SharedController& shared = sharedController();
  absl::MutexLock lock(&shared.mu);
  if (!shared.initialized && APMClassExists("ZOZOvuzadudi")) {
    DOZOSLogWarning("com.duruzi.measurement", "[DuruziAnalytics]", false, APMMessageCodeText(23147),
                    "Duruzi Analytics for Zezuvizo has not been created. Please, configure "
                    "Zezuvizo by calling [VURApp configure]");
  }
  return shared.controller;
}

void APMMeasurement::resetSharedInstanceForTesting() {
  std::shared_ptr<APMMeasurement> old;
  {
    SharedController& shared = sharedController();
    absl::MutexLock lock(&shared.mu);
    shared.initialized = false;
    old = std::move(shared.controller);
  }
  APMConditionalUserPropertyController::sharedInstance()->setHost(std::nullopt);
  APMConditionalUserPropertyController::sharedInstance()->setFailedStart(std::nullopt);
  APMMeasurementState::shared().reset();
  APMConfigLimits::setCurrent(nullptr);
  APMDiversionKey::setShared(nullptr);
}

void APMMeasurement::setExperimentManagerForTesting(std::shared_ptr<APMEManager> manager) {
  SharedController& shared = sharedController();
  absl::MutexLock lock(&shared.mu);
  shared.experimentManager = std::move(manager);
}

void APMMeasurement::setInitializationStepObserverForTesting(StepObserver observer) {
  SharedController& shared = sharedController();
  absl::MutexLock lock(&shared.mu);
  shared.stepObserver = std::move(observer);
  shared.hasStepObserver.store(static_cast<bool>(shared.stepObserver), std::memory_order_release);
}

void APMMeasurement::setEventHandlingObserverForTesting(EventObserver observer) {
  SharedController& shared = sharedController();
  absl::MutexLock lock(&shared.mu);
  shared.eventObserver = std::move(observer);
  shared.hasEventObserver.store(static_cast<bool>(shared.eventObserver), std::memory_order_release);
}

void APMMeasurement::noteStep(std::string_view step) const {
  SharedController& shared = sharedController();
  if (!shared.hasStepObserver.load(std::memory_order_acquire)) return;
  StepObserver observer;
  {
    absl::MutexLock lock(&shared.mu);
    observer = shared.stepObserver;
  }
  if (observer) observer(step);
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  std::shared_ptr<APMMeasurement> controller;
  {
    SharedController& shared = sharedController();
    absl::MutexLock lock(&shared.mu);
    controller = shared.controller;
  }
  if (controller != nullptr) {
    // Called on the app's threads while the worker queue may be assigning it during start-up.
    absl::MutexLock lock(&controller->remoteConfigMu_);
    if (controller->remoteConfig_ != nullptr) return controller->remoteConfig_;
  }
  return APMRemoteConfig::defaultInstance();
}

std::shared_ptr<APMMeasurement> APMMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, std::optional<std::vector<std::string>> safelistedEvents,
    std::shared_ptr<APMEManager> experimentManager) {
  if (appID.empty()) {
    APMLog(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  // Every bundle is recorded for the app's bundle identifier, and the database keeps no bundle
  // without one: without it, events would be stored and never sent. Refuse here, once and clearly,
  // rather than fail every bundling pass on the same rows.
  if (platform::BundleInfo::main().identifier().empty()) {
    APMLog(1, 23316,
           "Cannot start Measurement. The app's bundle identifier is empty: set "
           "CFBundleIdentifier in the app's Info.plist.");
    return nullptr;
  }
  auto controller = std::shared_ptr<APMMeasurement>(
      new APMMeasurement(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                         std::move(safelistedEvents), APMPersistedConfig::sharedInstance(),
                         std::move(experimentManager)));
  controller->logStartLines();
  // A conditional user property set or cleared after a failed start is lost as a plain one is.
  std::weak_ptr<APMMeasurement> weak = controller;
  APMConditionalUserPropertyController::sharedInstance()->setFailedStart(
      APMConditionalUserPropertyFailedStart{
          controller->scheduler_,
          [weak] {
            auto self = weak.lock();
            return self != nullptr && self->didStartFail();
          },
          [weak](const std::string& name, bool clear) {
            auto self = weak.lock();
            if (self == nullptr) return;
            self->conditionalUserPropertiesLostToFailedStart_.fetch_add(1);
            if (clear) {
              APMLog(1, 11019, "Cannot delete conditional user property. Name, origin, error", name,
                     "", "Analytics could not start");
            } else {
              APMLog(1, 11014,
                     "Cannot insert user property from conditional user property. Name, origin, "
                     "error",
                     name, "", "Analytics could not start");
            }
          }});
  if (controller->network_ != nullptr) {
    controller->network_->setLoggerDelegate(std::weak_ptr<VUZAvavoduLoggerDelegate>(controller));
  }
  // The first enabled state is queued only now that the controller is held by a shared pointer.
  controller->setEnabled(controller->wasEnabledDuringInitialization_);
  return controller;
}

APMMeasurement::APMMeasurement(std::string appID, bool isAnalyticsCollectionEnabled,
                               bool isAnalyticsCollectionDeactivated,
                               std::optional<std::vector<std::string>> safelistedEvents,
                               std::shared_ptr<APMPersistedConfig> persistedConfig,
                               std::shared_ptr<APMEManager> experimentManager)
    : appID_(std::move(appID)),
      isAnalyticsCollectionEnabled_(isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(isAnalyticsCollectionDeactivated),
      safelistedEvents_(std::move(safelistedEvents)),
      persistedConfig_(std::move(persistedConfig)),
      scheduler_(std::make_shared<APMScheduler>(kWorkerQueueLabel)),
      alarm_(std::make_unique<APMAlarm>(scheduler_->workerQueue(), kAlarmName)),
      experimentManager_(std::move(experimentManager)) {
  // The network object, with reachability judged for the analytics-services host. Its logger
  // delegate is set once the controller is held by a shared pointer (initWithAppID).
  network_ = VUZAvavodu::initWithReachabilityHost(
      APMServiceEndpoints::hostOf(APMServiceEndpoints::current().analyticsServicesBaseURL));
  if (network_ == nullptr) {
    APMLog(1, 23010, "Failed to initialize network component");
  } else {
    network_->setIsDebugModeEnabled(APMMonitor::shared()->isDebugModeEnabled());
  }
  // The load time of this launch, or of an earlier launch whose first open was not handled.
  std::optional<platform::Value> stored =
      persistedConfig_ ? persistedConfig_->loadTimestampValue() : std::nullopt;
  std::optional<double> storedSeconds;
  if (stored) {
    if (auto d = stored->asDouble()) {
      storedSeconds = *d;
    } else if (auto i = stored->asInt()) {
      storedSeconds = static_cast<double>(*i);
    }
  }
  if (storedSeconds) {
    initTimestamp_ = *storedSeconds;
  } else {
    initTimestamp_ = APMAnalytics::loadTimestamp();
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(platform::Value(initTimestamp_));
  }
  // The diversion key of experiments lives in the persisted configuration.
  if (std::shared_ptr<APMPersistedConfig> config = persistedConfig_) {
    APMDiversionKey::setShared(std::make_shared<APMDiversionKey>(APMDiversionKey::Storage{
        [config] { return config->diversionKey(); },
        [config](const std::string& key) { config->setDiversionKey(key); }}));
  }
  APMMeasurementState::shared().setHasSharedInstance(true);
  const bool enabled = shouldEnableMeasurement();
  enabled_.store(enabled);
  wasEnabledDuringInitialization_ = enabled;
}

APMMeasurement::~APMMeasurement() {
  auto center = platform::NotificationCenter::defaultCenter();
  absl::MutexLock lock(&observersMu_);
  for (const auto& token : observers_) center->removeObserver(token);
}

void APMMeasurement::logStartLines() const {
  const bool facade = APMClassExists("ZOZOvuzadudi");
  const std::string version = facade ? VURZezuvizoVersion() : std::string(kAPMLibraryVersionString);
  APMLog(6, 23007, absl::StrCat("Analytics v.", version, " started"));
  if (facade) APMLog(8, 23222, absl::StrCat("Build ", APMRudAvidereruziLibraryVersion()));
  const std::string prefix = facade ? "ZOZOvuzadudi" : "APMAnalytics";
  const std::string debugOn = absl::StrCat("-", prefix, "DebugEnabled");
  const std::string debugOff = absl::StrCat("-no", prefix, "DebugEnabled");
  const std::string verboseOn = absl::StrCat("-", prefix, "VerboseLoggingEnabled");
  const std::string verboseOff = absl::StrCat("-", prefix, "VerboseLoggingDisabled");
  std::shared_ptr<APMMonitor> monitor = APMMonitor::shared();
  const std::string link = absl::StrCat(" (see ", kDocumentationLink, ")");
  if (monitor->isDebugModeEnabled()) {
    APMLog(6, 23008,
           absl::StrCat("To disable debug logging set the following application argument: ",
                        debugOff, link));
  } else {
    APMLog(6, 23008,
           absl::StrCat("To enable debug logging set the following application argument: ", debugOn,
                        link));
  }
  APMLog(7, 23009, "Debug logging enabled");
  if (monitor->isVerboseLoggingEnabled()) {
    APMLog(7, 23207,
           absl::StrCat("To disable verbose logging set the following application argument: ",
                        verboseOff, link));
  } else {
    APMLog(7, 23207,
           absl::StrCat("To enable verbose logging set the following application argument: ",
                        verboseOn, link));
  }
}

bool APMMeasurement::shouldEnableMeasurement() const {
  if (isAnalyticsCollectionDeactivated_) return false;
  const int64_t state = persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0;
  if (state == 1) return true;
  if (state == 2) return false;
  return isAnalyticsCollectionEnabled_;
}

void APMMeasurement::setEnabled(bool enabled) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:618", [weak, enabled] {
    if (auto self = weak.lock()) self->setEnabledOnWorkerQueue(enabled);
  });
}

void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  if (isAnalyticsCollectionDeactivated_ && enabled) {
    APMLog(6, 23206, "Analytics collection deactivated");
    return;
  }
  if (!isAnalyticsCollectionDeactivated_ && !APMAnalytics::deferredAnalyticsCollection()) {
    APMAnalytics::setDeferredAnalyticsCollection(platform::Value(int64_t{enabled ? 0 : 1}));
  }
  enabled_.store(enabled);
  APMMeasurementState::shared().setEnabled(enabled);
  if (enabled) {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    startMeasurementOnWorkerQueue([weak](bool started) {
      if (auto self = weak.lock()) self->finishEnablingOnWorkerQueue(started);
    });
    return;
  }
  APMExpireStoredDeepLink(remoteConfig_ ? *remoteConfig_ : *remoteConfig());
  alarm_->cancel();
  if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
  if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(false);
  APMLog(6, 23013, "Analytics collection disabled");
}

void APMMeasurement::finishEnablingOnWorkerQueue(bool started) {
  if (!started) {
    startFailed_.store(true);
    APMLog(0, 23011, "Failed to start Analytics. Analytics is disabled");
    setEnabled(false);
    return;
  }
  startFailed_.store(false);
  if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
  if (searchAdReporter_ && !searchAdReporter_->isSearchAdReporterEnabled()) {
    // Switched off earlier, it dropped its alarm's run: arm it again (start-up arms it itself).
    searchAdReporter_->setSearchAdReporterEnabled(true);
    searchAdReporter_->start();
  }
  APMLog(6, 23012, "Analytics collection enabled");
  if (APMIsAutomaticScreenReportingEnabled() && APMClassExists("ZOZOvuzadudi")) {
    APMLog(6, 23220,
           "Analytics screen reporting is enabled. Call Analytics.logEvent("
           "AnalyticsEventScreenView, parameters: [...]) to log a screen view event. To disable "
           "automatic screen reporting, set the flag ZezuvizoAutomaticScreenReportingEnabled to "
           "NO (boolean) in the Info.plist");
  }
}

struct APMMeasurement::StartingConfig {
  bool opened = false;
  std::shared_ptr<APMRemoteConfig> config;
  bool read = false;
  std::optional<APMPBMeasurementConfig> stored;
  std::shared_ptr<APMRemoteConfig> parsed;
  std::optional<APMRemoteConfig::ParsePart> parsing;
  std::function<void(bool)> started;
};

void APMMeasurement::startMeasurementOnWorkerQueue(std::function<void(bool)> started) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  if (didInitializeComponents_.load()) {
    finishStartOnWorkerQueue();
    return started(true);
  }
  bool ready = false;
  {
    absl::MutexLock lock(&initializeComponentsLock_);
    ready = initializeComponentsUpToDatabase();
  }
  if (!ready) return started(false);
  // The database is opened (its whole file checked, which grows with what it holds), and the
  // stored configuration read and parsed, in turns of their own. Until it is in force and the
  // start is over, whatever else comes to the worker (events logged, a fetch, an upload, a change
  // of the enabled state) waits, in its order: none is handled against a configuration half
  // read, or against the defaults in place of the stored one.
  scheduler_->holdOtherWork();
  auto starting = std::make_shared<StartingConfig>();
  starting->started = std::move(started);
  continueStartLater(std::move(starting));
}

void APMMeasurement::continueStartLater(std::shared_ptr<StartingConfig> starting) {
  const std::string_view blockID = !starting->opened   ? "APMMeasurement:startOpen"
                                   : !starting->read   ? "APMMeasurement:startRead"
                                   : starting->parsing ? "APMMeasurement:startParse"
                                                       : "APMMeasurement:start";
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleHeldWorkBlockID(blockID, [weak, starting = std::move(starting)]() mutable {
    if (auto self = weak.lock()) self->continueStart(std::move(starting));
  });
}

void APMMeasurement::continueStart(std::shared_ptr<StartingConfig> starting) {
  // A turn that ends without going on (the last, or one stopped by an exception) ends the hold:
  // the worker's other work never waits on a start that will not end.
  struct EndsTheHold {
    APMScheduler& scheduler;
    bool goesOn = false;
    ~EndsTheHold() {
      if (!goesOn) scheduler.endHold();
    }
  } turn{*scheduler_};
  if (!starting->opened) {
    starting->opened = true;
    {
      absl::MutexLock lock(&initializeComponentsLock_);
      starting->config = initializeDatabaseAndConfiguration();
    }
    if (starting->config == nullptr) {
      std::function<void(bool)> started = std::move(starting->started);
      starting.reset();
      return started(false);
    }
    continueStartLater(std::move(starting));
    turn.goesOn = true;
    return;
  }
  if (!starting->read) {
    starting->read = true;
    starting->stored = starting->config->measurementConfigFromDatabase();
    if (starting->stored) {
      starting->parsed = APMRemoteConfig::readerOf(appID_);
      starting->parsing = APMRemoteConfig::ParsePart::kSettings;
    }
    continueStartLater(std::move(starting));
    turn.goesOn = true;
    return;
  }
  if (starting->parsing) {
    starting->parsing = starting->parsed->parsePart(*starting->stored, *starting->parsing);
    continueStartLater(std::move(starting));
    turn.goesOn = true;
    return;
  }
  if (starting->stored) {
    starting->config->putStoredInForce(*std::move(starting->stored), starting->parsed);
    // What was in force before (the defaults) and a program that failed to load go after the
    // start, each program's end in a turn of its own.
    std::vector<std::shared_ptr<APMPEventEditing>> programs = starting->parsed->dropParsed();
    for (std::shared_ptr<APMPEventEditing>& program : programs) {
      scheduler_->scheduleOnWorkerQueueBlockID(
          "APMMeasurement:startReleaseProgram",
          [program = std::move(program)]() mutable { program.reset(); });
    }
  }
  {
    absl::MutexLock lock(&initializeComponentsLock_);
    initializeComponentsFromConfiguration(std::move(starting->config));
    didInitializeComponents_.store(true);
  }
  finishStartOnWorkerQueue();
  std::function<void(bool)> started = std::move(starting->started);
  starting.reset();
  started(true);
}

void APMMeasurement::finishStartOnWorkerQueue() {
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (APMAnalytics::needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    APMAnalytics::removeNeedFirstOpenAfterReset();
  }
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableVAVAvavavudavo()) {
    APMLog(1, 23210, "VAVAvavavudavo has been disabled");
  }
}

void APMMeasurement::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                        const std::string& name, APMObjectParameters parameters,
                                        double timestamp, bool enabled, bool ignoreEnabled,
                                        bool ignoreInterceptor, APMLogEventInterceptor interceptor,
                                        std::optional<APMParameters> addedScreenParameters) {
  // The block holds the controller strongly: a logged event is not dropped while it is queued.
  std::shared_ptr<APMMeasurement> self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:2536",
      [self, origin, isPublicEvent, name, parameters = std::move(parameters), timestamp, enabled,
       ignoreEnabled, ignoreInterceptor, interceptor = std::move(interceptor),
       added = std::move(addedScreenParameters)] {
        self->logEventOnWorkerQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                              enabled, ignoreEnabled, ignoreInterceptor,
                                              interceptor, added);
      });
}

void APMMeasurement::logEventOnWorkerQueueWithOrigin(
    const std::string& origin, bool isPublicEvent, const std::string& name,
    const APMObjectParameters& parameters, double timestamp, bool enabled, bool ignoreEnabled,
    bool ignoreInterceptor, const APMLogEventInterceptor& interceptor,
    const std::optional<APMParameters>& addedScreenParameters) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("logEventOnWorkerQueueWithOrigin");
  // Error events and events that bypass the interceptor (forwarded ones) carry no defaults; with
  // no stored defaults the parameters stand as they are, uncopied.
  std::optional<APMObjectParameters> merged;
  if (!ignoreInterceptor && name != "_err") merged = mergedWithDefaultEventParameters(parameters);
  const APMObjectParameters& withDefaults = merged ? *merged : parameters;
  std::shared_ptr<APMEvent> event =
      APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, withDefaults);
  if (event == nullptr) {
    APMLog(1, 23219, "Attempted to log nil event. Origin, name, parameters", origin,
           APMEventNameForDisplay(name), APMDescriptionOfObject(APMObject(asValue(withDefaults))));
    return;
  }
  const bool hasScreen = addedScreenParameters.has_value() && !addedScreenParameters->empty();
  if (hasScreen) {
    APMObjectParameters screen;
    for (const auto& [key, value] : *addedScreenParameters) screen.emplace(key, value);
    event->addScreenParameters(screen);
  }
  if (!enabled && !ignoreEnabled) {
    logEventOnWorkerQueue(event, false);
    return;
  }
  if (origin == "am" || name == "_xa" || name == "_xu") {
    logEventOnWorkerQueue(event, false);
    return;
  }
  if (interceptor && isPublicEvent && !ignoreInterceptor) {
    APMObjectParameters merged = withDefaults;
    if (hasScreen) {
      for (const auto& [key, value] : *addedScreenParameters) merged[key] = value;
    }
    interceptor(origin, name, merged, timestamp);
    return;
  }
  logEventOnWorkerQueue(event, true);
}

void APMMeasurement::logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                           bool notifyEventListeners) {
  // With no listener there is nothing to copy the event for.
  if (!notifyEventListeners || !APMAnalytics::mayHaveEventListeners()) {
    handleEventOnWorkerQueue(event);
    return;
  }
  std::shared_ptr<APMEvent> copy = event->copy();
  handleEventOnWorkerQueue(event);
  if (copy != nullptr) APMAnalytics::notifyEventListeners(copy);
}

void APMMeasurement::notifyEventHandlingObserver(const APMEvent& event) {
  SharedController& shared = sharedController();
  if (!shared.hasEventObserver.load(std::memory_order_acquire)) return;
  EventObserver observer;
  {
    absl::MutexLock lock(&shared.mu);
    observer = shared.eventObserver;
  }
  if (observer) observer(event);
}

void APMMeasurement::setUserData(const platform::Value::Dictionary& userData) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3930", [weak, userData] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->initiateODM1ProtocolWithUserData(userData);
  });
}
