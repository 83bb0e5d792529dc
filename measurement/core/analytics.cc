/*
 * Holds the process-wide analytics facade: a lazily made State (queues, flags, consent, listeners,
 * interceptor) behind a mutex, and static entry points that validate, stamp and route events to
 * the measurement controller. Public logging passes through an operation-queue gate whose
 * operations each hand their block to one serial queue. startWithAppID hands its initialising
 * block to that serial queue before it unsuspends the gate, so gated work reaches the queue after
 * initialisation. Events carry a timestamp and, unless they name a screen, the screen current at
 * call time. finishQueuedWork drains the gate and the worker in rounds for callers that must wait.
 */
#include "measurement/core/analytics.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/analytics_state.h"
#include "measurement/core/app_delegate_interceptor.h"
#include "measurement/core/measurement.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/decimal_number.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/foundation/service_file.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/dispatch/once.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/bundle_info.h"
#include "platform/host/host_app.h"
#include "platform/utilities/app_delegate_proxy.h"

namespace dispatch = platform::dispatch;

namespace {

// A process mutex guards the slot that holds the current State; callers lock the reference below.
ABSL_CONST_INIT platform::dispatch::ProcessMutex gAnalyticsStateMuHolder;
ABSL_CONST_INIT absl::Mutex& gAnalyticsStateMu = gAnalyticsStateMuHolder.get();
// The slot is a heap pointer that is never freed, so it stays valid during static destruction. It
// holds null until state() fills it, and again after resetForTesting.
std::shared_ptr<APMAnalytics::State>& analyticsState() {
  static auto* state = new std::shared_ptr<APMAnalytics::State>;
  return *state;
}

// The only origin allowed through when ZOZOvuzadudi exists, and the only one whose app ID is
// written to the identity at start.
constexpr char kOriginFacade[] = "fa";
constexpr char kScreenViewEventName[] = "screen_view";
constexpr int64_t kMaxPublicEventNameLength = 40;

// An event with any of these keys keeps its own screen and gets none added. A forwarded event has
// them moved out into the added screen.
const char* const kScreenParameterNames[] = {"_sn", "_sc", "_si"};

bool hasScreenParameter(const APMObjectParameters& parameters) {
  for (const char* name : kScreenParameterNames) {
    if (parameters.count(name) > 0) return true;
  }
  return false;
}

// A number in the options: its boolean reading, else the fallback.
bool boolOption(const platform::Value::Dictionary& entries, const char* key, bool fallback) {
  // Example: 0.0 reads false and 2 reads true. A string, or no entry at all, reads the fallback.
  auto it = entries.find(key);
  if (it == entries.end()) return fallback;
  if (auto b = it->second.asBool()) return *b;
  if (auto i = it->second.asInt()) return *i != 0;
  if (auto d = it->second.asDouble()) return *d != 0;
  return fallback;
}

std::optional<std::vector<std::string>> safelistFromOptions(
    const platform::Value::Dictionary& entries) {
  // Returns names only when the entry exists and passes APMSafelistedEventNamesFromArray. The copy
  // below dereferences each element as a string only after that check.
  auto it = entries.find(kAPMStartOptionSafelistedEvents);
  if (it == entries.end()) return std::nullopt;
  if (!APMSafelistedEventNamesFromArray(it->second)) return std::nullopt;
  std::vector<std::string> names;
  for (const platform::Value& name : *it->second.asArray()) names.push_back(*name.asString());
  return names;
}

// The optional tag manager's initialiser, registered beside its class name.
ABSL_CONST_INIT platform::dispatch::ProcessMutex gVedAdezuvuMuHolder;
ABSL_CONST_INIT absl::Mutex& gVedAdezuvuMu = gVedAdezuvuMuHolder.get();
// Uses the same never-freed static pattern as the state slot. It stays empty until
// APMSetVedAdezuvuInitializer stores one.
std::function<void()>& vedAdezuvuInitializer() {
  static auto* initializer = new std::function<void()>;
  return *initializer;
}

}  // namespace

// Replaces any earlier initializer; maybeEnableVedAdezuvu reads it under the same mutex.
void APMSetVedAdezuvuInitializer(std::function<void()> initializer) {
  absl::MutexLock lock(&gVedAdezuvuMu);
  vedAdezuvuInitializer() = std::move(initializer);
}

// Creates the State lazily under the slot mutex, so two first callers share one. Callers keep the
// returned pointer, so a reset does not pull the State from under running work; the next call
// after a reset makes a fresh one.
std::shared_ptr<APMAnalytics::State> APMAnalytics::state() {
  absl::MutexLock lock(&gAnalyticsStateMu);
  auto& state = analyticsState();
  if (state == nullptr) state = std::make_shared<State>();
  return state;
}

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  static auto* instance = new std::shared_ptr<APMAnalytics>(new APMAnalytics);
  return *instance;
}

void APMAnalytics::resetForTesting() {
  std::shared_ptr<State> old;
  {
    absl::MutexLock lock(&gAnalyticsStateMu);
    // The old State is moved out under the slot lock and torn down after that lock is released, so
    // state() callers are not held up by the teardown.
    old = std::move(analyticsState());
    analyticsState() = nullptr;
  }
  if (old != nullptr) {
    // Work held for a configuration that never came holds the state itself: let both go.
    old->operationQueue->cancelAllOperations();
    absl::MutexLock lock(&old->mu);
    for (const auto& token : old->configurationObservers) {
      platform::NotificationCenter::defaultCenter()->removeObserver(token);
    }
    old->configurationObservers.clear();
  }
}

// --- Queues ---

dispatch::QueuePtr APMAnalytics::queue() { return state()->serialQueue; }

void APMAnalytics::dispatchAsyncOnSerialQueue(dispatch::Work block) {
  state()->handOverToSerialQueue(std::move(block));
}

void APMAnalytics::queueOperationWithBlock(dispatch::Work block) {
  state()->handOverThroughGate(std::move(block));
}

// Waits for the gate to drain, then keeps it suspended for 500 ms, so gated work queued right
// after this call is held that long. If the gate is already suspended, it returns without waiting.
// The resume runs on the serial queue through a weak pointer, so a State replaced in the meantime
// is not resumed.
void APMAnalytics::queueOperationWithBlockThenWait(dispatch::Work block) {
  std::shared_ptr<State> s = state();
  s->handOverThroughGate(std::move(block));
  if (s->operationQueue->isSuspended()) return;
  s->operationQueue->waitUntilAllOperationsAreFinished();
  s->operationQueue->setSuspended(true);
  std::weak_ptr<State> weak = s;
  s->serialQueue->asyncAfter(std::chrono::milliseconds(500), [weak] {
    if (auto strong = weak.lock()) strong->operationQueue->setSuspended(false);
  });
}

void APMAnalytics::unsuspendOperationQueue() { state()->operationQueue->setSuspended(false); }

// Runs rounds of gate then worker until a round hands nothing new over or the timeout runs out.
// The report says whether that finished in time and what storage lost in the meantime.
APMAnalytics::FinishReport APMAnalytics::finishQueuedWork(absl::Duration timeout) {
  FinishReport report;
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  // With no controller there is no worker to wait for, so the default report is returned at once.
  if (controller == nullptr) return report;
  std::shared_ptr<State> s = state();
  // Waits through the dispatch layer, on the runtime's clock: in the app they block in real time;
  // on a manual runtime they run its queues (in their fixed order) instead of blocking.
  const std::shared_ptr<platform::Clock> clock = dispatch::runtimeClock();
  const platform::MonotonicTime start = clock->monotonicNow();
  const platform::Duration bound = absl::ToChronoNanoseconds(timeout);
  auto signalled = [&](dispatch::Semaphore& done) {
    // Each wait gets what is left of the single bound measured from start. Example: with a 2 s
    // timeout, if 1.5 s went on the gate, the worker wait gets 0.5 s.
    return done.waitFor(bound - (clock->monotonicNow() - start));
  };
  // Work that ran is not yet work that was stored: a write that could not begin (the database
  // busy) or commit during the rounds lost what it held.
  const APMLostItems lostBefore = APMDatabase::lostItems();
  // Read once the queued work ran, or at the bound.
  auto reportWith = [&](bool ranInTime) {
    report.ranInTime = ranInTime;
    report.lostInWrites = APMDatabase::lostItems() - lostBefore;
    report.lostToFailedStart = controller->lostToFailedStart();
    return report;
  };
  // Rounds until one meets nothing new. The worker's work hands more to the entry object (the
  // listeners of each event it wrote, the internal events it logs), and that work hands more to
  // the worker (what the listeners log), to any depth.
  while (true) {
    // The count of hand-overs before this round. If it is unchanged afterwards, the round's work
    // handed nothing further over.
    const uint64_t before = s->handedOver.load();
    // Operations start in order, one at a time, and each hands its block to the serial queue:
    // this one runs after every block handed over before it.
    dispatch::Semaphore passedGate;
    s->operationQueue->addOperation([queue = s->serialQueue, passedGate] {
      queue->async([passedGate]() mutable { passedGate.signal(); });
    });
    if (!signalled(passedGate)) return reportWith(false);
    // Those blocks queued their events for the worker before this (scheduled as they are, so
    // that it also waits behind what a start holds until it is over).
    dispatch::Semaphore written;
    controller->scheduler().scheduleOnWorkerQueueBlockID(
        "APMAnalytics:finishQueuedWork", [written, controller]() mutable {
          controller->commitBatchedWritesOnWorkerQueue();
          written.signal();
        });
    if (!signalled(written)) return reportWith(false);
    if (s->handedOver.load() == before) return reportWith(true);
    // A chain that never ends (a listener that logs for what it logged) ends at the bound.
    if (clock->monotonicNow() - start >= bound) return reportWith(false);
  }
}

APMLostItems APMAnalytics::lostDatabaseItems() { return APMDatabase::lostItems(); }

bool APMAnalytics::isCurrentQueueSerialQueue() {
  // Compared by label, so any queue carrying the same label counts as the serial queue.
  return dispatch::currentQueueLabel() == kSerialQueueLabel;
}

double APMAnalytics::loadTimestamp() {
  std::shared_ptr<State> s = state();
  // Uses its own lock rather than the main state mutex, for this single value.
  absl::MutexLock lock(&s->loadMu);
  return s->loadTimestamp;
}

void APMAnalytics::setLoadTimestamp(double seconds) {
  std::shared_ptr<State> s = state();
  absl::MutexLock lock(&s->loadMu);
  s->loadTimestamp = seconds;
}

// --- Start ---

void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const APMStartOptions& options) {
  // These checks run before startOnce, so a start refused here leaves the once unused and a later
  // call can still start.
  if (APMClassExists("ZOZIDatabase")) {
    APMLog(1, 25029,
           "Detected an older version of Duruzi Analytics for Zezuvizo framework. Data collection "
           "will be disabled. Please upgrade to the latest version of Duruzi Analytics for "
           "Zezuvizo");
    return;
  }
  if (APMClassExists("ZOZOvuzadudi")) {
    // When ZOZOvuzadudi exists, only facade-origin starts go on.
    if (origin != kOriginFacade) {
      APMLog(3, 25026, "Deferring to Zezuvizo for event data collection");
      return;
    }
  } else if (auto path = APMDuruziServiceFileUtil::duruziServiceInfoPlistPath();
             path && !path->empty()) {
    APMLog(0, 25027,
           "Deferring to Duruzi Analytics for Zezuvizo for event data collection. "
           "https://duruzi.invalid/docs/analytics/get-started");
    return;
  }
  // The log tag is checked only when options were given. An absent or empty tag logs an error but
  // does not stop the start.
  if (!options.empty()) {
    auto it = options.entries.find(kAPMStartOptionLogTag);
    const std::string* tag = it == options.entries.end() ? nullptr : it->second.asString();
    if (tag != nullptr && !tag->empty()) {
      APMMonitor::shared()->setLogTag(*tag);
    } else {
      APMLog(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }

  std::shared_ptr<State> s = state();
  // Everything inside runs once per State; later calls with other app IDs or options are ignored.
  s->startOnce.call([&] {
    {
      // As in setConsent: a call from another thread must not persist its choice between this
      // check's read of the stored layer and the reload, which would put the older layer back.
      absl::MutexLock lock(&s->consentMu);
      // Stored consent is loaded only when no consent source has been set yet.
      if (APMConsentSettingsUtil::consentSource() == kAPMConsentSourceNone) {
        loadPersistedConsentSettings();
      }
    }
    platform::NotificationCenter::defaultCenter()->postNotificationName(
        kZOZOvuzadudiWillStartNotification);

    // Deactivation is cleared first, then read from the options. Without options it stays false,
    // and collection defaults to enabled.
    s->deactivated.store(false);
    bool enabled = true;
    std::shared_ptr<VURConfiguration> configuration;
    std::optional<std::vector<std::string>> safelist;
    if (!options.empty()) {
      enabled = boolOption(options.entries, kAPMStartOptionCollectionEnabled, true);
      s->deactivated.store(
          boolOption(options.entries, kAPMStartOptionCollectionDeactivated, false));
      configuration = options.configuration;
      safelist = safelistFromOptions(options.entries);
      APMConsentSettingsUtil::Settings consent =
          APMConsentSettingsUtil::consentSettingsFromDictionary(options.entries);
      // Consent given at start is stored under its own key. consentSettings1PStart reads it back
      // and removeStartUpConsentSettings drops it.
      if (!consent.empty()) {
        s->suite->setObject(platform::Value(std::move(consent)), kConsentSettingsOnStartKey);
      }
    }
    const bool deactivated = s->deactivated.load();

    // Initialisation runs on the serial queue. It is handed over before the gate is unsuspended
    // below, so gated operations held until then reach that queue after it.
    s->handOverToSerialQueue([s, appID, origin, enabled, deactivated, safelist] {
      std::shared_ptr<APMIdentity> identity = APMIdentity::sharedInstance();
      // The app ID is written only for the facade origin, and only when it differs from the stored
      // one.
      if (origin == kOriginFacade && appID != identity->appIDFromZMP()) {
        identity->setAppIDFromZMP(appID);
      }
      APMIdentifiers::sharedInstance().setOrigin(origin);
      APMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
      if (VUZAzoZevararoZovozedi::isAppDelegateProxyEnabled()) {
        // The proxy is created on the main queue, and only when collection is not deactivated.
        if (!deactivated) dispatch::mainQueue()->async([] { createAppDelegateProxy(); });
      } else {
        APMLog(6, 25036, "App Delegate Proxy is disabled");
      }
      std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
      // The flag takes what the controller decided at initialisation, and false when no controller
      // was made.
      s->enabled.store(controller != nullptr && controller->wasEnabledDuringInitialization());
      maybeEnableVedAdezuvu();
    });

    if (configuration != nullptr) observeNotificationsForAnalyticsConfiguration(configuration);
    dispatch::mainQueue()->async([] { addPaymentQueueObserver(); });
    s->operationQueue->setSuspended(false);
  });
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(
    const std::shared_ptr<VURConfiguration>& configuration) {
  std::shared_ptr<State> s = state();
  auto center = platform::NotificationCenter::defaultCenter();
  absl::MutexLock lock(&s->mu);
  // Earlier observers are removed first, so only the latest configuration's notifications reach
  // handleSetEnabled. A null configuration just clears them.
  for (const auto& token : s->configurationObservers) center->removeObserver(token);
  s->configurationObservers.clear();
  if (configuration == nullptr) return;
  s->configurationObservers.push_back(center->addObserverForName(
      ZOZOvuzadudiConfigurationSetEnabledNotification, configuration.get(),
      [](const platform::Notification& notification) { handleSetEnabled(notification); }));
}

void APMAnalytics::handleSetEnabled(const platform::Notification& notification) {
  const platform::Value* value =
      notification.userInfo.find(ZOZOvuzadudiConfigurationSetEnabledNotification);
  std::optional<bool> enabled;
  // Accepts a bool or a number, where non-zero reads true. A missing or other-typed value logs an
  // error and changes nothing.
  if (value != nullptr) {
    if (auto b = value->asBool()) {
      enabled = *b;
    } else if (auto i = value->asInt()) {
      enabled = *i != 0;
    } else if (auto d = value->asDouble()) {
      enabled = *d != 0;
    }
  }
  if (!enabled) {
    APMLog(4, 25000, "Received setEnabled notification without NSNumber",
           value ? APMLogContext(value->description()) : APMLogContext());
    return;
  }
  // Changes that come from this notification are never persisted.
  setAnalyticsEnabled(*enabled, false);
}

// --- Collection ---

void APMAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  std::shared_ptr<State> s = state();
  s->handOverToSerialQueue([s, enabled, persistSetting] {
    if (persistSetting) {
      if (auto config = APMPersistedConfig::sharedInstance()) {
        config->setMeasurementEnabledState(enabled ? 1 : 2);
      }
    }
    // Deactivation wins over enabling; the stored state above stays.
    if (s->deactivated.load() && enabled) return;
    s->enabled.store(enabled);
    // Disabling always reaches this point. The controller is told only when it exists.
    if (auto controller = APMMeasurement::sharedInstance()) controller->setEnabled(enabled);
  });
}

bool APMAnalytics::isAnalyticsEnabled() { return state()->enabled.load(); }

bool APMAnalytics::isAnalyticsCollectionDeactivated() { return state()->deactivated.load(); }

// --- The event road ---

void APMAnalytics::logEventWithName(const std::string& name,
                                    const APMObjectParameters& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const APMObjectParameters& parameters) {
  int64_t failureCode = 0;
  // Invalid public names are dropped here. The name, the 40-character limit and a code chosen by
  // whether the failure was a reserved name go to APMMakeErrorEventParameters, and nothing is
  // queued.
  if (!APMDataTypeValidator::isValidPublicEventName(name, &failureCode)) {
    const APMObject value{platform::Value(name)};
    APMMakeErrorEventParameters(failureCode == kAPMValidationReserved ? 13 : 2, name,
                                kMaxPublicEventNameLength, &value);
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const APMObjectParameters& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const APMObjectParameters& parameters) {
  // The copy is what the queued block takes ownership of, apart from the caller's map.
  APMObjectParameters copied = parameters;
  std::shared_ptr<APMScreenViewReporter> reporter = APMScreenViewReporter::sharedInstance();
  // screen_view is never queued as an event. It goes to the screen reporter, stamped with the
  // runtime clock's current seconds.
  if (name == kScreenViewEventName) {
    reporter->trackScreenWithParameters(copied, dispatch::runtimeClock()->nowSeconds());
    return;
  }
  std::optional<APMParameters> added;
  // The screen is captured now, on the caller's thread, so an event queued behind a screen change
  // still carries the screen it was logged on. Events that name any screen key get no screen
  // added.
  if (!hasScreenParameter(copied)) added = reporter->screenParameters();

  std::shared_ptr<State> s = state();
  // One serial block takes the time and queues the event, so queued order is timestamp order.
  s->timestampQueue->sync([&] {
    const double timestamp = dispatch::runtimeClock()->nowSeconds();
    // Run once: the block hands its parameters and screen on rather than copying them.
    queueOperationWithBlock([origin, isPublicEvent, name, copied = std::move(copied), timestamp,
                             added = std::move(added)]() mutable {
      logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, std::move(copied), timestamp,
                                      false, false, std::move(added));
    });
  });
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              double timestamp,
                                              const APMObjectParameters& parameters) {
  // The caller supplies the timestamp and no timestamp queue is used, so queued order here need
  // not match timestamp order.
  APMObjectParameters copied = parameters;
  std::optional<APMParameters> added;
  if (!hasScreenParameter(copied)) {
    added = APMScreenViewReporter::sharedInstance()->screenParameters();
  }
  queueOperationWithBlock(
      [origin, name, copied = std::move(copied), timestamp, added = std::move(added)]() mutable {
        logEventOnSerialQueueWithOrigin(origin, false, name, std::move(copied), timestamp, false,
                                        false, std::move(added));
      });
}

// This overload adds no screen. It lets the caller skip the enabled check or the interceptor.
void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const APMObjectParameters& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  queueOperationWithBlock([origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                           ignoreInterceptor]() mutable {
    logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, std::move(parameters), timestamp,
                                    ignoreEnabled, ignoreInterceptor, std::nullopt);
  });
}

// Runs on the serial queue as the last step of each queued log block. The enabled flag passed to
// the controller is read when this runs, not when the event was logged.
void APMAnalytics::logEventOnSerialQueueWithOrigin(
    const std::string& origin, bool isPublicEvent, const std::string& name,
    APMObjectParameters parameters, double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
    std::optional<APMParameters> addedScreenParameters) {
  APMObjectParameters eventParameters = std::move(parameters);
  int64_t failureCode = 0;
  const bool hasAdded = addedScreenParameters.has_value() && !addedScreenParameters->empty();
  // Applies only when the caller bypasses the interceptor, the origin is a valid forwarded origin,
  // and no non-empty screen was added.
  if (ignoreInterceptor && !hasAdded &&
      APMDataTypeValidator::isValidForwardedEventOrigin(origin, &failureCode)) {
    // A forwarded event carries its screen in its parameters: it becomes the added screen.
    APMParameters screen;
    for (const char* key : kScreenParameterNames) {
      auto it = eventParameters.find(key);
      if (it == eventParameters.end()) continue;
      // Keys are erased even when their value cannot be converted. If no value converts, no screen
      // is added.
      if (auto value = APMValue::valueFromObject(it->second)) screen.emplace(key, *value);
      eventParameters.erase(it);
    }
    if (!screen.empty()) addedScreenParameters = std::move(screen);
  }
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  // Events queued before a controller exists are dropped.
  if (controller == nullptr) return;
  std::shared_ptr<State> s = state();
  APMLogEventInterceptor interceptor;
  {
    absl::MutexLock lock(&s->mu);
    // The interceptor is copied under the mutex, so setLogEventInterceptor may replace it while
    // this event is handed on.
    interceptor = s->interceptor;
  }
  // Every block that logs here does so as its last step: handing the event to the worker ends it,
  // so the worker's turn may wait the moment it takes this thread to return.
  dispatch::ItemEndHandOff end;
  controller->logEventWithOrigin(origin, isPublicEvent, name, std::move(eventParameters), timestamp,
                                 s->enabled.load(), ignoreEnabled, ignoreInterceptor,
                                 std::move(interceptor), std::move(addedScreenParameters));
}

void APMAnalytics::setUserData(const platform::Value::Dictionary& userData) {
  std::shared_ptr<State> s = state();
  // The enabled flag is checked when the block runs, not at call time. The call also holds later
  // gated work back for the pause described in queueOperationWithBlockThenWait.
  queueOperationWithBlockThenWait([s, userData] {
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    if (!s->enabled.load()) {
      APMLog(4, 25044, "Analytics is disabled. User data not set.");
      return;
    }
    if (controller != nullptr) controller->setUserData(userData);
  });
}

std::optional<platform::Value> APMAnalytics::deferredAnalyticsCollection() {
  // A null stored value reads as absent.
  platform::Value value = state()->suite->objectForKey("deferred_analytics_collection");
  if (value.isNull()) return std::nullopt;
  return value;
}

void APMAnalytics::setDeferredAnalyticsCollection(std::optional<platform::Value> value) {
  // An empty optional stores a null Value.
  state()->suite->setObject(value.value_or(platform::Value()), "deferred_analytics_collection");
}

platform::Value::Dictionary APMAnalytics::consentSettings3P() {
  std::shared_ptr<State> s = state();
  absl::MutexLock lock(&s->mu);
  return s->consentSettings3P;
}

platform::Value::Dictionary APMAnalytics::consentSettingsTCF() {
  std::shared_ptr<State> s = state();
  absl::MutexLock lock(&s->mu);
  return s->consentSettingsTCF;
}

void APMAnalytics::setConsentSettings3P(platform::Value::Dictionary settings) {
  std::shared_ptr<State> s = state();
  absl::MutexLock lock(&s->mu);
  s->consentSettings3P = std::move(settings);
}

void APMAnalytics::setConsentSettingsTCF(platform::Value::Dictionary settings) {
  std::shared_ptr<State> s = state();
  absl::MutexLock lock(&s->mu);
  s->consentSettingsTCF = std::move(settings);
}

platform::Value::Dictionary APMAnalytics::consentSettings1PStart() {
  const platform::Value stored = state()->suite->objectForKey(kConsentSettingsOnStartKey);
  const platform::Value::Dictionary* settings = stored.asDictionary();
  // Anything other than a dictionary, including nothing stored, reads as empty.
  return settings ? *settings : platform::Value::Dictionary{};
}

void APMAnalytics::removeStartUpConsentSettings() {
  state()->suite->removeObjectForKey(kConsentSettingsOnStartKey);
}

// --- Optional components ---

void APMAnalytics::maybeEnableVedAdezuvu() {
  // Nothing happens unless the VEDAdezuvu class exists. Start calls this from its serial block.
  if (!APMClassExists("VEDAdezuvu")) return;
  std::function<void()> initializer;
  {
    absl::MutexLock lock(&gVedAdezuvuMu);
    // The initializer is copied out and run after the lock is released, so it may itself call
    // APMSetVedAdezuvuInitializer without deadlocking on the non-reentrant mutex.
    initializer = vedAdezuvuInitializer();
  }
  if (!initializer) {
    APMLog(2, 25016, "VEDAdezuvu class doesn't define initializeSharedInstance");
    return;
  }
  initializer();
}

void APMAnalytics::createAppDelegateProxy() {
  // Runs once per State, so the original delegate is proxied and the interceptor registered only a
  // single time.
  state()->appDelegateProxyOnce.call([] {
    VUZAzoZevararoZovozedi::proxyOriginalDelegate();
    VUZAzoZevararoZovozedi::registerAppDelegateInterceptor(
        APMAppDelegateInterceptor::sharedInstance());
  });
}

// --- Interceptor and listeners ---

void APMAnalytics::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  std::shared_ptr<State> s = state();
  // Through the gate: events queued before the call are not given to the new interceptor.
  auto store = [s, interceptor = std::move(interceptor)] {
    absl::MutexLock lock(&s->mu);
    s->interceptor = interceptor;
  };
  // On the serial queue, the interceptor is stored directly instead of queueing another block.
  if (isCurrentQueueSerialQueue()) {
    store();
  } else {
    queueOperationWithBlock(std::move(store));
  }
}

std::optional<APMLogEventListenerToken> APMAnalytics::addLogEventListener(
    APMLogEventListener listener) {
  if (!listener) {
    APMLog(2, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  std::shared_ptr<State> s = state();
  // The token is taken from the counter now and returned before the store runs.
  const APMLogEventListenerToken token = s->nextListenerToken.fetch_add(1);
  auto store = [s, token, listener = std::move(listener)] {
    // The table is created on the first add, so a null table means no listener was ever added to
    // this State.
    if (!s->listeners) s->listeners.emplace();
    (*s->listeners)[token] = listener;
  };
  if (isCurrentQueueSerialQueue()) {
    store();
  } else {
    queueOperationWithBlock(std::move(store));
  }
  return token;
}

void APMAnalytics::removeLogEventListener(std::optional<APMLogEventListenerToken> token) {
  if (!token) {
    APMLog(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  std::shared_ptr<State> s = state();
  // Removal always goes through the gate, so it lands after a store queued earlier the same way.
  queueOperationWithBlock([s, token = *token] {
    if (!s->listeners) {
      APMLog(2, 25014, "Attempted removal of nil log event listener.");
      return;
    }
    if (s->listeners->erase(token) == 0) {
      APMLog(2, 25015, "Attempted removal of log event listener with invalid token.");
    }
  });
}

// Only the counter is read, and nothing here lowers it. After every listener is removed this still
// answers true, and the serial-queue step finds the table empty.
bool APMAnalytics::mayHaveEventListeners() { return state()->nextListenerToken.load() > 1; }

void APMAnalytics::notifyEventListeners(const std::shared_ptr<APMEvent>& event) {
  if (!mayHaveEventListeners()) return;
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>& event) {
  std::shared_ptr<State> s = state();
  if (!s->listeners || event == nullptr) return;
  // A listener may add or remove listeners; it changes the table for the next event.
  const auto listeners = *s->listeners;
  for (const auto& [token, listener] : listeners) listener(event);
}

void APMAnalytics::instanceLogInternalEventWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const APMObjectParameters& parameters) const {
  APMObjectParameters adjusted = parameters;
  // Only am-origin events have their _aeid rewritten. A decimal string becomes an integer value,
  // for example "123" becomes 123; any other string logs an error and is sent unchanged.
  if (origin == "am") {
    auto it = adjusted.find("_aeid");
    const std::string* text = nullptr;
    if (it != adjusted.end()) {
      if (const auto* value = std::get_if<APMValue>(&it->second)) {
        text = value->stringValue();
      } else {
        text = std::get<platform::Value>(it->second).asString();
      }
    }
    if (text != nullptr) {
      if (APMIsDecimalNumberString(*text)) {
        // Its integer value as the platform reads one: the leading integer digits, saturated.
        const long long number = std::strtoll(text->c_str(), nullptr, 10);
        it->second = APMValue(static_cast<int64_t>(number));
      } else {
        APMLog(2, 25024, "AdEvent ID string is not a number");
      }
    }
  }
  APMAnalytics::logInternalEventWithOrigin(origin, name, adjusted);
}

// --- Environment ---

bool APMIsAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

bool APMIsActivePrewarm() {
  // Examples: "1", " +0012" and "yes" read true; "0", "-0" and "no" read false; an unset variable
  // reads false.
  const char* value = std::getenv("ActivePrewarm");
  if (value == nullptr) return false;
  // The platform's boolean reading of text: after blanks, a sign and leading zeros, the first
  // character is Y, y, T, t or a digit 1-9.
  const char* p = value;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  const char c = *p;
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool APMAppHasSceneManifest() {
  // True when the main bundle has any value under that key.
  return platform::BundleInfo::main().object("UIApplicationSceneManifest") != nullptr;
}
