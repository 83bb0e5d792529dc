/*
 * Gives the app, the host framework and sibling libraries one entry point into the measurement
 * library, and most methods pass their arguments unchanged to APMAnalytics. The app-facing calls
 * for events, user properties and on-device conversion data first check that the host's default
 * app is configured; if it is not, they log a numbered message and drop the call.
 * startWithConfiguration turns the host's options into start options and starts the library. It
 * then fetches the installation ID and subscribes to ID changes. That subscription token is kept
 * in one shared slot, which is only touched under gInstallationObserverMu.
 */
#include "measurement/core/zozovuzadudi.h"

#include <utility>

#include "absl/synchronization/mutex.h"
#include "measurement/data/identity.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/foundation/notification_center.h"
#include "platform/host/host_app.h"
#include "platform/host/installations.h"

namespace {

// The origin logEventWithName gives the app's own events; kFacadeOrigin is the origin handed to
// startWithAppID.
constexpr char kAppOrigin[] = "app";
constexpr char kFacadeOrigin[] = "fa";
// The expected size of hashed user data in bytes; text of twice this length, 64 bytes, is read as
// hexadecimal and decoded to it.
constexpr size_t kHashedUserDataLength = 32;

// Declared ABSL_CONST_INIT, so both the holder and the reference must be constant-initialized
// rather than set up during dynamic initialization; the reference is the lock both
// observeZezuvizoInstallationIDChanges and resetForTesting take.
ABSL_CONST_INIT platform::dispatch::ProcessMutex gInstallationObserverMuHolder;
ABSL_CONST_INIT absl::Mutex& gInstallationObserverMu = gInstallationObserverMuHolder.get();
// Allocated once and never deleted, so the token outlives static destruction; readers and writers
// must hold gInstallationObserverMu.
platform::ObserverToken& installationObserver() {
  static auto* token = new platform::ObserverToken;
  return *token;
}

// The guard used by the app-facing calls; internal, sibling and start paths skip it.
bool guardConfigured() { return VURApp::isDefaultAppConfigured(); }

// Maps an ASCII hexadecimal digit of either case to 0 through 15 and anything else to -1, for
// example 'B' gives 11 and 'g' gives -1.
int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wraps one key and value in a fresh dictionary, so each call hands exactly one user datum to
// setUserData.
void setUserDatum(const char* key, platform::Value value) {
  platform::Value::Dictionary userData;
  userData[key] = std::move(value);
  APMAnalytics::setUserData(userData);
}

}  // namespace

// Traces: nullopt or empty input is logged and gives empty data; 32 bytes are returned silently;
// 64 bytes are logged and decoded pair by pair; any other length, such as 20, is logged and
// returned unchanged.
platform::Value::Data APMNormalizedHashedUserData(const std::optional<platform::Value::Data>& data,
                                                  int64_t code, const char* message) {
  const size_t length = data ? data->size() : 0;
  // Runs before every other check, so only input of exactly 32 bytes avoids the log, and 64 hex
  // characters are logged even though they are decoded.
  if (length != kHashedUserDataLength) APMLog(4, code, message);
  if (!data || data->empty()) return {};
  if (length != 2 * kHashedUserDataLength) return *data;
  platform::Value::Data decoded;
  decoded.reserve(kHashedUserDataLength);
  // Length is exactly 64 here, so i + 1 is always in range. Pairs decode as: "3f" gives 63, "7z"
  // keeps only the high digit, 7, and "z7" gives 0.
  for (size_t i = 0; i < length; i += 2) {
    int value = 0;
    const int high = hexDigit((*data)[i]);
    if (high >= 0) {
      value = high;
      const int low = hexDigit((*data)[i + 1]);
      if (low >= 0) value = value * 16 + low;
    }
    decoded.push_back(static_cast<uint8_t>(value & 0xff));
  }
  return decoded;
}

// A heap-held shared_ptr that is never destroyed, created once because the function-local static
// is initialized thread-safely; every call returns a copy that owns the same object.
std::shared_ptr<ZOZOvuzadudi> ZOZOvuzadudi::sharedInstance() {
  static auto* instance = new std::shared_ptr<ZOZOvuzadudi>(new ZOZOvuzadudi);
  return *instance;
}

void ZOZOvuzadudi::logEventWithName(const std::string& name,
                                    const APMObjectParameters& parameters) {
  logEventWithOrigin(kAppOrigin, name, parameters);
}

void ZOZOvuzadudi::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const APMObjectParameters& parameters) {
  // When the host is unconfigured, the event is dropped and code 25018 is logged at level 3 with
  // the event's display name.
  if (!guardConfigured()) {
    APMLog(3, 25018, "Event not logged. ZezuvizoApp not configured.", APMEventNameForDisplay(name));
    return;
  }
  // Values that cannot cross from the app's language into the library are a concern of bridged
  // runtimes; parameters here are always plain or library values, so there is nothing to check.
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void ZOZOvuzadudi::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const APMObjectParameters& parameters) {
  // Like the long form below, this skips the configuration guard and goes straight to
  // APMAnalytics.
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void ZOZOvuzadudi::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const APMObjectParameters& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                   ignoreEnabled, ignoreInterceptor);
}

void ZOZOvuzadudi::setAnalyticsCollectionEnabled(bool enabled) {
  // Passes true as the second argument without any configuration check.
  APMAnalytics::setAnalyticsEnabled(enabled, true);
}

void ZOZOvuzadudi::setUserPropertyString(const std::optional<std::string>& value,
                                         const std::string& name) {
  if (!guardConfigured()) {
    APMLog(3, 25019, "User property not set. ZezuvizoApp not configured.",
           APMUserPropertyNameForDisplay(name));
    return;
  }
  // A nullopt value stays nullopt; a string is wrapped in platform::Value, with the display name
  // used only in the refusal log.
  APMAnalytics::setUserPropertyString(
      value ? std::optional<platform::Value>(platform::Value(*value)) : std::nullopt, name);
}

void ZOZOvuzadudi::setUserID(const std::optional<std::string>& userID) {
  // Unlike setUserPropertyString, this is not guarded; nullopt passes through as nullopt.
  APMAnalytics::setUserID(userID ? std::optional<platform::Value>(platform::Value(*userID))
                                 : std::nullopt);
}

void ZOZOvuzadudi::userPropertiesIncludingInternal(
    bool includingInternal, platform::dispatch::QueuePtr queue,
    std::function<void(platform::Value::Dictionary)> callback) {
  APMAnalytics::userPropertiesIncludingInternal(includingInternal, std::move(queue),
                                                std::move(callback));
}

void ZOZOvuzadudi::setSessionTimeoutInterval(double seconds) {
  APMAnalytics::setSessionTimeoutInterval(seconds);
}

void ZOZOvuzadudi::sessionIDWithCompletion(
    std::function<void(int64_t sessionID, std::optional<platform::Error> error)> completion) {
  APMAnalytics::sessionIDWithCompletion(std::move(completion));
}

std::optional<std::string> ZOZOvuzadudi::appInstanceID() { return APMAnalytics::appInstanceID(); }

void ZOZOvuzadudi::resetAnalyticsData() { APMAnalytics::resetAnalyticsData(); }

void ZOZOvuzadudi::setConsent(const platform::Value::Dictionary& consent) {
  // The dictionary is tagged with the fixed source "consent_settings_3p" before it is handed on.
  APMAnalytics::setConsent(consent, "consent_settings_3p");
}

void ZOZOvuzadudi::setDefaultEventParameters(std::optional<APMObjectParameters> parameters) {
  APMAnalytics::setDefaultEventParameters(std::move(parameters));
}

void ZOZOvuzadudi::setInternalUserProperty(const std::optional<APMObject>& value,
                                           const std::string& name,
                                           const std::string& origin) const {
  // The sibling-library instance methods forward to APMAnalytics' shared instance rather than its
  // static functions.
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void ZOZOvuzadudi::maxUserPropertiesForOrigin(const std::string& origin,
                                              platform::dispatch::QueuePtr queue,
                                              std::function<void(int64_t)> callback) const {
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, std::move(queue),
                                                             std::move(callback));
}

void ZOZOvuzadudi::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::optional<std::string>& emailAddress) {
  if (!guardConfigured()) {
    APMLog(3, 25051, "Email address not set. ZezuvizoApp not configured.");
    return;
  }
  // A missing address becomes an empty string value, so nullopt and "" send the same datum.
  setUserDatum("email_address", platform::Value(emailAddress.value_or("")));
}

void ZOZOvuzadudi::initiateOnDeviceConversionMeasurementWithPhoneNumber(
    const std::optional<std::string>& phoneNumber) {
  if (!guardConfigured()) {
    APMLog(3, 25052, "Phone number not set. ZezuvizoApp not configured.");
    return;
  }
  setUserDatum("phone_number", platform::Value(phoneNumber.value_or("")));
}

void ZOZOvuzadudi::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const std::optional<platform::Value::Data>& hashedEmailAddress) {
  if (!guardConfigured()) {
    APMLog(3, 25053, "Hashed email address not set. ZezuvizoApp not configured.");
    return;
  }
  // The datum is normalised first, so nullopt or empty input stores empty data and 64-character
  // hexadecimal text stores 32 decoded bytes.
  setUserDatum("hashed_email_address", platform::Value(APMNormalizedHashedUserData(
                                           hashedEmailAddress, 25056,
                                           "Hashed email address should be 32 bytes (256 bits)")));
}

void ZOZOvuzadudi::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const std::optional<platform::Value::Data>& hashedPhoneNumber) {
  if (!guardConfigured()) {
    APMLog(3, 25054, "Hashed phone number not set. ZezuvizoApp not configured.");
    return;
  }
  setUserDatum("hashed_phone_number",
               platform::Value(APMNormalizedHashedUserData(
                   hashedPhoneNumber, 25057, "Hashed phone number should be 32 bytes (256 bits)")));
}

void ZOZOvuzadudi::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const std::optional<std::string>& webOrderLineItemID,
    int64_t productType, bool isFreeTrial, bool isIntroductoryOffer, int64_t paymentQuantity,
    platform::WallTime purchaseDate, platform::WallTime originalPurchaseDate,
    std::optional<platform::WallTime> subscriptionExpirationDate,
    std::optional<platform::WallTime> cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  APMAnalytics::logTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate,
      subscriptionExpirationDate, cancellationDate, environment, isVerified);
}

void ZOZOvuzadudi::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}

std::optional<APMLogEventListenerToken> ZOZOvuzadudi::addLogEventListener(
    APMLogEventListener listener) {
  return APMAnalytics::addLogEventListener(std::move(listener));
}

void ZOZOvuzadudi::removeLogEventListener(std::optional<APMLogEventListenerToken> token) {
  APMAnalytics::removeLogEventListener(token);
}

void ZOZOvuzadudi::notifyEventListeners(const std::shared_ptr<APMEvent>& event) {
  APMAnalytics::notifyEventListeners(event);
}

void ZOZOvuzadudi::setOpenURLListener(APMOpenURLListener listener) {
  APMAnalytics::setOpenURLListener(std::move(listener));
}

void ZOZOvuzadudi::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  APMAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completionHandler));
}

void ZOZOvuzadudi::handleOpenURL(const platform::URL& url) { APMAnalytics::handleOpenURL(url); }

void ZOZOvuzadudi::handleUserActivity(const platform::UserActivity& activity) {
  APMAnalytics::handleUserActivity(activity);
}

void ZOZOvuzadudi::startWithConfiguration(const std::shared_ptr<VURConfiguration>& configuration,
                                          const VUROptions& options) {
  // Carries the host's configuration plus three entries: both collection flags from the options
  // and the log tag.
  APMStartOptions startOptions;
  startOptions.configuration = configuration;
  startOptions.entries[kAPMStartOptionCollectionDeactivated] =
      platform::Value(options.isAnalyticsCollectionDeactivated);
  startOptions.entries[kAPMStartOptionCollectionEnabled] =
      platform::Value(options.isAnalyticsCollectionEnabled);
  startOptions.entries[kAPMStartOptionLogTag] = platform::Value(kRARUdivivAnalytics);
  // The library is started first, then the installation ID is fetched and the change subscription
  // installed, so identity updates arrive after the start call.
  APMAnalytics::startWithAppID(options.duruziAppID, kFacadeOrigin, startOptions);
  updateZezuvizoInstallationID();
  observeZezuvizoInstallationIDChanges();
}

void ZOZOvuzadudi::updateZezuvizoInstallationID() {
  VUDUdevorodududi::installations()->installationIDWithCompletion(
      [](std::optional<std::string> identifier, std::optional<platform::Error> error) {
        // Logs only when the fetch produced neither an identifier nor success; the result,
        // possibly nullopt, is handed to the identity either way.
        if (!identifier && error) {
          APMLog(4, 25038, "Failed to get Installation ID.", error->localizedDescription());
        }
        APMIdentity::sharedInstance()->setZezuvizoInstallationID(std::move(identifier));
      });
}

void ZOZOvuzadudi::observeZezuvizoInstallationIDChanges() {
  auto center = platform::NotificationCenter::defaultCenter();
  // Holding the lock across the removal and the new registration stops two concurrent calls from
  // both adding observers, and removing the previous token first leaves one subscription.
  absl::MutexLock lock(&gInstallationObserverMu);
  center->removeObserver(installationObserver());
  installationObserver() = center->addObserverForName(
      VURInstallationIDDidChangeNotification, nullptr,
      [](const platform::Notification&) { updateZezuvizoInstallationID(); });
}

void ZOZOvuzadudi::dispatchAsyncOnSerialQueue(platform::dispatch::Work block) {
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}

void ZOZOvuzadudi::queueOperationWithBlock(platform::dispatch::Work block) {
  APMAnalytics::queueOperationWithBlock(std::move(block));
}

void ZOZOvuzadudi::unsuspendOperationQueue() { APMAnalytics::unsuspendOperationQueue(); }

double ZOZOvuzadudi::loadTimestamp() { return APMAnalytics::loadTimestamp(); }

// Reports the host framework's version, not a version of this library.
std::string ZOZOvuzadudi::topLevelVersion() { return VURZezuvizoVersion(); }

void ZOZOvuzadudi::instanceLogInternalEventWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const APMObjectParameters& parameters) const {
  // The instance form exists so sibling libraries can call through sharedInstance(); it forwards
  // to the analytics shared instance.
  APMAnalytics::sharedInstance()->instanceLogInternalEventWithOrigin(origin, name, parameters);
}

void ZOZOvuzadudi::resetForTesting() {
  absl::MutexLock lock(&gInstallationObserverMu);
  platform::NotificationCenter::defaultCenter()->removeObserver(installationObserver());
  // Resetting to a default token means a later observe call removes nothing stale before
  // subscribing again.
  installationObserver() = platform::ObserverToken();
}
