// UIApplication, UIWindow, UIDevice and UIScreen stand-ins: the app's process-wide state as the
// screens read it (windows, application state, device idiom and screen size), and the app's ways
// out (opening URLs, the console) recorded so tests and the browser front end can see them.
//
// There is one shared UIApplication (created empty on first use). Tests install a fresh one with
// ScopedApplication, which also gives each test its own console, haptic and URL records. The device
// and screen are configuration: set them on the shared application before building screens.
// Main thread only, except consolePrint(), which may be called from any thread. Real
// implementation.
#ifndef PLATFORM_UIKIT_APPLICATION_H_
#define PLATFORM_UIKIT_APPLICATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/url.h"
#include "platform/foundation/user_activity.h"
#include "platform/foundation/value.h"
#include "platform/uikit/app_delegate.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/types.h"
#include "platform/uikit/view_controller.h"

namespace platform::uikit {

// The application's lifecycle notifications, posted on the default notification center (no sender,
// no user info) by UIApplication::setApplicationState() and didFinishLaunching().
inline constexpr char UIApplicationDidFinishLaunchingNotification[] =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr char UIApplicationDidBecomeActiveNotification[] =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr char UIApplicationWillResignActiveNotification[] =
    "UIApplicationWillResignActiveNotification";
inline constexpr char UIApplicationDidEnterBackgroundNotification[] =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr char UIApplicationWillEnterForegroundNotification[] =
    "UIApplicationWillEnterForegroundNotification";
// Posted when a scene is about to connect to the app (sender: none).
// Posted (sender: the window) when the key window stops being key: another window was made key and
// visible over it, or it was removed.
inline constexpr char UIWindowDidResignKeyNotification[] = "UIWindowDidResignKeyNotification";
inline constexpr char UISceneWillConnectNotification[] = "UISceneWillConnectNotification";

// A background task's identifier; kUIBackgroundTaskInvalid names none.
using UIBackgroundTaskIdentifier = uint64_t;
inline constexpr UIBackgroundTaskIdentifier kUIBackgroundTaskInvalid = 0;

class UIWindowScene {};

class UIWindow : public std::enable_shared_from_this<UIWindow> {
 public:
  UIWindow();
  virtual ~UIWindow();
  UIWindow(const UIWindow&) = delete;
  UIWindow& operator=(const UIWindow&) = delete;

  std::shared_ptr<UIViewController> rootViewController() const { return root_; }
  void setRootViewController(std::shared_ptr<UIViewController> controller);
  const std::shared_ptr<UIWindowScene>& windowScene() const { return scene_; }
  void setWindowScene(std::shared_ptr<UIWindowScene> s) { scene_ = std::move(s); }
  // Adds the window to the shared application's windows (once).
  void makeKeyAndVisible();

  // The controllers on screen, root first, topmost last.
  std::vector<std::shared_ptr<UIViewController>> presentationChain() const;

 private:
  std::shared_ptr<UIViewController> root_;
  std::shared_ptr<UIWindowScene> scene_ = std::make_shared<UIWindowScene>();
};

struct DeviceConfiguration {
  UIUserInterfaceIdiom idiom = UIUserInterfaceIdiom::kPhone;
  CGSize screenSize{390, 844};  // points
};

// One haptic played or prepared: generator "impact", "notification" or "selection"; style "heavy",
// "light", ... (impact only); event "prepare", "impactOccurred", "success", "warning", "error",
// "selectionChanged".
struct HapticEvent {
  std::string generator;
  std::string style;
  std::string event;
  bool operator==(const HapticEvent&) const = default;
};

// An URL the app asked the system to open.
struct OpenedURL {
  URL url;
  bool accepted = false;  // whether a handler took it (canOpenURL's answer)
};

class UIApplication {
 public:
  UIApplication();
  static std::shared_ptr<UIApplication> shared();
  static void setShared(std::shared_ptr<UIApplication> app);

  const std::vector<std::shared_ptr<UIWindow>>& windows() const { return windows_; }
  // The key window: the last one made key and visible that is still there.
  std::shared_ptr<UIWindow> keyWindow() const {
    return windows_.empty() ? nullptr : windows_.back();
  }
  void addWindow(std::shared_ptr<UIWindow> window);
  void removeWindow(const std::shared_ptr<UIWindow>& window);

  UIApplicationState applicationState() const { return state_; }
  // Moves the app to `state` (the system does this; tests and the front end call it), tells the
  // observers and posts the lifecycle notifications of the move in the system's order: leaving
  // active posts "will resign active" first; reaching background "did enter background"; leaving
  // background "will enter foreground"; reaching active "did become active" last. No-op when
  // unchanged.
  void setApplicationState(UIApplicationState state);
  // The launch has finished: posts UIApplicationDidFinishLaunchingNotification, with the launch
  // options (UIApplicationLaunchOptions...Key entries) as its user info when there are any.
  void didFinishLaunching(const Value::Dictionary& launchOptions = {});

  // The app's delegate (app_delegate.h), or null.
  const std::shared_ptr<UIApplicationDelegate>& delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<UIApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  // Background tasks: a request for time to finish work after the app left the foreground. Each
  // begin returns a new identifier (never kUIBackgroundTaskInvalid) that must be ended once; ending
  // an unknown or already ended one does nothing. Any thread.
  UIBackgroundTaskIdentifier beginBackgroundTaskWithName(
      std::string name, std::function<void()> expirationHandler = {});
  void endBackgroundTask(UIBackgroundTaskIdentifier identifier);
  // The names of the tasks begun and not yet ended, oldest first.
  std::vector<std::string> activeBackgroundTaskNames() const;
  // The system's time is up: runs the expiration handler of every active task (on the calling
  // thread, oldest first). A handler is expected to end its task; tasks it leaves stay active.
  void expireBackgroundTasks();
  int addStateObserver(std::function<void(UIApplicationState)> observer);
  void removeStateObserver(int token);

  // Opening URLs out of the app. canOpenURL answers from the configured schemes; open() records
  // every request and calls the completion (if any) on the main queue with whether it was accepted.
  bool canOpenURL(const URL& url) const;
  void open(const URL& url, std::function<void(bool)> completion = {});
  const std::vector<OpenedURL>& openedURLs() const { return opened_; }
  void setOpenableSchemes(std::set<std::string> schemes) { openableSchemes_ = std::move(schemes); }

  // URLs opened into the app by another app (or the front end): handed to the app delegate, then
  // to the delegate proxy's interceptors, then to the installed handler, which the declarative
  // layer sets to deliver them to the screens' onOpenURL actions. Answers whether the delegate or
  // the handler took it.
  void setIncomingURLHandler(std::function<void(const URL&)> handler);
  bool openURLIntoApp(const URL& url, const Value::Dictionary& options = {});
  // A user activity continued in the app (a web link opened into it): to the delegate, then to the
  // interceptors. Answers whether the delegate took it.
  bool continueUserActivity(const UserActivity& activity);
  // Events of a background URL session for the app: to the delegate and the interceptors that
  // implement the method. Each gets the completion; it runs once, on the first call.
  void handleEventsForBackgroundURLSession(const std::string& identifier,
                                           std::function<void()> completionHandler);

  DeviceConfiguration& device() { return device_; }
  const DeviceConfiguration& device() const { return device_; }

  // Records written by the stand-ins.
  void recordHaptic(HapticEvent e) { haptics_.push_back(std::move(e)); }
  const std::vector<HapticEvent>& haptics() const { return haptics_; }
  void clearHaptics() { haptics_.clear(); }
  void recordReviewRequest() { ++reviewRequests_; }
  int reviewRequests() const { return reviewRequests_; }
  // The lines printed while a test keeps them (a ScopedApplication), as they were given.
  std::vector<std::string> consoleLines() const;
  void clearConsole();

  // Process-wide navigation-bar settings (see navigation.h).
  UINavigationBarAppearanceProxy& navigationBarAppearance() { return navigationAppearance_; }
  const std::function<void(UINavigationController&)>& navigationLayoutOverride() const {
    return navigationLayout_;
  }
  void setNavigationLayoutOverride(std::function<void(UINavigationController&)> f) {
    navigationLayout_ = std::move(f);
  }

 private:
  friend void consolePrint(std::string line);
  friend class ScopedApplication;

  std::vector<std::shared_ptr<UIWindow>> windows_;
  UIApplicationState state_ = UIApplicationState::kActive;
  std::vector<std::pair<int, std::function<void(UIApplicationState)>>> stateObservers_;
  int nextToken_ = 1;
  std::set<std::string> openableSchemes_{"http", "https", "mailto", "itms-apps", "tel"};
  std::vector<OpenedURL> opened_;
  std::function<void(const URL&)> incomingURLHandler_;
  std::shared_ptr<UIApplicationDelegate> delegate_;
  DeviceConfiguration device_;
  std::vector<HapticEvent> haptics_;
  int reviewRequests_ = 0;
  UINavigationBarAppearanceProxy navigationAppearance_;
  std::function<void(UINavigationController&)> navigationLayout_;
  struct BackgroundTask {
    UIBackgroundTaskIdentifier identifier;
    std::string name;
    std::function<void()> expirationHandler;
  };
  mutable absl::Mutex tasksMu_;
  std::vector<BackgroundTask> backgroundTasks_ ABSL_GUARDED_BY(tasksMu_);
  UIBackgroundTaskIdentifier nextTaskIdentifier_ ABSL_GUARDED_BY(tasksMu_) = 1;
  mutable absl::Mutex consoleMu_;
  // The lines printed, kept only for a test (a ScopedApplication's application): a vault that
  // runs for weeks prints them and keeps none.
  bool keepsConsole_ ABSL_GUARDED_BY(consoleMu_) = false;
  std::vector<std::string> console_ ABSL_GUARDED_BY(consoleMu_);
};

// Installs a fresh shared application for a scope (a test) and restores the previous one after.
class ScopedApplication {
 public:
  ScopedApplication();
  ~ScopedApplication();
  ScopedApplication(const ScopedApplication&) = delete;
  ScopedApplication& operator=(const ScopedApplication&) = delete;
  const std::shared_ptr<UIApplication>& app() const { return app_; }

 private:
  std::shared_ptr<UIApplication> previous_;
  std::shared_ptr<UIApplication> app_;
};

// Prints one line on standard output, as platform::terminalText() shows it, and records it as it
// is in the shared application's console when a test keeps it (a ScopedApplication).
void consolePrint(std::string line);

struct UIDevice {
  static UIUserInterfaceIdiom userInterfaceIdiom();
};
struct UIScreen {
  static CGRect mainBounds();
};

// Something the screens show changed outside the declarative layer (the chain, the app state). The
// declarative layer installs its render scheduler here; uikit only calls it.
void setDisplayInvalidationHook(std::function<void()> hook);
void invalidateDisplay();

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_APPLICATION_H_
