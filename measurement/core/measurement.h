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
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/analytics.h"
#include "measurement/core/raw_event_metadata.h"
#include "measurement/data/audience_filters.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/url.h"
#include "platform/foundation/user_activity.h"
#include "platform/foundation/value.h"
#include "platform/utilities/network.h"

class APMPersistedConfig;  // measurement/storage/persisted_config.h
class APMDatabase;         // measurement/storage/measurement_database.h
class APMRemoteConfig;     // measurement/storage/remote_config.h
class APMEManager;         // measurement/storage/experiment_manager.h
class APMIdentity;         // measurement/data/identity.h
class APMTCFClient;        // measurement/data/tcf_client.h
class APMSessionReporter;  // measurement/data/session_reporter.h
class APMPendingReset;     // measurement/data/session_reporter.h
class APMDailyCounts;      // measurement/storage/daily_counts.h
class APMRawEventData;     // measurement/storage/raw_event_data.h
namespace platform::storekit {
class SKPaymentTransaction;  // platform/storekit/payment_queue.h
}  // namespace platform::storekit
class APMAudience;  // measurement/data/audience.h
class APMAudienceEvaluationPass;
class APMDailyCounts;  // measurement/storage/daily_counts.h

class APMPSMContext;    // measurement/core/psm_context.h
class APMGroupContext;  // measurement/core/psm_context.h
// platform/host/membership_interop.h and conversion_interop.h
class APMPrivateSetMembershipClient;
class ZIRPrivateSetMembershipClientFactory;
class ZIRPrivateSetMembershipGroupClientFactory;
class ZIRPrivateSetMembershipGroupClientProtocol;
class ZIRConversionServiceProtocol;
// The search-ad attribution reporter (measurement/data/search_ad_reporter.h).
class APMSearchAdReporter;

class APMMeasurement : public std::enable_shared_from_this<APMMeasurement>,
                       public VUZAvavoduReachabilityDelegate,
                       public VUZAvavoduLoggerDelegate {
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
  // The experimentation manager new controllers get (tests; nullptr: the shared one).
  static void setExperimentManagerForTesting(std::shared_ptr<APMEManager> manager);
  // Hears the name of each step of the component initialisation as it runs, and a wipe-out's
  // "wipe-out: session state cleared" once the session state is cleared and before the new session
  // reporter is in place (tests).
  using StepObserver = std::function<void(std::string_view step)>;
  static void setInitializationStepObserverForTesting(StepObserver observer);
  // Sees every event handed to the event handling on the worker queue (tests).
  using EventObserver = std::function<void(const APMEvent& event)>;
  static void setEventHandlingObserverForTesting(EventObserver observer);
  // The shared controller's remote configuration, else the default instance.
  static std::shared_ptr<APMRemoteConfig> remoteConfig();

  const std::string& appID() const { return appID_; }
  const std::optional<std::vector<std::string>>& safelistedEvents() const {
    return safelistedEvents_;
  }
  APMScheduler& scheduler() { return *scheduler_; }
  APMAlarm& alarm() { return *alarm_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  double initTimestamp() const { return initTimestamp_; }
  // Worker queue; null until the components are initialised.
  const std::shared_ptr<APMDatabase>& database() const { return database_; }
  const std::shared_ptr<APMRemoteConfig>& remoteConfigInstance() const { return remoteConfig_; }
  const std::shared_ptr<APMIdentity>& identity() const { return identity_; }
  const std::shared_ptr<APMTCFClient>& tcfClient() const { return tcfClient_; }
  const std::shared_ptr<APMEManager>& experimentManager() const { return experimentManager_; }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  bool didInitializeComponents() const { return didInitializeComponents_.load(); }
  // Worker queue.
  bool isEnabled() const { return enabled_.load(); }
  // Whether the last start failed (the database would not open): the events handled since are
  // lost, not turned away by a choice of the app.
  bool didStartFail() const { return startFailed_.load(); }
  // The items of this controller's run lost because it could not start (events, user properties
  // set or removed, conditional user properties set or cleared), each logged as a data loss when
  // it was handled; any thread.
  APMLostItems lostToFailedStart() const;

  // Deactivated: no; else the persisted state (1 yes, 2 no); else the collection flag.
  bool shouldEnableMeasurement() const;
  // Queues setEnabledOnWorkerQueue ("APMMeasurement:618").
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  // The rest of enabling, once the start (which may take turns) is over: `started` false when it
  // failed.
  void finishEnablingOnWorkerQueue(bool started);
  // Initialises the components once (retried in full after a failure) and starts measurement,
  // then calls `started` (false: a needed component is missing). A first start reads the stored
  // configuration in turns of their own, the worker's other work held until it is over (below):
  // `started` is called in the last of them.
  void startMeasurementOnWorkerQueue(std::function<void(bool)> started);
  // What a start does once the components are initialised.
  void finishStartOnWorkerQueue();
  // The component initialisation, every step in its order, in three parts: up to the database
  // (false when a needed component is missing); the database, whose open checks the whole file,
  // and the remote configuration, made without its stored configuration (null when either is
  // missing); and from the configuration in force on.
  bool initializeComponentsUpToDatabase();
  std::shared_ptr<APMRemoteConfig> initializeDatabaseAndConfiguration();
  void initializeComponentsFromConfiguration(std::shared_ptr<APMRemoteConfig> config);
  // The stored configuration on its way in at a first start: the database opened in one turn,
  // the configuration read in the next, parsed a part a turn, then put in force in the turn that
  // ends the start (APMMeasurement:start...).
  struct StartingConfig;
  void continueStartLater(std::shared_ptr<StartingConfig> starting);
  void continueStart(std::shared_ptr<StartingConfig> starting);
  // The identity's app ID replaces a differing persisted one; under the facade ("fa") the
  // controller's own app ID is stored; the second app ID is cleared.
  void updatePersistedAppIDFromZMP();
  // Whether the data must be wiped at start: a pending reset retry (1 to 9), or a changed app ID.
  bool shouldWipeDataWithAppID(const std::string& appID, const std::string& appIDFromZMP,
                               const std::string& persistedAppIDFromZMP);
  // Chooses the consent settings in force among those known at start (TCF, the app's property-list
  // defaults, the settings given at start, the app's public ones) and applies the winner.
  void setProspectiveConsentSettings();
  // Rebuilds the cached ad-campaign information from a legacy "_zbraid" property, which then goes.
  void updateCachedAdCampaignInfoWithExistingGBRAIDProperty();
  void removeLegacyGBRAIDUserProperty();
  // The consent defaults, delegations and regional defaults of the remote configuration.
  void updateConsentSettingsUtilWithRemoteConfig();
  void tcfClientSetConsentFromData();

  // --- Ad-network conversion values (measurement_skan.cc). Worker queue. ---
  // "4.0" where the system offers the postback update with coarse value and lock, else "3.0".
  std::string SKANVersion() const;
  // The postback windows, from the first-open time: the first lasts 48 hours (its end included);
  // all end after 35 days. No first-open time counts as past all windows.
  bool isInFirstSKANPostbackWindow();
  bool isPastAllSKANPostbackWindows();
  static bool isValidFineConversionValue(int64_t value);
  // 3 high, 2 medium, anything else low.
  static std::string convertCoarseConversionValueFromProtoValue(int64_t value);
  int32_t SKANFetchRetryLimit();
  // The gate of every fetch.
  bool shouldFetchSKANConversionValue();
  // After a successful upload that left nothing to send: a fetch after the configured delay.
  void scheduleSKANCVFetchAfterDataUpload();
  // Asks the server for the conversion value (every activation, both alarms, reachability).
  void fetchSKANCV();
  void handleSKANFetchResponse(const std::optional<VUZHTTPResponse>& response,
                               const std::string& data, const absl::Status& error);
  // A conversion-value reply is one small message of eight scalar fields and one short text: what
  // it brings, what it inflates to and the fields it holds are bounded far above that and far
  // below what would cost the worker. The request's own cap is the same bound, so a reply past it
  // is refused on the network thread as it arrives or inflates.
  static constexpr size_t kSKANMaxInflatedResponseBytes = size_t{1} << 16;
  static constexpr measurement_messages::DecodeLimits kSKANResponseLimits{
      .maxFields = 256, .maxTextBytes = kSKANMaxInflatedResponseBytes};
  // The reply's body inflated (within the bound above) when the server says it is gzipped and it
  // inflates; nullopt when the body is to be read as it came.
  static std::optional<std::string> SKANInflatedResponseBody(const VUZHTTPResponse& response,
                                                             const std::string& data);
  void updateSKANPostbackConversionValueFromResponse(
      const APMPBSkAdNetworkConversionValueResponse& response);
  void handleSKANUpdatePostbackCompletion(const APMPBSkAdNetworkConversionValueResponse& response,
                                          const std::optional<platform::Error>& error);
  void maybeScheduleSKANCVFetchRetry();
  void stopProcessingSKANResponseAndResetRetryCount();
  // From the reachability handler: the fetch that waited for a connection.
  void maybeFetchSKANCVAfterReachabilityChange();
  bool isSKANRequestInProgress() const { return isSKANRequestInProgress_; }
  bool fetchSKANWhenNetworkConnected() const { return fetchSKANWhenNetworkConnected_; }
  int32_t SKANRetryCount() const { return SKANRetryCount_; }
  // Null until first used.
  APMAlarm* SKANRetryAlarm() const { return SKANRetryAlarm_.get(); }
  APMAlarm* SKANDelayAlarm() const { return SKANDelayAlarm_.get(); }

  // --- On-device measurement (measurement_odm.cc). Worker queue. ---
  using PSMClientPtr = std::shared_ptr<APMPrivateSetMembershipClient>;
  using PSMGroupClientPtr = std::shared_ptr<ZIRPrivateSetMembershipGroupClientProtocol>;
  // From the user-data hand-over: keys "email_address", "phone_number", "hashed_email_address",
  // "hashed_phone_number" (strings).
  void initiateODM1ProtocolWithUserData(const platform::Value::Dictionary& userData);
  // From the session start of the event pipeline, with the "_s" event's timestamp.
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp);
  // From start-up, from each configuration fetch and from the membership flows.
  void initiateODMGroupIDProtocol();
  // Sends the context's request; also called by the upload completion for a postponed request.
  void retrievePSMResponse(const std::shared_ptr<APMPSMContext>& context);
  // Start-up, in this order.
  void checkPSMDependencyOnWorkerQueue();
  void checkODM2DependencyOnWorkerQueue();
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  // After each configuration fetch: asks the conversion service for its measurement information.
  void updateAdsOnDeviceConversionMeasurement();
  // The wipe-out's step: new empty contexts; the old context's retry is cancelled.
  void resetODMContextsOnWorkerQueue();

  // The implementations, found in the host's component registry (nullptr: not linked in).
  std::shared_ptr<ZIRPrivateSetMembershipClientFactory> PSMClientClass() const;
  std::shared_ptr<ZIRPrivateSetMembershipGroupClientFactory> PSMGroupClientClass() const;
  bool isAPMPrivateSetMembershipClientLinked() const;
  bool isAdsOnDeviceConversionLinked() const;
  bool isDuruziAdsOnDeviceConversionLinked();
  bool isAlphaAppAdsOnDeviceConversionLinked();
  std::shared_ptr<ZIRConversionServiceProtocol> conversionServiceFromReflection() const;
  static bool isODM2EnabledInPlist();
  // The first-open time as a date; nullopt when none is recorded.
  std::optional<platform::WallTime> firstLaunchDate();
  bool isAdsOnDeviceConversionEnabled();
  bool shouldAllowODMFeature();
  bool ODM1ValueExists();
  bool shouldRetrievePSMResponse();
  bool shouldRetrievePSMResponseWithEmailAddress(const std::string& email);
  bool shouldRetrievePSMResponseWithPhoneNumber(const std::string& phone);
  bool shouldRetrievePSMResponseWithHashedIdentifier(const std::string& hash);
  PSMClientPtr PSMClientWithEmailAddress(const std::string& email);
  PSMClientPtr PSMClientWithPhoneNumber(const std::string& phone);
  PSMClientPtr PSMClientWithHashedEmailAddress(const std::string& hash);
  PSMClientPtr PSMClientWithHashedPhoneNumber(const std::string& hash);
  PSMClientPtr PSMClientWithCachedInputs();
  PSMGroupClientPtr PSMGroupClientWithCachedInputs();
  void cachePSMInputsFromClient(const PSMClientPtr& client);
  void clearCachedPSMInputs();
  // The client's URL with the count, first-open, debug-key and session-start queries.
  std::optional<std::string> PSMRequestURL(const APMPSMContext& context);
  void maybeSchedulePSMRetry(const std::shared_ptr<APMPSMContext>& context);
  void handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue);
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name);
  bool isExpiredODMValueWithName(std::string_view name);
  void handleODMGroupIDOnWorkerQueue(const std::string& groupID);
  const std::shared_ptr<APMPSMContext>& ODM1Context() const { return ODM1Context_; }
  const std::shared_ptr<APMGroupContext>& ODM1GroupContext() const { return ODM1GroupContext_; }
  const std::shared_ptr<ZIRConversionServiceProtocol>& conversionService() const {
    return conversionService_;
  }

  // Sessions.
  const std::shared_ptr<APMSessionReporter>& sessionReporter() const { return sessionReporter_; }
  // nullptr once the installation's answer is known or the attempts are used up.
  const std::shared_ptr<APMSearchAdReporter>& searchAdReporter() const { return searchAdReporter_; }
  // Queues a session start at initTimestamp, in the foreground ("APMMeasurement:1113").
  void reportSessionStart();
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  // One session start at the next scene connection, however many scenes connect.
  void reportSessionStartWhenSceneWillConnectOnWorkerQueue();
  // Removes "_sid", "_sno" and "_se" in one transaction.
  void removeSessionUserPropertiesOnWorkerQueue();
  // Queues the new timeout to the session reporter ("APMMeasurement:1625").
  void setSessionTimeoutInterval(double seconds);
  // Fills in the persisted session number from the "_s" aggregates when none is stored.
  void backfillSessionNumber();

  // First open and updates (worker queue).
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  // (T / 1h truncated) x 1h + 1h, in milliseconds.
  static int64_t timestampMillisRoundedUpToNextHour(int64_t milliseconds);
  // The previous-first-open count kept in the keychain ("_pfo"); nullopt deletes it.
  std::optional<std::string> previousFirstOpenCount() const;
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);
  // Whether the running app version is the first one the library ran under on this device (the
  // first version seen is recorded in the library's defaults).
  bool isVersionSameAsOriginalVersion();
  // Writes a user property on the worker queue (the user-property work adds its checks here).
  bool setUserAttributeOnWorkerQueue(const std::string& name, APMValue value, double lastSetTime);
  // Lets the data layer's reporters log events, set user properties and reach the session
  // reporter (start-up).
  void installReporterHooks();

  // Lifecycle.
  static constexpr char kBackgroundTaskName[] = "APMAnalyticsMeasurementBackgroundTask";
  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent();
  void handleAppWillResignActiveEvent();
  void handleAppWillEnterForegroundNotification();
  void terminateBackgroundTask();
  void swapBackgroundTaskWithNewTaskID(uint64_t taskID);
  uint64_t backgroundUpdateTask() const { return backgroundUpdateTask_.load(); }

  // The event road from the entry object: schedules logEventOnWorkerQueue ("APMMeasurement:2536").
  // The parameters are taken by value and moved into the scheduled block.
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          APMObjectParameters parameters, double timestamp, bool enabled,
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

  // --- Event handling and the write to the database (worker queue) ---
  // Events the library makes itself: the default event parameters (none for "_err", none of the
  // "zad_" ones for "_cmp"), the event handling, then the listeners.
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // The event (a copy with "za_safelisted" = 1 under a safelist), or nullptr when the safelist
  // drops it (23174).
  std::shared_ptr<APMEvent> eventAfterSafelistingEvent(const std::shared_ptr<APMEvent>& event);
  // In the background: "extend_session" = 1 extends the session or starts a new one; an expired
  // session loses its user properties.
  void processSessionFromEvent(const APMEvent& event);
  // True drops the event: an "_ssr" whose rollouts equal the stored ones (23191). Otherwise the
  // stored rollouts follow the event's "_ffr".
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event);
  // An "_ae" event with the stored rollouts as "_ffr"; other events unchanged.
  std::shared_ptr<APMEvent> appExceptionEventWithZezuvizoFeatureRollouts(
      const std::shared_ptr<APMEvent>& event);
  // For "_s": the session backfill, the "_ssr" companion and the on-device session start.
  void writeSessionStartEventOnWorkerQueue(const APMEvent& event);
  // The one way into storage: conditional user properties, then each event through the filter.
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // The block list, then daily counts, aggregates, metadata and the raw event in one transaction:
  // a member of the worker's batch (the events written one after the other until the worker
  // reaches the commit queued behind them share one commit). Side effects outside the database
  // run only after the commit. True when the event was stored (its commit still to come). With
  // `triggers`, the conditional properties the event triggers are updated in the same member,
  // ahead of the event, and the events they trigger (to write after it) returned there; a member
  // that fails returns none.
  bool writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                       std::vector<std::shared_ptr<APMEvent>>* triggers = nullptr);
  // Commits the events written so far, without waiting for the commit queued behind them (worker
  // queue): for those who wait for the worker's work to be on disk.
  void commitBatchedWritesOnWorkerQueue();
  // Queues the commit of the batch just begun behind the worker's current block.
  void queueBatchCommitOnWorkerQueue();
  // Runs `write` as a member of the worker's batch, as an event's write is (worker queue): for the
  // worker's own writes, whose effects outside the database wait for `done` (run once the batch
  // has ended, with whether it committed). The member that opens the batch queues its commit
  // behind itself. `write` returning false undoes what it wrote. False when nothing of it stays.
  bool writeInBatchOnWorkerQueue(const std::function<bool()>& write,
                                 std::function<void(bool committed)> done = nullptr);
  bool updateLifetimeValueWithEvent(const APMEvent& event);
  // Checks the daily limits and counts the event in `dailyCounts` (the caller stores them).
  bool shouldProcessEvent(const APMEvent& event, APMDailyCounts& dailyCounts, bool isPublicEvent);
  // Whether the event is stored as real-time; may clear its real-time flag (limits) or set it
  // (debug mode).
  bool isRealtimeEvent(APMEvent& event, const APMDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(APMEvent& event);
  // Inside the write transaction; false rolls it back.
  bool writeEvent(const APMEvent& event, bool isPublicEvent, bool isRealtime);
  // The device, app, identity and consent part of a bundle, with the given user attributes.
  APMPBMeasurementBundle createRawEventMetadataWithUserAttributes(
      const std::vector<APMUserAttribute>& userAttributes);
  // What that part is made of, read afresh (without the on-device measurement values and the
  // linked features, which the write adds).
  APMRawEventMetadataInputs rawEventMetadataInputs(std::vector<APMUserAttribute> userAttributes);
  // Clears the unmatched-first-open flag and queues the real-time "_fx" ("APMMeasurement:1025").
  void logFirstOpenConsentedEvent(double timestamp);
  // Lets conditional user properties reach the database and write their events (start-up).
  void installConditionalUserPropertyHost();
  // Events whose write committed (tests and the benchmark watch it); any thread.
  int64_t storedEventCount() const { return storedEventCount_.load(); }
  // Events whose write took the last event's metadata bytes, its inputs being the same (worker
  // queue; tests).
  int64_t keptMetadataCount() const { return keptMetadataCount_; }

  // --- Purchases and subscriptions ---
  // False drops a subscription purchase whose transaction ID ("_did") was seen before (23182).
  bool dedupeSubscriptionEvent(const APMEvent& event);
  // Bundling: an app's "_iap" gets its amounts in micro-units; an automatic one its sandbox mark.
  APMRawEventData processInAppPurchaseEvent(const APMRawEventData& rawEvent);
  APMRawEventData processManualInAppPurchaseEvent(const APMRawEventData& rawEvent);
  APMRawEventData validateAutomaticInAppPurchaseEvent(const APMRawEventData& rawEvent);
  // Bundling: "_ct" = "new" or "returning" on purchase events while customer type is on.
  std::shared_ptr<APMEvent> purchaseEventWithCustomerTypeParam(
      const std::shared_ptr<APMEvent>& event);
  // The on-device conversion service's answer: stored, set as "_psmvalue_zads" and announced with
  // a real-time "_fx"; an empty one removes both.
  void handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                        const std::optional<platform::Error>& error);

  // User data for on-device conversion measurement; schedules the work on the worker queue.
  void setUserData(const platform::Value::Dictionary& userData);

  // --- Deep links and campaign URLs ---
  // The URL of a browsing activity's web page; nullopt (and a log line) for anything else.
  static std::optional<platform::URL> deepLinkFromUserActivity(
      const platform::UserActivity* activity);
  // At launch (main thread): keeps the launch URL or activity link for the start-up report and
  // applies a server-side tagging debug link.
  static void handleStoredURLAfterAppLaunchWithNotification(
      const platform::Notification& notification);
  // "sztm_debug_enable" and "sztm_preview_key" of the URL's query switch the debug mode and the
  // preview header of the uploads.
  static void handleSZTMDebugModeWithURL(const platform::URL& url);
  static std::optional<std::map<std::string, std::string>> SZTMPreviewHeaders();
  // The entry for opened URLs (the entry object's queue; refused on the worker queue).
  void handleNonFirstOpenEventURL(const platform::URL& url, double eventTimestampInSeconds);
  void handleNonFirstOpenEventURL(const platform::URL& url, double eventTimestampInSeconds,
                                  const std::optional<platform::URL>& referrerURL);
  void handleOpenURL(const platform::URL& url, std::optional<int64_t> clickTimestampInMs,
                     double eventTimestampInSeconds,
                     const std::optional<platform::URL>& referrerURL);
  // Schedules the campaign step ("APMMeasurement:549").
  void handleDeepLink(const platform::URL& url, std::optional<int64_t> clickTimestampInMs,
                      double eventTimestampInSeconds);
  void handleDeepLink(const platform::URL& url, std::optional<int64_t> clickTimestampInMs,
                      double eventTimestampInSeconds,
                      const std::optional<platform::URL>& referrerURL);
  // The campaign step: "_cmp" (or "_cmpx") with the URL's campaign parameters, and the cached ad
  // campaign information when the URL carries an ad click. Extra parameters are strings or
  // numbers; a query key replaces an extra of the same name. Without a URL only the extras count.
  void handleOpenURLOnWorkerQueue(const std::optional<platform::URL>& url,
                                  std::optional<int64_t> clickTimestampInMs,
                                  double eventTimestampInSeconds,
                                  const platform::Value::Dictionary* extraParameters);
  // What the campaign step makes of a URL, before anything is logged or stored: nullopt when the
  // URL is no campaign URL (23000 or 23001 logged). Pure apart from logging.
  struct Campaign {
    std::string eventName;  // "_cmp" or "_cmpx"
    std::string origin;     // "auto" or "gs"
    double timestamp = 0;   // seconds
    APMObjectParameters parameters;
    // The encoded ad campaign information to store, when the URL carries an ad click.
    std::optional<std::string> adCampaignInfo;
  };
  static std::optional<Campaign> campaignFromURL(const std::optional<platform::URL>& url,
                                                 std::optional<int64_t> clickTimestampInMs,
                                                 double eventTimestampInSeconds,
                                                 const platform::Value::Dictionary* extraParameters,
                                                 bool allowClickID, int64_t firstOpenMillis);
  // A hook for every opened URL; nothing here.
  void handleDebugModeWithURL(const platform::URL& /*url*/) {}
  static bool isValidCampaignURLParamDictionary(const platform::Value::Dictionary& parameters);
  bool shouldAllowClickID() const;
  // Worker queue.
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();
  // What a deferred deep-link reply may be: one flat object naming the link, its click ids and a
  // time, a few values. A longer body, more values or deeper nesting is refused before it is
  // read further; the request's own cap is the same length, so a longer body (or one inflating
  // past it) ends on the network thread as it arrives.
  static constexpr size_t kDeferredDeepLinkMaxReplyBytes = size_t{1} << 16;
  static constexpr platform::JSONLimits kDeferredDeepLinkReplyLimits{.maxDepth = 8,
                                                                     .maxValues = 256};
  static std::optional<platform::Value::Dictionary> deepLinkInfoFromResponseData(
      const std::string& data);
  void handleDeferredDeepLinkInfo(const platform::Value::Dictionary& info);
  // Main thread: hands the URL to the app delegate's open-URL method; false when it has none.
  static bool sendDeepLinkURLToAppDelegateOnMainThread(
      const platform::URL& url, const std::optional<platform::Value::Dictionary>& extraInfo);
  // Reports the deep link kept from the launch as a campaign and forgets it (start-up).
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs);
  // Start-up: reports a stored deep link, or requests the deferred one (now, or after the next
  // configuration fetch when the configuration is expired).
  void reportStoredCampaignOrRequestDeferredDeepLinkOnWorkerQueue();
  // The launch observer (once per process, from the library's registration).
  static void subscribeForAppDidFinishLaunchingNotifications();
  static void handleAppDidFinishLaunching(const platform::Notification& notification);
  // The referrer hosts that mark a campaign as coming from the search engine ("gs").
  static bool isSearchEngineReferrerHost(std::string_view host);
  // --- Bundling of raw events and event sampling (measurement_bundling.cc,
  // measurement_sampling.cc). Worker queue. ---
  // Makes at most one bundle of the oldest stored raw events (or disposes of one group), all in one
  // transaction: true when a group was bundled or dropped, false when nothing was done (nothing
  // stored, a failure, or every event of the group rejected). `evaluationUntil` (a reading of the
  // worker's processor time): the bundle takes no more events once its evaluation has run past it;
  // at least one always goes in, and the rest stay raw for a later pass. `rawEventsLeft`, when
  // given, is false only when the pass bundled a group and its committed transaction saw no raw
  // event left after it.
  bool bundleRawEvents(platform::Duration evaluationUntil, bool* rawEventsLeft = nullptr);
  // The group of the oldest raw events of `fingerprint`: consecutive rows of one clock hour, within
  // the per-bundle count and size limits. Nullopt on failure. Rows that cannot be decoded are left
  // out and noted in `undecodableRowIDs` (they go with the group).
  std::optional<std::vector<APMRawEventData>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, std::vector<int64_t>* undecodableRowIDs = nullptr,
      int64_t* lastRowID = nullptr);
  // The events of the group the configuration's blocklist leaves, in order; the rows of the rest
  // in `rejectedRowIDs` (nothing logged or changed).
  std::vector<APMRawEventData> acceptedRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                                 std::vector<int64_t>* rejectedRowIDs);
  // An accepted event as it is counted and bundled: its internal name, a purchase's amounts.
  std::shared_ptr<APMEvent> processRawEvent(const APMRawEventData& raw);
  // The conversion and real-time limits of the day, for the events that go into the bundle. False
  // on failure.
  bool applyDailyLimits(const std::vector<std::shared_ptr<APMEvent>>& events);
  // "ad_impression" and "in_app_purchase" under their internal names; others unchanged.
  static std::shared_ptr<APMEvent> internalEventFromPublicEvent(
      const std::shared_ptr<APMEvent>& event);
  // Each true when it changed the day's counts. `customConversion`: the configuration makes the
  // event's name a conversion.
  bool checkConversion(APMEvent& event, bool customConversion, APMDailyCounts& dailyCounts);
  bool checkRealtime(APMEvent& event, APMDailyCounts& dailyCounts);
  // A session start in the group resets the session-scoped audience state and the session
  // counters (before the group's events are counted); false when that failed.
  bool startSessionForBundle(const APMPBMeasurementBundle& bundle);
  // The engagement time of the bundle's raw events goes to "_lte" and "_se" (which a session start
  // begins again).
  void engagementFromRawEvents(const std::vector<APMRawEventData>& rawEvents, bool sessionStart,
                               APMPBMeasurementBundle& bundle);
  // Snapshots the event counters when analytics storage becomes denied, restores them when it is
  // granted again.
  void handleAnalyticsStorageConsentTransitions(const APMPBMeasurementBundle& bundle);
  // Takes the accepted events in order (each as processRawEvent makes it), moves each one's
  // counters (and its previous timestamp) and lets the audiences see it. Stops taking events once
  // the worker's processor time has passed `until` (after the first): the events returned are the
  // ones taken, and nothing is counted for the rest.
  std::optional<std::vector<std::shared_ptr<APMEvent>>> eventsAfterUpdatingEventAggregates(
      const std::vector<APMRawEventData>& accepted, APMAudienceEvaluationPass& cache,
      bool allowEventFilterEvaluation, platform::Duration until);
  // `knownEventCount`: the number of events the caller put into the bundle (saves a copy of them).
  bool updateAppMetadataForBundle(APMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                  double bundleEndTimestamp,
                                  std::optional<size_t> knownEventCount = std::nullopt);
  bool updateUserEngagement(int64_t engagementMillis, APMPBMeasurementBundle& bundle,
                            bool sessionScoped);
  void addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                   double bundleEndTimestamp);
  // Deletes the raw events up to `lastRowID` and the metadata once no raw event uses it.
  bool deleteRawEventGroup(int64_t lastRowID, int64_t fingerprint);
  // A stored row that is read fine but no longer decodes (false when the database fails).
  bool isRawEventRowUndecodable(int64_t rowID);
  bool isRawEventMetadataUndecodable(int64_t fingerprint);
  const std::shared_ptr<APMAudience>& audience() const { return audience_; }

  // The event messages of one bundle after sampling, in order; nullopt with the error on a
  // database failure.
  std::optional<std::vector<APMPBEvent>> sampleEvents(const std::vector<APMPBEvent>& events,
                                                      platform::Error* error);
  bool canEventBeSampled(const APMPBEvent& event) const;
  // True with probability 1 / `samplingRate`.
  static bool isEventBundledAfterRoll(int32_t samplingRate);
  // The uniform draw in [0, bound) of the sampling roll (tests; nullptr: a random generator).
  using SamplingRoll = std::function<uint32_t(uint32_t bound)>;
  static void setSamplingRollForTesting(SamplingRoll roll);

  // --- Remote-configuration fetch (measurement_config_fetch.cc). Worker queue. ---
  // Starts one conditional fetch of the app's configuration.
  void fetchRemoteConfig();
  // The reply (or the failure without one) to the fetch.
  void networkRemoteConfigFetchCompletionHandler(const std::optional<VUZHTTPResponse>& response,
                                                 const std::string& data,
                                                 const absl::Status& error);
  // Decodes and checks a fetched configuration, stages its audiences over worker turns (each
  // within the audience pass's fuse), then applies the settings and the audiences in one
  // transaction; `done` learns whether it was committed (false: everything as it was), at once
  // when the audiences stage in one turn, else at the last turn.
  struct ArrivingConfig;
  void applyRemoteConfig(const std::string& body, std::function<void(bool)> done);
  void continueRemoteConfigArrival(std::shared_ptr<ArrivingConfig> arriving);
  void continueRemoteConfigArrivalLater(std::shared_ptr<ArrivingConfig> arriving);
  // Tells `done` how the arrival ended, then lets go of what it holds in turns of their own.
  void endRemoteConfigArrival(std::shared_ptr<ArrivingConfig> arriving, bool applied);
  // Splits the reply into its settings (decoded) and its audiences' encodings, and checks the app;
  // false (logged) refuses the configuration.
  bool readRemoteConfig(ArrivingConfig& arriving);
  bool commitRemoteConfig(ArrivingConfig& arriving);
  // What follows a fetch that brought a reply (applied or not).
  void finishRemoteConfigFetch();
  // Records the configuration's update time; a failure suspends uploads.
  void recordRemoteConfigUpdateTime(double now, int64_t failureCode,
                                    std::string_view failureMessage);
  // Set by the deferred deep-link request: the next accepted fetch requests it instead of an
  // upload.
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const {
    return shouldRequestDeferredDeepLinkAfterConfigFetch_;
  }
  void setShouldRequestDeferredDeepLinkAfterConfigFetch(bool value) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = value;
  }

  // --- Default event parameters, backfill of stored events, first-open consented parameters ---
  // A stored raw event passes (true) or not.
  using RawEventFilter = std::function<bool(const APMRawEventData& rawEvent)>;
  // Hands an event straight to the event handling, without listeners ("APMMeasurement:2642");
  // nullptr is refused (23048).
  void logEvent(const std::shared_ptr<APMEvent>& event);
  // Replaces the default event parameters: nullopt clears them all, a null value clears one name.
  // Queued ("APMMeasurement:2650"); set before the app's first event of the run, they are also
  // written into the automatic events already stored in this run.
  void setDefaultEventParameters(std::optional<APMObjectParameters> parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(
      const std::optional<APMObjectParameters>& parameters, bool backfillEvents);
  // No event of origin "app..." stored since initTimestamp, and at least one stored event.
  bool shouldBackfillEvents();
  // Merges the parameters into every stored event that passes the filter (all without one).
  void backfillEventsWithParameters(const APMObjectParameters& parameters, bool isPublic,
                                    const RawEventFilter& eventFilter);
  // Writes "_sid" and "_sno" into the events stored since the session began that were stored
  // without a session (their metadata carries no "_sid").
  void backfillSessionID(const APMValue& sessionID, const APMValue& sessionNumber);
  double backfillStartTimestampForSessionID(const APMValue& sessionID);
  bool shouldBackfillSessionID(const APMValue& sessionID, double startTimestamp,
                               std::map<int64_t, bool>* fingerprintToSessionIDExistence,
                               const APMRawEventData& onEvent);
  // The stored defaults overlaid with `parameters` (the event's own win); nothing when there are
  // no stored defaults (the parameters stand as they are).
  std::optional<APMObjectParameters> mergedWithDefaultEventParameters(
      const APMObjectParameters& parameters);
  // "_pfo" (previous first-open count - 1, at least 0) and "_uwa" (1 when "_fi" is below 1).
  APMParameters firstOpenConsentedEventParams();
  // firstOpenConsentedEventParams overlaid with `parameters` (the given ones win).
  APMParameters paramsWithAddedFirstOpenConsentedEventParams(const APMParameters& parameters);

  // --- User properties, ad personalisation, session ID, reset ---
  // Queue the write or removal of a user property (nullopt is refused: 23079, 23074).
  void setUserAttribute(std::optional<APMUserAttribute> attribute);
  void removeUserAttribute(std::optional<APMUserAttribute> attribute);
  // Writes the property while collection is on (else 23081), within the limits: a change of its
  // own, counted once when it is lost.
  bool setUserAttributeOnWorkerQueue(const APMUserAttribute& attribute);
  // Stored (true) or refused: the "_id" change, "_npa" and limit rules, then the write. Carries
  // no item by itself: what its caller's write carries.
  bool setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute);
  // One user property change decided by reads: `block` reads (false when a read failed, logged)
  // and makes the change through a writer that carries it, all in one write: a member of the
  // worker's batch, or a savepoint of the caller's transaction. A change lost before the block
  // made it (a read failed, or the write could not begin) is counted here, and named (23085 for
  // `name` when no read said so); one lost after, by its own writer. `done` as for
  // writeInBatchOnWorkerQueue (not called inside a caller's transaction). Whether the block ran
  // through.
  bool writeUserPropertyDecidedByReadsOnWorkerQueue(
      const std::string& name, const std::function<bool()>& block,
      std::function<void(bool committed)> done = nullptr);
  void removeUserAttributeOnWorkerQueue(const APMUserAttribute& attribute);
  // Answers on a global queue.
  void userAttributeWithName(const std::string& name,
                             std::function<void(std::optional<APMUserAttribute>)> callback);
  void userPropertiesIncludingInternal(bool includingInternal,
                                       std::function<void(platform::Value::Dictionary)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
  // 1 (personalised ads off), 0 (on) or nullopt (nothing decides): the persisted setting, the
  // consent, the property list, the default consent, first match wins.
  std::optional<int64_t> shouldDisableAdPersonalization();
  bool shouldAllowAdNetworkRegistration();
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  bool hasUserPropertyUserIDOnWorkerQueue();
  // Keeps "_npa" in step with the ad-personalisation decision.
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void updateAdPersonalizationConsentFromNPAValue(std::optional<int64_t> value);
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_.load(); }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_.store(value); }
  bool foundAdPersonalizationPlistFlag() const { return foundAdPersonalizationPlistFlag_.load(); }
  // The completion runs on the worker queue; failures carry code 13.
  using SessionIDCompletion =
      std::function<void(int64_t sessionID, std::optional<platform::Error> error)>;
  void sessionIDWithCompletion(SessionIDCompletion completion);
  // Any thread but the worker queue: wipes all analytics data and starts over with the given app
  // instance ID (empty only while analytics storage is denied). Blocks until done. The wipe-out
  // ends `pendingReset` (the app's reset waiting since it was asked for) once the session state
  // is cleared and the new session reporter is in place, before the first open starts a session.
  bool resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID,
                                           APMPendingReset* pendingReset = nullptr);
  bool wipeoutAnalyticsDataAndResetComponents(APMPendingReset* pendingReset = nullptr);
  // The first-open time: "_fot"'s last-set time, else the earliest of all properties; 0 for none.
  double firstOpenTimestamp();
  // The app ID in force before the last wipe-out.
  const std::string& previousZMPAppID() const { return previousZMPAppID_; }

  // --- Purchase filter ---
  using PaymentTransactions =
      std::vector<std::shared_ptr<platform::storekit::SKPaymentTransaction>>;
  // Keeps, in the given order, the purchased transactions not reported before (their fingerprints
  // are stored); a transaction without a fingerprint, or whose fingerprint cannot be stored, is
  // kept. The callback runs on a global queue ("APMMeasurement:3935").
  void filterPurchaseTransactions(PaymentTransactions transactions,
                                  std::function<void(PaymentTransactions kept)> callback);

  // --- Upload scheduling and upload (measurement_schedule.cc, measurement_upload.cc) ---
  // The network object for the analytics services; null when it could not be made.
  const std::shared_ptr<VUZAvavodu>& network() const { return network_; }
  // Re-evaluates the upload alarm: arms it for the next upload time, keeps an earlier one, or
  // cancels it (nothing to send, suspended, offline). Worker queue.
  void updateSchedule();
  // The next upload time in seconds since 1970, 0 when no upload should be scheduled.
  double nextUploadingTime();
  // Bundles are queued, or raw events wait to be bundled.
  bool hasDataToUpload();
  // Uploads now when online with data, else updates the schedule.
  void uploadDataOrRegisterAlarm();
  bool shouldUseBackgroundSession() const;
  // False while a request of this controller is outstanding, a fetched configuration is arriving
  // or an upload pass is bundling over turns.
  bool isNetworkReadyForRequest();
  // A request outstanding, or the work that follows one of its replies before the next may start
  // (a configuration's arrival, an upload pass's bundling turns).
  bool isNetworkRequestPending() const {
    return isNetworkRequestPending_ || configurationArrivals_ > 0 || uploadBundlingInTurns_;
  }
  // The request's own flag: what each request's completion clears, and nothing else.
  void setIsNetworkRequestPending(bool pending) { isNetworkRequestPending_ = pending; }
  // Fetched configurations on their way in (worker queue): each holds its own count from its
  // fetch's completion to the turn that ends its fetch, which no other completion touches.
  int configurationArrivals() const { return configurationArrivals_; }
  // Seconds since boot at which uploads were suspended for an hour; 0 (or negative) for none.
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  void setSuspendedUploadTimestamp(double seconds) { suspendedUploadTimestamp_ = seconds; }
  static constexpr double kUploadSuspensionSeconds = 3600;
  // Logged when a queued bundle that no batch can carry is dropped.
  static constexpr int64_t kUnsendableBundleDroppedCode = 23305;
  // Network callbacks (any thread).
  void reachabilityDidChange() override;
  void VUZAvavodu_logWithLevel(int64_t level, int64_t messageCode,
                               std::string_view message) override;

  // One upload pass (worker queue): bundles waiting raw events, then posts the oldest queued
  // bundles in one batch. The bundling takes turns of its own, as many as it needs, each ending
  // once its bundles have spent kUploadTurnBudget of the worker's processor time.
  // `turnStart`: the worker's processor time at the start of the turn that calls it, when that
  // turn did other work first (none: now).
  void uploadData(std::optional<platform::Duration> turnStart = std::nullopt);
  static constexpr platform::Duration kUploadTurnBudget = std::chrono::milliseconds(20);
  // The most distinct event names whose filters an upload turn prepares for the next bundle.
  static constexpr size_t kUploadPreparedNamesMost = 1000;
  using QueuedBundles = std::vector<std::pair<APMPBMeasurementBundle, int64_t>>;
  // The leading bundles that may go in one batch: same app ID, same device identifier.
  QueuedBundles filteredBundlesWithCompatibleAppID(const std::optional<std::string>& appID,
                                                   const std::string& resettableDeviceID,
                                                   const std::string& vendorDeviceID,
                                                   const QueuedBundles& bundlesToUpload);
  // Records the batch in flight; false (nothing to post) for an empty list.
  bool setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs);
  // Worker queue: a reply (or a failure without one) to the upload post.
  void networkUploadCompletionHandlerWithResponse(const std::optional<VUZHTTPResponse>& response,
                                                  const absl::Status& error);
  void incrementRetryCounter();
  bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs);
  const std::vector<int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  int64_t lastEventEndTimestampMsec() const { return lastEventEndTimestampMsec_; }
  void setLastEventEndTimestampMsec(int64_t millis) { lastEventEndTimestampMsec_ = millis; }

  ~APMMeasurement();

 private:
  APMMeasurement(std::string appID, bool isAnalyticsCollectionEnabled,
                 bool isAnalyticsCollectionDeactivated,
                 std::optional<std::vector<std::string>> safelistedEvents,
                 std::shared_ptr<APMPersistedConfig> persistedConfig,
                 std::shared_ptr<APMEManager> experimentManager);
  static std::shared_ptr<APMMeasurement> initWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated,
      std::optional<std::vector<std::string>> safelistedEvents,
      std::shared_ptr<APMEManager> experimentManager);
  void logStartLines() const;
  void noteStep(std::string_view step) const;
  void notifyEventHandlingObserver(const APMEvent& event);
  std::shared_ptr<APMDatabase> openDatabase() const;

  const std::string appID_;
  const bool isAnalyticsCollectionEnabled_;
  const bool isAnalyticsCollectionDeactivated_;
  const std::optional<std::vector<std::string>> safelistedEvents_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMScheduler> scheduler_;
  std::unique_ptr<APMAlarm> alarm_;
  double initTimestamp_ = 0;
  bool wasEnabledDuringInitialization_ = false;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> didInitializeComponents_{false};
  std::atomic<bool> startFailed_{false};
  std::atomic<uint64_t> eventsLostToFailedStart_{0};
  std::atomic<uint64_t> userPropertiesLostToFailedStart_{0};
  std::atomic<uint64_t> conditionalUserPropertiesLostToFailedStart_{0};
  // A user property set or removed after the start failed: counted and named in a data-loss line.
  void noteUserPropertyLostToFailedStart(const std::string& name, const APMValue& value,
                                         bool removal);
  // Counts an event that cannot be stored because the start failed, and says so.
  void noteEventLostToFailedStart(const APMEvent& event);
  absl::Mutex initializeComponentsLock_;

  // Worker queue.
  std::shared_ptr<APMEManager> experimentManager_;
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<APMDatabase> database_;
  // Written on the worker queue only, under the lock; the worker reads it without the lock, every
  // other thread (remoteConfig()) with it.
  std::shared_ptr<APMRemoteConfig> remoteConfig_;
  mutable absl::Mutex remoteConfigMu_;
  std::shared_ptr<APMTCFClient> tcfClient_;
  std::shared_ptr<APMSessionReporter> sessionReporter_;
  // Ad-network conversion values (worker queue).
  bool isSKANRequestInProgress_ = false;
  bool fetchSKANWhenNetworkConnected_ = false;
  int32_t SKANRetryCount_ = 0;
  std::unique_ptr<APMAlarm> SKANRetryAlarm_;
  std::unique_ptr<APMAlarm> SKANDelayAlarm_;
  void postSKANFetchRequest();

  // On-device measurement (worker queue).
  std::shared_ptr<APMPSMContext> ODM1Context_;
  std::shared_ptr<APMGroupContext> ODM1GroupContext_;
  std::shared_ptr<ZIRConversionServiceProtocol> conversionService_;
  void handlePSMResponse(const std::shared_ptr<APMPSMContext>& context,
                         const std::string& countAttribute, bool isSessionValue,
                         const std::optional<VUZHTTPResponse>& response, const std::string& data,
                         const absl::Status& error);
  // The gates every membership send passes, not only the first: ad storage not denied, the
  // feature on, and for a session-start exchange that flow on (the refusal is logged).
  bool isPSMSendAllowed(const APMPSMContext& context);
  // Ends an exchange that is not on the wire: its retry is cancelled and its client dropped, so
  // nothing of it is sent again and new user data may start the next one.
  void releasePSMExchange(APMPSMContext& context);
  void handleODMGroupIDResponse(const std::shared_ptr<APMGroupContext>& context,
                                const std::optional<std::string>& groupID,
                                const absl::Status& error);
  // The "_fx" event of a match, written without the event handling ("_fxs" and the first-open
  // consented parameters).
  void writeODMEventOnWorkerQueue(APMParameters parameters, double timestamp);
  // The conversion service's answer, handed to the purchase work that stores it.
  void deliverAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                         const absl::Status& error);
  // Search-ad attribution (worker queue; made at start-up, switched with collection).
  std::shared_ptr<APMSearchAdReporter> searchAdReporter_;
  // Whether the running app version is the one first installed; worked out once.
  std::optional<bool> isVersionSameAsOriginalVersion_;

  // Deep links.
  // Event handling and the write (worker queue). What a write does outside the database waits
  // here until its transaction commits; a rollback drops it.
  std::vector<std::function<void()>> afterCommit_;
  // The raw-event metadata last written and its fingerprint (worker queue): events in a row mostly
  // share their metadata, and the same bytes have the same fingerprint. With the inputs it was
  // built from, and whether it carries the advertising ID: the same inputs make the same bytes.
  std::string lastMetadata_;
  int64_t lastMetadataFingerprint_ = 0;
  std::optional<APMRawEventMetadataInputs> lastMetadataInputs_;
  bool lastMetadataHasAdvertisingID_ = false;
  int64_t keptMetadataCount_ = 0;
  std::atomic<int64_t> storedEventCount_{0};  // read from any thread
  // While a step needs to know whether an event it hands to the event handling was stored (first
  // open): the writes of events of that name mark `lost` when their part of the batch was rolled
  // back or its commit failed. An event the configuration keeps out (block or allow list) is not
  // lost.
  struct EventWriteWatch {
    std::string name;
    bool lost = false;
  };
  std::shared_ptr<EventWriteWatch> eventWriteWatch_;

  // Bundling (worker queue).
  std::shared_ptr<APMAudience> audience_;
  // During a bundling pass: what it changes outside the database (stored consent signals, the
  // "_npa" refresh flag, the monitor's sample), run only once its transaction commits.
  std::optional<std::vector<std::function<void()>>> bundleAfterCommit_;
  // Session starts (row ID, time) left raw by a bundle cut short whose pass already started their
  // session: the pass that bundles them does not start it again.
  std::vector<std::pair<int64_t, double>> startedSessionRows_;
  // Runs `action` after the pass's commit (dropped on a rollback); outside a pass, now.
  void afterBundleCommit(std::function<void()> action);
  // Configuration fetch (worker queue).
  bool shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;

  // User properties and reset (worker queue unless atomic).
  std::atomic<bool> shouldUpdateNPAUserProperty_{false};
  std::atomic<bool> foundAdPersonalizationPlistFlag_{false};
  std::string previousZMPAppID_;

  std::atomic<uint64_t> backgroundUpdateTask_{0};

  // Upload scheduling and upload. The network object is made before the queues start and kept for
  // the process's life; the rest is worker-queue state.
  std::shared_ptr<VUZAvavodu> network_;
  bool isNetworkRequestPending_ = false;
  int configurationArrivals_ = 0;
  // An upload pass whose bundling goes on in a later turn.
  bool uploadBundlingInTurns_ = false;
  // The upload pass from its bundling on: `made` bundles made by its earlier turns, in a turn
  // that began at `turnStart` (the worker's processor time); `ownTurn`: a turn the pass scheduled.
  void continueUploadData(int64_t made, platform::Duration turnStart, bool ownTurn);
  // Goes on with the pass in a later turn (`made` < 0: its batch).
  void continueUploadDataLater(std::string_view blockID, int64_t made);
  // The pass's batch: the oldest queued bundles queried, stamped, encoded and posted.
  void postUploadBatch();
  double suspendedUploadTimestamp_ = 0;
  std::vector<int64_t> uploadingBundleIDs_;
  int64_t lastEventEndTimestampMsec_ = 0;
  void clearReachabilityDelegate();
  void becomeReachabilityDelegate();
  // Marks uploads suspended for an hour of uptime from now.
  void suspendUploads();
  // Deletes a queued bundle that no batch can carry, logging the loss, and goes on with the rest.
  void dropUnsendableHeadBundle(int64_t rowID);

  absl::Mutex observersMu_;
  std::vector<platform::ObserverToken> observers_ ABSL_GUARDED_BY(observersMu_);
};

// What a fetched configuration's settings (everything but its audiences) may become, as the
// message decoder counts it: 2^17 fields and 1.25 MiB of texts (a setting value may be 1 MiB long,
// and the rest of them a quarter more), so that the reply's cap below stays 5.75 MiB: what its
// transfer bound lets arrive within the quarter hour the fetch may hold uploads back.
// Its audiences are decoded one at a time, each within kAPMAudienceDecodeLimits, by the steps of
// their arrival, and together they may hold what the audience store keeps at most.
inline constexpr measurement_messages::DecodeLimits kAPMConfigurationSettingsLimits{
    .maxFields = size_t{1} << 17, .maxTextBytes = size_t{5} << 18};
// What a fetched configuration may hold, as the message decoder counts it
// (message_runtime/message_schema.h), from which its request's cap is derived: its audiences
// what the audience store keeps at most (kAPMAudienceMaxConfigurationBytes of texts; every filter
// and text counted kAPMAudienceBytesPerItem, with room for the flags and numbers beside the texts:
// 2^18 fields, every filter counted as an item) and the rest (settings, event configurations,
// programs, data controls, ...) what kAPMConfigurationSettingsLimits lets them hold. The reply is
// not decoded whole: its settings are decoded within kAPMConfigurationSettingsLimits and each
// audience within kAPMAudienceDecodeLimits, by the step of its arrival that stages it.
inline constexpr measurement_messages::DecodeLimits kAPMConfigurationLimits{
    .maxFields = (size_t{1} << 18) + kAPMConfigurationSettingsLimits.maxFields,
    .maxTextBytes =
        kAPMAudienceMaxConfigurationBytes + kAPMConfigurationSettingsLimits.maxTextBytes};
// The configuration request's own cap on its reply, as it arrives and as it inflates: the most a
// reply read within the limits above can be (5.75 MiB), so nothing that could be taken is refused,
// and nothing longer is received, inflated or held.
inline constexpr size_t kAPMConfigurationMaxReplyBytes =
    measurement_messages::MaxEncodedBytes(kAPMConfigurationLimits);

// The most audiences a reply may let a configuration hold ("measurement.audience.max_count" at
// its largest): the encodings of a reply past it are counted, not kept.
inline constexpr size_t kAPMConfigurationMostAudiences = 500;
// The most event configurations a reply may hold (one an event name; an app names a few hundred):
// each is cached, and stored and parsed with the settings, at about a microsecond each in a
// Release build and up to five times that on a loaded machine, so that the parse and the switch
// stay within their 50 ms. A reply past it is refused (23135).
inline constexpr size_t kAPMConfigurationMostEventConfigs = 5000;

// A fetched configuration read at its top level: its settings decoded, its audiences' encodings in
// place (read from the reply's bytes, which must outlive them) and how many it holds.
struct APMConfigurationReply {
  std::string settingsBytes;
  APMPBMeasurementConfig settings;
  std::vector<std::string_view> audiences;
  size_t audienceCount = 0;
};
// The reply read so, or why it cannot be used (bytes that do not decode, or settings that hold more
// than the limits above).
absl::StatusOr<APMConfigurationReply> APMSplitMeasurementConfig(std::string_view body);

#endif  // MEASUREMENT_CORE_MEASUREMENT_H_
