// The protocols through which sibling libraries of the host framework reach the measurement
// library: they ask the default app (host_app.h) for the component of protocol
// kZOZOvuzadudiInteropProtocol and get an object implementing ZOZOvuzadudiInterop.
#ifndef PLATFORM_HOST_INTEROP_H_
#define PLATFORM_HOST_INTEROP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

inline constexpr char kZOZOvuzadudiInteropProtocol[] = "ZOZOvuzadudiInterop";

// A sibling library's listener for the events logged under its origin. Called on the main queue.
class ZOZOvuzadudiInteropListener {
 public:
  virtual ~ZOZOvuzadudiInteropListener() = default;
  virtual void messageTriggered(const std::string& name, const platform::Value& parameters) = 0;
};

class ZOZOvuzadudiInterop {
 public:
  virtual ~ZOZOvuzadudiInterop() = default;
  // Logs an internal event under the library's own origin; `parameters` is a dictionary or null.
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Value& parameters) = 0;
  // One listener per origin; a second registration for an origin replaces the first.
  virtual void registerAnalyticsListener(std::shared_ptr<ZOZOvuzadudiInteropListener> listener,
                                         const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;

  // User properties under the library's own origin; `value` a string or number (null removes).
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Value& value) = 0;
  // The user properties a sibling may read, as a dictionary, on the connector's queue.
  virtual void getUserPropertiesWithCallback(
      std::function<void(const platform::Value::Dictionary&)> callback) = 0;
  // Blocks up to 10 seconds; 0 when no answer came.
  virtual int32_t maxUserProperties(const std::string& origin) = 0;

  // Conditional user properties, as dictionaries: "name", "origin", "value", "creationTimestamp",
  // "triggerEventName", "triggerTimeout", "timeToLive", "triggeredTimestamp", "active", and the
  // event dictionaries "triggeredEvent", "timedOutEvent", "expiredEvent" ("name", "origin",
  // "timestamp", "parameters").
  virtual void setConditionalUserProperty(const platform::Value::Dictionary& property) = 0;
  virtual void clearConditionalUserProperty(
      const std::string& userPropertyName, const std::string& origin,
      const std::string& clearEventName,
      const platform::Value::Dictionary& clearEventParameters) = 0;
  // {"name", "value" (as a string)} of each property with that origin and name prefix.
  virtual std::vector<platform::Value::Dictionary> conditionalUserProperties(
      const std::string& origin, const std::string& propertyNamePrefix) = 0;
};

#endif  // PLATFORM_HOST_INTEROP_H_
