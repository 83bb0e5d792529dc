// UIApplicationDelegate stand-in and the app-delegate proxy's hook.
//
// The app installs its delegate on the shared UIApplication; the system's deliveries (a URL opened
// into the app, a continued user activity, background URL-session events) reach it through
// UIApplication::openURLIntoApp(), continueUserActivity() and
// handleEventsForBackgroundURLSession(). A delegate answers respondsTo...() for each method it
// implements, as an object answers whether it responds to a selector.
//
// Libraries that want to see those deliveries without the app forwarding them register an
// interceptor with UIApplicationDelegateProxy once the proxy is installed: each delivery then goes
// to the app's delegate first and to every interceptor after it, in registration order. This is an
// explicit hook; nothing replaces the app delegate's methods. Main thread. Real implementation.
#ifndef PLATFORM_UIKIT_APP_DELEGATE_H_
#define PLATFORM_UIKIT_APP_DELEGATE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/url.h"
#include "platform/foundation/user_activity.h"
#include "platform/foundation/value.h"

namespace platform::uikit {

class UIApplication;

// Keys of the options of an opened URL, and of the launch options.
inline constexpr char UIApplicationOpenURLOptionsSourceApplicationKey[] =
    "UIApplicationOpenURLOptionsSourceApplicationKey";
inline constexpr char UIApplicationLaunchOptionsURLKey[] = "UIApplicationLaunchOptionsURLKey";
inline constexpr char UIApplicationLaunchOptionsUserActivityDictionaryKey[] =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr char UIApplicationLaunchOptionsUserActivityKey[] =
    "UIApplicationLaunchOptionsUserActivityKey";

class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;

  virtual bool respondsToOpenURL() const { return false; }
  // Whether the delegate took the URL.
  virtual bool applicationOpenURL(UIApplication& /*application*/, const URL& /*url*/,
                                  const Value::Dictionary& /*options*/) {
    return false;
  }

  virtual bool respondsToContinueUserActivity() const { return false; }
  virtual bool applicationContinueUserActivity(UIApplication& /*application*/,
                                               const UserActivity& /*activity*/) {
    return false;
  }

  virtual bool respondsToHandleEventsForBackgroundURLSession() const { return false; }
  virtual void applicationHandleEventsForBackgroundURLSession(
      UIApplication& /*application*/, const std::string& /*identifier*/,
      std::function<void()> /*completionHandler*/) {}
};

// Process-wide, as a proxy of the delegate's class would be.
class UIApplicationDelegateProxy {
 public:
  // Puts the proxy in front of the app's delegate; until then interceptors are not called.
  static void install();
  static bool isInstalled();
  // Returns the interceptor's identifier; registering the same object again returns its first one.
  static std::string registerInterceptor(std::shared_ptr<UIApplicationDelegate> interceptor);
  static void unregisterInterceptor(const std::string& identifier);
  // The interceptors to call now: none while the proxy is not installed.
  static std::vector<std::shared_ptr<UIApplicationDelegate>> activeInterceptors();
  // Uninstalls the proxy and forgets every interceptor (tests).
  static void resetForTesting();
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_APP_DELEGATE_H_
