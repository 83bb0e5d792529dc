/*
 * Reads the proxy switch from the main bundle and passes installation, registration and removal of
 * app-delegate interceptors on to uikit's UIApplicationDelegateProxy; only installation checks the
 * switch.
 */
#include "platform/utilities/app_delegate_proxy.h"

#include <utility>

#include "platform/foundation/bundle_info.h"

bool VUZAzoZevararoZovozedi::isAppDelegateProxyEnabled() {
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  const platform::Value* value = bundle.object(kVUZAppDelegateProxyEnabledPlistKey);
  // A missing key leaves the proxy on, and so does a value that is not a boolean (the fall-through
  // below).
  if (value == nullptr) return true;
  if (auto flag = value->asBool()) return *flag;
  return true;
}

void VUZAzoZevararoZovozedi::proxyOriginalDelegate() {
  if (!isAppDelegateProxyEnabled()) return;
  platform::uikit::UIApplicationDelegateProxy::install();
}

std::string VUZAzoZevararoZovozedi::registerAppDelegateInterceptor(
    std::shared_ptr<platform::uikit::UIApplicationDelegate> interceptor) {
  return platform::uikit::UIApplicationDelegateProxy::registerInterceptor(std::move(interceptor));
}

void VUZAzoZevararoZovozedi::unregisterAppDelegateInterceptorWithID(const std::string& identifier) {
  platform::uikit::UIApplicationDelegateProxy::unregisterInterceptor(identifier);
}
