// The utilities' app-delegate proxy: whether the vendor's libraries may put an interceptor in
// front of the app delegate (on unless the main bundle's information dictionary holds a false
// boolean under "DuruziAppDelegateProxyEnabled"), putting the proxy in place, and registering the
// libraries' interceptors with it. The proxy is uikit's explicit hook
// (platform/uikit/app_delegate.h): the app delegate keeps its own methods and the interceptors are
// called after it. Real implementation.
#ifndef PLATFORM_UTILITIES_APP_DELEGATE_PROXY_H_
#define PLATFORM_UTILITIES_APP_DELEGATE_PROXY_H_

#include <memory>
#include <string>

#include "platform/uikit/app_delegate.h"

inline constexpr char kVUZAppDelegateProxyEnabledPlistKey[] = "DuruziAppDelegateProxyEnabled";

class VUZAzoZevararoZovozedi {
 public:
  static bool isAppDelegateProxyEnabled();
  // Puts the proxy in front of the app's delegate (once; later calls do nothing), unless the
  // switch above is off.
  static void proxyOriginalDelegate();
  // The interceptor's identifier; it is called for the app delegate's open-URL, user-activity and
  // background-session deliveries from the moment the proxy is in place.
  static std::string registerAppDelegateInterceptor(
      std::shared_ptr<platform::uikit::UIApplicationDelegate> interceptor);
  static void unregisterAppDelegateInterceptorWithID(const std::string& identifier);
};

#endif  // PLATFORM_UTILITIES_APP_DELEGATE_PROXY_H_
