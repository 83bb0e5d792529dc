// The entry object's part in URLs opened into the app: opened URLs, continued web links and
// background-session events from the app-delegate interceptor, the open-URL listener, and the
// interceptor's installation.
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/analytics.h"
#include "measurement/core/app_delegate_interceptor.h"
#include "measurement/core/measurement.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/utilities/app_delegate_proxy.h"
#include "platform/utilities/network.h"

namespace {

// Written and called on the serial queue; the lock only keeps tests on other runtimes apart.
ABSL_CONST_INIT platform::dispatch::ProcessMutex gOpenURLListenerMuHolder;
ABSL_CONST_INIT absl::Mutex& gOpenURLListenerMu = gOpenURLListenerMuHolder.get();
// The one listener slot, allocated once and never freed. Callers must hold gOpenURLListenerMu.
APMOpenURLListener& openURLListener() ABSL_EXCLUSIVE_LOCKS_REQUIRED(gOpenURLListenerMu) {
  static auto* listener = new APMOpenURLListener;
  return *listener;
}

}  // namespace

void APMAnalytics::handleOpenURL(const platform::URL& url) {
  // The time is read on the caller's thread, so the open is stamped when the URL arrived rather
  // than when the serial queue gets to it.
  const double now = platform::dispatch::runtimeClock()->nowSeconds();
  // Debug-mode handling runs at once on the caller's thread, before the queued work.
  APMMeasurement::handleSZTMDebugModeWithURL(url);
  dispatchAsyncOnSerialQueue([url, now] {
    if (std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance()) {
      controller->handleNonFirstOpenEventURL(url, now);
    }
    // The listener is copied under the lock and called after the lock is released, so the lock is
    // not held while the app's listener runs.
    APMOpenURLListener listener;
    {
      absl::MutexLock lock(&gOpenURLListenerMu);
      listener = openURLListener();
    }
    // When no listener has been set, the slot is empty and the call is skipped.
    if (listener) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const platform::UserActivity& activity) {
  const double now = platform::dispatch::runtimeClock()->nowSeconds();
  dispatchAsyncOnSerialQueue([activity, now] {
    // Activities that yield no link, or an empty one, are dropped. Otherwise the activity's
    // referrer goes along with the link.
    std::optional<platform::URL> link = APMMeasurement::deepLinkFromUserActivity(&activity);
    if (!link || link->string().empty()) return;
    if (std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance()) {
      controller->handleNonFirstOpenEventURL(*link, now, activity.referrerURL);
    }
  });
}

void APMAnalytics::setOpenURLListener(APMOpenURLListener listener) {
  // The assignment is queued on the same serial queue as the URL work, so URLs handled before this
  // call still reach the previous listener.
  dispatchAsyncOnSerialQueue([listener = std::move(listener)] {
    absl::MutexLock lock(&gOpenURLListenerMu);
    openURLListener() = listener;
  });
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  // Background-session events are passed on at once on the caller's thread, with no queuing and no
  // enabled check.
  VUZAvavodu::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}
