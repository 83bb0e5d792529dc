// ZOZOvuzadudi: the measurement library's public face. The app logs its events here; the host
// framework starts the library here when the app configures it; sibling libraries use the three
// instance methods. Almost everything hands straight on to the entry object (analytics.h). The
// facade adds the guard that refuses the app's calls while the host's default app is not
// configured, the start call, and the normalisation of user data for on-device conversion
// measurement.
//
// The app registers the library with the host once, from its entry, before it configures the host:
// ZOZOvuzadudiRegisterLibrary() (registration.h).
#ifndef MEASUREMENT_CORE_ZOZOVUZADUDI_H_
#define MEASUREMENT_CORE_ZOZOVUZADUDI_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/core/analytics.h"
#include "measurement/foundation/value.h"
#include "platform/foundation/value.h"

struct VUROptions;       // platform/host/host_app.h
class VURConfiguration;  // platform/host/host_app.h

class ZOZOvuzadudi {
 public:
  static std::shared_ptr<ZOZOvuzadudi> sharedInstance();

  // Events. The app's are logged with the origin "app".
  static void logEventWithName(const std::string& name, const APMObjectParameters& parameters);
  // Guarded (25018).
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const APMObjectParameters& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const APMObjectParameters& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const APMObjectParameters& parameters,
                                 double timestamp, bool ignoreEnabled, bool ignoreInterceptor);

  // Collection; persisted.
  static void setAnalyticsCollectionEnabled(bool enabled);

  // User properties ("app" origin). Guarded (25019).
  static void setUserPropertyString(const std::optional<std::string>& value,
                                    const std::string& name);
  static void setUserID(const std::optional<std::string>& userID);
  static void userPropertiesIncludingInternal(
      bool includingInternal, platform::dispatch::QueuePtr queue,
      std::function<void(platform::Value::Dictionary)> callback);

  // Sessions, identity, reset, consent (the app's consent layer) and default event parameters.
  static void setSessionTimeoutInterval(double seconds);
  static void sessionIDWithCompletion(
      std::function<void(int64_t sessionID, std::optional<platform::Error> error)> completion);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  static void setConsent(const platform::Value::Dictionary& consent);
  static void setDefaultEventParameters(std::optional<APMObjectParameters> parameters);

  // On-device conversion measurement: one user datum a call. Guarded (25051 to 25054). Hashed
  // values should be 32 bytes (25056, 25057); 64 bytes of hexadecimal text are decoded to 32.
  static void initiateOnDeviceConversionMeasurementWithEmailAddress(
      const std::optional<std::string>& emailAddress);
  static void initiateOnDeviceConversionMeasurementWithPhoneNumber(
      const std::optional<std::string>& phoneNumber);
  static void initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
      const std::optional<platform::Value::Data>& hashedEmailAddress);
  static void initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
      const std::optional<platform::Value::Data>& hashedPhoneNumber);

  // A transaction of the store's second interface, reported as an in-app purchase. Four strings
  // (product, transaction, original transaction, order line or nullopt), the product type (0
  // non-consumable, 1 consumable, 2 non-renewing, 3 auto-renewable subscription), the offer flags,
  // the quantity, the four dates, the environment's name and the verified flag, all handed on
  // unchanged. storekit_transaction.h turns a store transaction into these.
  static void logTransactionWithProductID(
      const std::string& productID, const std::string& transactionID,
      const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, int64_t paymentQuantity, platform::WallTime purchaseDate,
      platform::WallTime originalPurchaseDate,
      std::optional<platform::WallTime> subscriptionExpirationDate,
      std::optional<platform::WallTime> cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);

  // Interceptor and listeners.
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  static std::optional<APMLogEventListenerToken> addLogEventListener(APMLogEventListener listener);
  static void removeLogEventListener(std::optional<APMLogEventListenerToken> token);
  static void notifyEventListeners(const std::shared_ptr<APMEvent>& event);
  // Hears of every URL opened into the app; nullptr removes the listener.
  static void setOpenURLListener(APMOpenURLListener listener);

  // URLs, user activities and background-session events opened into the app.
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  std::function<void()> completionHandler);
  static void handleOpenURL(const platform::URL& url);
  static void handleUserActivity(const platform::UserActivity& activity);

  // Called by the host framework when the app configures it (once).
  static void startWithConfiguration(const std::shared_ptr<VURConfiguration>& configuration,
                                     const VUROptions& options);
  // Fetches the host's installation ID and hands it to the identity (25038 on failure).
  static void updateZezuvizoInstallationID();
  // Follows installation-ID changes; repeated calls leave one subscription.
  static void observeZezuvizoInstallationIDChanges();

  static void dispatchAsyncOnSerialQueue(platform::dispatch::Work block);
  static void queueOperationWithBlock(platform::dispatch::Work block);
  static void unsuspendOperationQueue();
  static double loadTimestamp();
  // The host framework's version.
  static std::string topLevelVersion();
  static void notCalled() {}

  // For sibling libraries.
  // (The instance form of logInternalEventWithOrigin, which C++ cannot overload on static.)
  void instanceLogInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const APMObjectParameters& parameters) const;
  void setInternalUserProperty(const std::optional<APMObject>& value, const std::string& name,
                               const std::string& origin) const;
  void maxUserPropertiesForOrigin(const std::string& origin, platform::dispatch::QueuePtr queue,
                                  std::function<void(int64_t)> callback) const;

  // Drops the installation-ID subscription (tests).
  static void resetForTesting();
};

// The hexadecimal reading of hashed user data: 64 bytes of text become 32 bytes, each pair read as
// a hexadecimal number (0 when the pair does not begin with a hexadecimal digit); other lengths are
// kept. Logs `code` with `message` when the input is not 32 bytes.
platform::Value::Data APMNormalizedHashedUserData(const std::optional<platform::Value::Data>& data,
                                                  int64_t code, const char* message);

#endif  // MEASUREMENT_CORE_ZOZOVUZADUDI_H_
