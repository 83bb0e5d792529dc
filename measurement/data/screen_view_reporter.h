// APMScreenViewReporter: the app's current screen, which every event that carries no screen of its
// own is given ("_sn" name, "_sc" class, "_si" a number identifying this showing of the screen),
// and whether the app is active.
//
// Screens come from the view controllers that appear (followed through the ui layer's appearance
// observers, with automatic reporting on), from the app's own "screen_view" events and from
// setScreenName(). The screen of a window is its topmost appeared controller, looking into
// containers: a navigation controller's visible controller, a tab bar controller's selected one, a
// page controller's first page, or what another controller presents. Each new screen is reported as
// "_vs" with the screen before it ("_pn", "_pc",
// "_pi"), and the session reporter hears of screen changes and of the app's lifecycle. Screens are
// guarded by a lock; view controllers and their stacks are touched on the main thread only.
#ifndef MEASUREMENT_DATA_SCREEN_VIEW_REPORTER_H_
#define MEASUREMENT_DATA_SCREEN_VIEW_REPORTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/value.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view_controller.h"

// One screen as the reporter tracks it. Copies compare by name, class and instance ID.
struct APMScreen {
  bool isManuallySet = false;      // set by setScreenName()
  bool isManuallyTracked = false;  // came from an app "screen_view" event
  std::optional<std::string> name;
  std::optional<std::string> className;
  int64_t instanceID = 0;
  double eventTimestamp = 0;  // for manually tracked screens

  bool sameScreen(const APMScreen& other) const {
    return name == other.name && className == other.className && instanceID == other.instanceID;
  }
};

// "_si", "_sc", "_sn" of a screen: the class and name only when non-empty and valid (31014, 31015).
APMParameters APMScreenViewParameters(const APMScreen& screen);
// "_pi", "_pc", "_pn" of the screen reported before, checked the same way without logs.
APMParameters APMPreviousScreenParameters(const APMScreen& screen);

// Automatic screen reporting is on unless the app's property list holds a number under
// "ZezuvizoScreenReportingEnabled" (or, without that key,
// "ZezuvizoAutomaticScreenReportingEnabled") that is false.
bool APMIsAutomaticScreenReportingEnabled();
// The class name after its last "." (the whole name when there is none or it is the last
// character).
std::string APMShortClassName(std::string_view className);

// An observer of every view controller that appears or disappears, told whether the reporter
// tracks the controller as a screen (a performance library's screen traces). Both calls are needed:
// a delegate without either is refused.
struct APMScreenViewPerformanceDelegate {
  std::function<void(platform::uikit::UIViewController& controller, bool trackedByAnalytics)>
      viewControllerDidAppear;
  std::function<void(platform::uikit::UIViewController& controller)> viewControllerDidDisappear;
};

class APMScreenViewReporter : public std::enable_shared_from_this<APMScreenViewReporter> {
 public:
  // The shared reporter, made on first use; it then observes the application's lifecycle
  // notifications and, with automatic reporting on, every appearing view controller.
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();
  // A fresh shared reporter for the next sharedInstance() call (tests).
  static void resetSharedInstanceForTesting();

  APMScreenViewReporter();
  ~APMScreenViewReporter();

  // Whether the app is active: the application's state when the reporter is made (active without
  // an application), then what the lifecycle notifications say.
  bool isAppActive() const;
  void setAppActive(bool active);
  // Set the first time the app becomes active (or when it is active as the reporter is made);
  // screen views are never suppressed before it.
  bool appHasBeenInitialized() const;

  // The current screen's "_sn", "_sc" and "_si"; empty when no screen was set.
  APMParameters screenParameters() const;
  void getScreenName(std::optional<std::string>* name,
                     std::optional<std::string>* screenClass) const;
  std::optional<APMScreen> currentScreen() const;

  // A "screen_view" event's parameters and time (seconds since 1970): its "screen_name" and
  // "screen_class" become the current screen under a new instance ID, and "_vs" is logged
  // (asynchronously on the reporter's queue) with the event's other parameters.
  void trackScreenWithParameters(const APMObjectParameters& parameters, double timestamp);
  // The explicit screen of the topmost appeared view controller (main thread).
  void setScreenName(std::optional<std::string> name, std::optional<std::string> screenClass);

  // Called after a view controller appeared or disappeared (main thread).
  void viewControllerDidAppear(
      const std::shared_ptr<platform::uikit::UIViewController>& controller);
  void viewControllerDidDisappear(
      const std::shared_ptr<platform::uikit::UIViewController>& controller);
  void setCurrentViewController(
      const std::shared_ptr<platform::uikit::UIViewController>& controller);

  // Held weakly. Refused (31019) without both calls, and (31016) while another delegate is set;
  // null clears it. Main thread.
  void setZezuvizoPerfDelegate(const std::shared_ptr<APMScreenViewPerformanceDelegate>& delegate);
  std::shared_ptr<APMScreenViewPerformanceDelegate> zezuvizoPerfDelegate() const;

  // The key window stopped being key: the screen of the window that is key now (main thread).
  void handleWindowDidResign();
  // The application's lifecycle (main thread).
  void handleApplicationDidBecomeActive();
  void handleApplicationWillResignActive();
  void handleApplicationDidEnterBackground();

  void postScreenDidChangeNotificationWithPreviousScreen(const std::optional<APMScreen>& previous,
                                                         const APMScreen& current);
  void logViewScreenEventWithPreviousScreen(const std::optional<APMScreen>& previous,
                                            const std::optional<APMScreen>& current,
                                            APMParameters parameters);
  // The next instance ID (the last one handed out plus 1, wrapping at the top of the range).
  int64_t incrementScreenInstanceID();
  // The last instance ID handed out, in place of the random start (tests).
  void setScreenInstanceIDForTesting(int64_t instanceID);

  // Runs what the reporter queued (tests on a manual runtime drain it with the runtime).
  const platform::dispatch::QueuePtr& queue() const { return queue_; }

 private:
  using ControllerPtr = std::shared_ptr<platform::uikit::UIViewController>;
  using WeakController = std::weak_ptr<platform::uikit::UIViewController>;
  void startObserving();
  void stopObserving();
  bool isTrackable(const ControllerPtr& controller) const;
  std::vector<WeakController>& keyWindowStack();
  ControllerPtr findCurrentViewController(std::vector<WeakController>& stack);
  bool hasScreen(const ControllerPtr& controller) const;
  void dropDeallocatedScreens();
  void becomeCurrent(const APMScreen& screen);

  platform::dispatch::QueuePtr queue_;
  const bool automatic_;
  int appearanceToken_ = 0;
  std::vector<platform::ObserverToken> observers_;

  mutable absl::Mutex mu_;
  bool appActive_ ABSL_GUARDED_BY(mu_) = true;
  bool appHasBeenInitialized_ ABSL_GUARDED_BY(mu_) = false;
  bool allowScreenParameters_ ABSL_GUARDED_BY(mu_) = true;
  std::optional<APMScreen> currentScreen_ ABSL_GUARDED_BY(mu_);
  std::optional<APMScreen> previousScreen_ ABSL_GUARDED_BY(mu_);  // last reported in "_vs"
  int64_t currentScreenInstanceID_ ABSL_GUARDED_BY(mu_);

  // Main thread only: the appeared controllers of each window, and each controller's screen.
  std::map<std::weak_ptr<platform::uikit::UIWindow>, std::vector<WeakController>, std::owner_less<>>
      stacks_;
  std::map<WeakController, APMScreen, std::owner_less<>> screens_;
  WeakController currentViewController_;
  std::weak_ptr<APMScreenViewPerformanceDelegate> perfDelegate_;
};

#endif  // MEASUREMENT_DATA_SCREEN_VIEW_REPORTER_H_
