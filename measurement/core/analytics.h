// APMAnalytics: the measurement library's entry object. The public facade and the interop
// connector call its class methods from any thread; it owns the library's front queues, starts the
// measurement controller once, and carries every logged event to the controller in the order in
// which events were logged.
//
// Work can be logged before the library starts: it waits, in order, in the suspended operation
// queue "APMAnalyticsOperationQueue" (one wide) and is handed on when start opens it. Every queued
// block runs on the serial queue "APMAnalyticsQueue"; event timestamps are taken on
// "APMAnalyticsTimestampQueue" together with the queueing, so queued order is timestamp order.
//
// The process-wide state (queues, flags, listeners) is made on first use from the dispatch runtime
// current then; tests start each case with resetForTesting() under their own runtime.
#ifndef MEASUREMENT_CORE_ANALYTICS_H_
#define MEASUREMENT_CORE_ANALYTICS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/value.h"
#include "measurement/storage/accepted_items.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/url.h"
#include "platform/foundation/user_activity.h"
#include "platform/foundation/value.h"
#include "platform/storekit/payment_queue.h"

class VURConfiguration;  // platform/host/host_app.h

// Keys of the start options.
inline constexpr char kAPMStartOptionLogTag[] = "app_measurement_log_tag";
inline constexpr char kAPMStartOptionCollectionEnabled[] = "ZEZUVIZO_ANALYTICS_COLLECTION_ENABLED";
inline constexpr char kAPMStartOptionCollectionDeactivated[] =
    "ZEZUVIZO_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr char kAPMStartOptionConfiguration[] = "ZEZUVIZO_ANALYTICS_CONFIGURATION";
inline constexpr char kAPMStartOptionSafelistedEvents[] = "safelisted_events";
inline constexpr char kZOZOvuzadudiWillStartNotification[] = "kZOZOvuzadudiWillStartNotification";

// The options the facade hands to start: plain entries under the keys above, and the host's
// configuration object (the "ZEZUVIZO_ANALYTICS_CONFIGURATION" entry), which is not a plain value.
struct APMStartOptions {
  platform::Value::Dictionary entries;
  std::shared_ptr<VURConfiguration> configuration;
  bool empty() const { return entries.empty() && configuration == nullptr; }
};

// Takes a public event instead of the controller (installed by the app through the facade).
using APMLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name,
                       const APMObjectParameters& parameters, double timestamp)>;
// Hears of every event the controller handled, on "APMAnalyticsQueue".
using APMLogEventListener = std::function<void(const std::shared_ptr<APMEvent>& event)>;
using APMLogEventListenerToken = int64_t;
// Hears of every URL opened into the app, on "APMAnalyticsQueue", after the controller.
using APMOpenURLListener = std::function<void(const platform::URL& url)>;

class APMAnalytics {
 public:
  static constexpr std::string_view kSerialQueueLabel = "APMAnalyticsQueue";
  static constexpr std::string_view kTimestampQueueLabel = "APMAnalyticsTimestampQueue";
  static constexpr std::string_view kOperationQueueName = "APMAnalyticsOperationQueue";
  static constexpr std::string_view kSuiteName = "APMAnalyticsSuiteName";

  // The one object, for its instance methods.
  static std::shared_ptr<APMAnalytics> sharedInstance();
  // Forgets all process-wide state: the next call makes new queues on the current runtime, with the
  // load timestamp taken from its clock (tests).
  static void resetForTesting();

  // Queues.
  static platform::dispatch::QueuePtr queue();
  static void dispatchAsyncOnSerialQueue(platform::dispatch::Work block);
  static void queueOperationWithBlock(platform::dispatch::Work block);
  // Queues the block; once started, waits until the gate has handed on everything queued, closes
  // the gate and reopens it 0.5 s later from the serial queue. Before start it returns at once.
  static void queueOperationWithBlockThenWait(platform::dispatch::Work block);
  static void unsuspendOperationQueue();
  // What a finish found: whether the work ran within the timeout, the items that writes of the
  // database which failed meanwhile carried (not stored), and the items of the whole run that
  // were lost because the library could not start, each by kind.
  struct FinishReport {
    bool ranInTime = true;
    APMLostItems lostInWrites;
    APMLostItems lostToFailedStart;
    bool allSaved() const {
      return ranInTime && lostInWrites.total() == 0 && lostToFailedStart.total() == 0;
    }
    explicit operator bool() const { return allSaved(); }
  };
  // For a program that stops normally: waits until the work queued before the call has run (the
  // entry object's queues, then the controller's worker queue, where each event is written), and
  // the work it handed on in turn (listeners, and the events they log), for at most `timeout`, as
  // the background task keeps an app alive to finish its work. All saved when everything ran, no
  // write of the database failed meanwhile (a transaction, or a statement run on its own), and no
  // event or user property was lost to a failed start; at once when the library was never
  // configured (nothing queued can run then). The timeout is counted on the runtime's clock; on a
  // manual runtime's owner thread the waits run its queues.
  static FinishReport finishQueuedWork(absl::Duration timeout);
  // The items lost so far by writes of the process's measurement databases that did not commit
  // what they were given, by kind (APMDatabase::lostItems); what was lost between two readings is
  // the difference.
  static APMLostItems lostDatabaseItems();
  static bool isCurrentQueueSerialQueue();

  static double loadTimestamp();
  static void setLoadTimestamp(double seconds);

  // Start (once per process; the checks before it run at every call).
  static void startWithAppID(const std::string& appID, const std::string& origin,
                             const APMStartOptions& options);
  static void observeNotificationsForAnalyticsConfiguration(
      const std::shared_ptr<VURConfiguration>& configuration);
  static void handleSetEnabled(const platform::Notification& notification);

  // Collection on and off.
  static void setAnalyticsEnabled(bool enabled);
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  // The enabled flag (read on the serial queue; for tests and the controller's start).
  static bool isAnalyticsEnabled();
  static bool isAnalyticsCollectionDeactivated();

  // The event road.
  static void logEventWithName(const std::string& name, const APMObjectParameters& parameters);
  // A public event: the name is checked first.
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const APMObjectParameters& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const APMObjectParameters& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const APMObjectParameters& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         double timestamp, const APMObjectParameters& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const APMObjectParameters& parameters,
                                 double timestamp, bool ignoreEnabled, bool ignoreInterceptor);
  // Hands the event to the worker; called as the last step of a serial-queue block.
  // The parameters are taken by value: the block that calls it hands over its own copy.
  static void logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                              const std::string& name,
                                              APMObjectParameters parameters, double timestamp,
                                              bool ignoreEnabled, bool ignoreInterceptor,
                                              std::optional<APMParameters> addedScreenParameters);

  // User data for on-device conversion measurement (a one-entry dictionary): through the gate with
  // a wait, then to the controller while collection is on (else 25044).
  static void setUserData(const platform::Value::Dictionary& userData);

  // User properties. Names are checked on the caller's thread (the "_err" event tells what was
  // wrong); valid ones are queued to the controller with the origin "app" (strings) or "auto"
  // (numbers). A null value removes the property. "allow_personalized_ads" is the app's
  // ad-personalisation switch and is stored, not set as a property.
  static void setUserPropertyString(const std::optional<platform::Value>& value,
                                    const std::string& name);
  // A string sets "_id"; null removes "_id" and "_lair".
  static void setUserID(const std::optional<platform::Value>& userID);
  static void removeUserAttributeForName(const std::string& name);
  static void setUserAttributeNumber(const platform::Value& number, const std::string& name);
  static void removeInternalUserAttributeForName(const std::string& name);
  // For internal names and sibling libraries: any origin of 1 to 32 characters.
  void setInternalUserProperty(const std::optional<APMObject>& value, const std::string& name,
                               const std::string& origin) const;
  // The properties as a dictionary, delivered on `queue` (empty while collection is off).
  static void userPropertiesIncludingInternal(
      bool includingInternal, platform::dispatch::QueuePtr queue,
      std::function<void(platform::Value::Dictionary)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin, platform::dispatch::QueuePtr queue,
                                  std::function<void(int64_t)> callback) const;

  // Consent. The settings merge into the consent store only when their source (5 for
  // "consent_settings_tcf", 10 for "consent_settings_3p", 30 otherwise) is at least as strong as
  // the current one; the merged settings are persisted under the layer's key. One call's check,
  // merge and persist are atomic with respect to other consent calls.
  static void setConsent(const platform::Value::Dictionary& consent);
  static void setConsent(const platform::Value::Dictionary& consent, const std::string& key);
  static void loadPersistedConsentSettings();
  // 100 when none is stored.
  static int64_t persistedConsentSource();

  // Reset of all analytics data with a new app instance ID; a reset that fails (or finds no
  // controller) is retried by the controller's next start.
  static void resetAnalyticsData();
  // Nullopt while analytics storage is denied.
  static std::optional<std::string> appInstanceID();
  static void setSessionTimeoutInterval(double seconds);
  // The completion runs on a global queue; before start it gets 0 and error 13.
  static void sessionIDWithCompletion(
      std::function<void(int64_t sessionID, std::optional<platform::Error> error)> completion);
  // Nullopt clears all defaults.
  static void setDefaultEventParameters(std::optional<APMObjectParameters> parameters);
  // Main thread only (25025 elsewhere).
  static void setScreenName(std::optional<std::string> screenName,
                            std::optional<std::string> screenClass);

  // The controller's deferred-collection value ("deferred_analytics_collection" in the suite):
  // whether collection was off when the controller first decided (1) or on (0); nullopt clears it.
  static std::optional<platform::Value> deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(std::optional<platform::Value> value);

  // Consent layers the controller reads at start. The live public (third-party) and TCF settings
  // are kept in memory by the entry object's consent calls; the settings given at start are in the
  // suite under "consent_settings_on_start".
  static platform::Value::Dictionary consentSettings3P();
  static platform::Value::Dictionary consentSettingsTCF();
  static void setConsentSettings3P(platform::Value::Dictionary settings);
  static void setConsentSettingsTCF(platform::Value::Dictionary settings);
  static platform::Value::Dictionary consentSettings1PStart();
  static void removeStartUpConsentSettings();
  // Keeps consent in the suite under its layer's key ("consent_settings_tcf" for source 5,
  // "consent_settings_3p" for sources up to 20, "consent_settings" above) with "consent_source".
  static void persistConsentSettings(const platform::Value::Dictionary& settings, int64_t source);

  // Reset bookkeeping in the suite; it bridges a restart when a reset could not finish.
  static int64_t resetRetryCount();
  // A count below 1 removes the key.
  static void setResetRetryCount(int64_t count);
  static bool needFirstOpenAfterReset();
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  static void removeAppInstanceIDAfterReset();
  static std::optional<platform::Value> deferredResetOnDeniedConsent();
  static void removeDeferredResetOnDeniedConsent();
  // Removes every consent key of the suite and clears the consent state.
  static void clearConsent();

  // Optional components.
  static void maybeEnableVedAdezuvu();
  static void createAppDelegateProxy();

  // The interceptor and the log-event listeners.
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  // nullopt (25012) for an empty block. The token is returned at once; the listener is in place
  // for every event handled after the calls queued before it.
  static std::optional<APMLogEventListenerToken> addLogEventListener(APMLogEventListener listener);
  static void removeLogEventListener(std::optional<APMLogEventListenerToken> token);
  static void notifyEventListeners(const std::shared_ptr<APMEvent>& event);
  // False while no listener was ever asked for: then there is nothing to notify, and nothing to
  // copy an event for. Read where the notification would be handed over, it answers as the
  // serial queue would when the notification ran (a listener asked for later is handed over after
  // it).
  static bool mayHaveEventListeners();
  static void notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>& event);

  // URLs, user activities and background sessions opened into the app (the app-delegate
  // interceptor's calls; main thread). The time is taken at the call; the controller hears of the
  // link on the serial queue.
  static void handleOpenURL(const platform::URL& url);
  static void handleUserActivity(const platform::UserActivity& activity);
  // Stored on the serial queue (asynchronously); nullptr removes it.
  static void setOpenURLListener(APMOpenURLListener listener);
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  std::function<void()> completionHandler);

  // Purchases of the store's payment queue: the entry object's observer is added to the default
  // queue on the main queue when the library starts. Updated transactions are copied and queued
  // through the gate; on the serial queue, only while collection is on, the controller's duplicate
  // filter lets the new purchases through to the in-app purchase reporter.
  static void addPaymentQueueObserver();
  static void paymentQueueUpdatedTransactions(
      const std::shared_ptr<platform::storekit::SKPaymentQueue>& queue,
      const std::vector<platform::storekit::SKPaymentTransactionPtr>& transactions);
  // A transaction of the store's second interface, as the app read it: every argument goes
  // unchanged to the in-app purchase reporter, on the caller's thread (the reporter moves its own
  // work off it). Whether it is kept is decided where every event is: collection off drops it.
  static void logTransactionWithProductID(
      const std::string& productID, const std::string& transactionID,
      const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, int64_t paymentQuantity, platform::WallTime purchaseDate,
      platform::WallTime originalPurchaseDate,
      std::optional<platform::WallTime> subscriptionExpirationDate,
      std::optional<platform::WallTime> cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);

  // Instance form for sibling libraries: an "_aeid" string of the ads library ("am") becomes an
  // integer when it is a decimal number (else 25024 and it stays).
  // (The instance form of logInternalEventWithOrigin, which C++ cannot overload on static.)
  void instanceLogInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const APMObjectParameters& parameters) const;

  struct State;

 private:
  static std::shared_ptr<State> state();
};

// The optional tag manager's initialiser: called at start when its class ("VEDAdezuvu") is
// registered (runtime_classes.h); a registered class without one logs 25016.
void APMSetVedAdezuvuInitializer(std::function<void()> initializer);

// Environment tests used by the controller and the reporters.
bool APMIsAppActive();
// The environment variable "ActivePrewarm" reads as a true boolean ("1", "YES", "true", ...).
bool APMIsActivePrewarm();
// The main bundle's information dictionary holds "UIApplicationSceneManifest".
bool APMAppHasSceneManifest();

#endif  // MEASUREMENT_CORE_ANALYTICS_H_
