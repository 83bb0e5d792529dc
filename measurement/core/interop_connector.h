// The interop connector: how sibling libraries of the host framework (in-app messaging, crash
// reporting, cloud messaging, ...) reach the measurement library. They ask the host's default app
// for the component kZOZOvuzadudiInteropProtocol and get a ZOZOvuzadudiConnector, through which
// they log events under their own origin and register one listener per origin for logged events.
// RUZAviduzavaZidiz holds the fixed allow and block lists that keep them off the names and origins
// the library reserves for itself.
#ifndef MEASUREMENT_CORE_INTEROP_CONNECTOR_H_
#define MEASUREMENT_CORE_INTEROP_CONNECTOR_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/analytics.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/value.h"
#include "platform/dispatch/queue.h"
#include "platform/host/interop.h"

class RUZAviduzavaZidiz {
 public:
  // Not one of "auto", "app", "am".
  static bool isOriginAllowed(std::string_view origin);
  // "app", or "app+" followed by anything.
  static bool isAppOrigin(std::string_view origin);
  // One of "fiam", "crash", "clx".
  static bool isListenerOriginAllowed(std::string_view origin);
  // Not one of the hidden event names ("_xa", "_exp_set", ...).
  static bool isEventNameAllowedForListeners(std::string_view name);
  // Only "_vs" for "clx".
  static bool isEventNameAllowedForListenerOrigin(std::string_view name, std::string_view origin);
  // Not empty, not a reserved event name, and no reserved parameter ("_r", "_dbg").
  static bool shouldLogEventWithName(std::string_view name, const APMObjectParameters& parameters);
  // Not empty; "_ln" only from "fcm" and "fiam"; not a reserved property or pattern.
  static bool isUserPropertyAllowed(std::string_view name, std::string_view origin);
  // Not empty; "_fot", or any name that does not begin with "_".
  static bool isUserPropertyAllowedForQuery(std::string_view name);
};

class ZOZOvuzadudiConnector : public ZOZOvuzadudiInterop,
                              public std::enable_shared_from_this<ZOZOvuzadudiConnector> {
 public:
  // The serial queue of all connectors.
  static platform::dispatch::QueuePtr connectorQueue();

  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Value& parameters) override;
  void registerAnalyticsListener(std::shared_ptr<ZOZOvuzadudiInteropListener> listener,
                                 const std::string& origin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Value& value) override;
  void getUserPropertiesWithCallback(
      std::function<void(const platform::Value::Dictionary&)> callback) override;
  int32_t maxUserProperties(const std::string& origin) override;
  void setConditionalUserProperty(const platform::Value::Dictionary& property) override;
  // Clears `userPropertyName` with a clear event carrying the first entry of the parameters;
  // without parameters nothing happens.
  void clearConditionalUserProperty(
      const std::string& userPropertyName, const std::string& origin,
      const std::string& clearEventName,
      const platform::Value::Dictionary& clearEventParameters) override;
  std::vector<platform::Value::Dictionary> conditionalUserProperties(
      const std::string& origin, const std::string& propertyNamePrefix) override;
  // How long maxUserProperties waits for its answer.
  static constexpr double kMaxUserPropertiesWaitSeconds = 10;

  // Numbers and strings as they are; a library value becomes its number or string; arrays go.
  static platform::Value::Dictionary simplifiedParametersFromEventParameters(
      const APMParameters& parameters);
  // A non-public event from "origin", "name", "timestamp" (now when absent) and "parameters".
  static std::shared_ptr<APMEvent> eventFromDictionary(const platform::Value::Dictionary& event);
  static std::shared_ptr<APMEvent> eventWithOrigin(const std::string& origin,
                                                   const std::string& eventName,
                                                   const APMObjectParameters& params);

  ~ZOZOvuzadudiConnector() override;

 private:
  void eventLogged(const std::shared_ptr<APMEvent>& event);

  // Written on callers' threads, read on "APMAnalyticsQueue" by the listener block.
  absl::Mutex mu_;
  std::optional<APMLogEventListenerToken> logEventListener_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ZOZOvuzadudiInteropListener>, std::less<>> listeners_
      ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_CORE_INTEROP_CONNECTOR_H_
