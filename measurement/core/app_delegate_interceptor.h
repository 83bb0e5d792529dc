// APMAppDelegateInterceptor: what the library puts behind the app delegate (through the utilities'
// app-delegate proxy) so that it learns of URLs and web links opened into the app, and of
// background URL-session events, without the app forwarding them. It only hands each delivery to
// the entry object and never takes a URL away from the app: its answers are always false.
// One shared instance; main thread.
#ifndef MEASUREMENT_CORE_APP_DELEGATE_INTERCEPTOR_H_
#define MEASUREMENT_CORE_APP_DELEGATE_INTERCEPTOR_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/app_delegate.h"

class APMAppDelegateInterceptor : public platform::uikit::UIApplicationDelegate {
 public:
  static std::shared_ptr<APMAppDelegateInterceptor> sharedInstance();

  bool respondsToOpenURL() const override { return true; }
  bool applicationOpenURL(platform::uikit::UIApplication& application, const platform::URL& url,
                          const platform::Value::Dictionary& options) override;

  bool respondsToContinueUserActivity() const override { return true; }
  // A user activity without a deep link is dropped here, before anything is queued.
  bool applicationContinueUserActivity(platform::uikit::UIApplication& application,
                                       const platform::UserActivity& activity) override;

  bool respondsToHandleEventsForBackgroundURLSession() const override { return true; }
  void applicationHandleEventsForBackgroundURLSession(
      platform::uikit::UIApplication& application, const std::string& identifier,
      std::function<void()> completionHandler) override;
};

#endif  // MEASUREMENT_CORE_APP_DELEGATE_INTERCEPTOR_H_
