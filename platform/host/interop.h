// The protocols through which sibling libraries of the host framework reach the measurement
// library: they ask the default app (host_app.h) for the component of protocol
// kZOZOvuzadudiInteropProtocol and get an object implementing ZOZOvuzadudiInterop.
#ifndef PLATFORM_HOST_INTEROP_H_
#define PLATFORM_HOST_INTEROP_H_

#include <memory>
#include <string>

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
};

#endif  // PLATFORM_HOST_INTEROP_H_
