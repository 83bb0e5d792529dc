/*
 * Forwards app-delegate callbacks for opened URLs, continued user activities and background
 * URL-session events to their handlers, each handler getting only the part of the call it uses.
 */
#include "measurement/core/app_delegate_interceptor.h"

#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "platform/utilities/network.h"

std::shared_ptr<APMAppDelegateInterceptor> APMAppDelegateInterceptor::sharedInstance() {
  // Built once, on the first call, and never freed, so every caller shares one instance and it is
  // never destroyed during static teardown at exit.
  static auto* instance =
      new std::shared_ptr<APMAppDelegateInterceptor>(std::make_shared<APMAppDelegateInterceptor>());
  return *instance;
}

bool APMAppDelegateInterceptor::applicationOpenURL(platform::uikit::UIApplication& /*application*/,
                                                   const platform::URL& url,
                                                   const platform::Value::Dictionary& /*options*/) {
  APMAnalytics::handleOpenURL(url);
  return false;
}

bool APMAppDelegateInterceptor::applicationContinueUserActivity(
    platform::uikit::UIApplication& /*application*/, const platform::UserActivity& activity) {
  std::optional<platform::URL> link = APMMeasurement::deepLinkFromUserActivity(&activity);
  // A link whose string is empty counts as no link; the whole activity, not the extracted link, is
  // passed on.
  if (link && !link->string().empty()) APMAnalytics::handleUserActivity(activity);
  return false;
}

void APMAppDelegateInterceptor::applicationHandleEventsForBackgroundURLSession(
    platform::uikit::UIApplication& /*application*/, const std::string& identifier,
    std::function<void()> completionHandler) {
  // The completion handler is moved along and is not called here.
  VUZAvavodu::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}
