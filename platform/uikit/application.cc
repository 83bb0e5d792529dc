/*
 * Implements the application's process-wide state. A lazily created shared UIApplication sits
 * behind a process mutex. The window list's last entry is the key window. State changes notify
 * observers and then post lifecycle notifications, and background tasks are guarded by their own
 * mutex. Deliveries into the app go to the delegate first and then to the proxy's active
 * interceptors. Console lines always reach stdout but are kept only on an application a
 * ScopedApplication installed. Whatever changes what the screens show ends in invalidateDisplay(),
 * which runs the declarative layer's hook outside its lock.
 */
#include "platform/uikit/application.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

namespace platform::uikit {

namespace {

// Constant-initialized, so shared() can be called even from other files' static initializers.
ABSL_CONST_INIT platform::dispatch::ProcessMutex sharedMuHolder;
ABSL_CONST_INIT absl::Mutex& sharedMu = sharedMuHolder.get();
std::shared_ptr<UIApplication>& sharedSlot() {
  // Never destroyed, so the shared application stays reachable during static teardown.
  static auto* slot = new std::shared_ptr<UIApplication>();
  return *slot;
}

ABSL_CONST_INIT platform::dispatch::ProcessMutex hookMuHolder;
ABSL_CONST_INIT absl::Mutex& hookMu = hookMuHolder.get();
std::function<void()>& hookSlot() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

std::string schemeOf(const URL& url) {
  std::string scheme = url.scheme();
  // Lowercased so "HTTPS:" matches "https" in the openable schemes; the unsigned char cast keeps
  // tolower defined for bytes above 127.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

UIWindow::UIWindow() = default;
UIWindow::~UIWindow() = default;

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
  // The old root loses its back-pointer before it is replaced.
  if (root_) root_->window_.reset();
  root_ = std::move(controller);
  // A weak back-pointer, so the controller does not keep its window alive.
  if (root_) root_->window_ = weak_from_this();
  invalidateDisplay();
}

void UIWindow::makeKeyAndVisible() {
  // Requires the window to be owned by a shared_ptr.
  auto self = shared_from_this();
  const auto& windows = UIApplication::shared()->windows();
  // Checked before addWindow(), so the root's didAppear fires only the first time. A window
  // already in the list is not moved to the end, so it does not become key again.
  const bool wasVisible = std::find(windows.begin(), windows.end(), self) != windows.end();
  UIApplication::shared()->addWindow(self);
  // The root controller's view appears with the window, as on the platform.
  if (!wasVisible && root_) root_->didAppear(false);
}

std::vector<std::shared_ptr<UIViewController>> UIWindow::presentationChain() const {
  std::vector<std::shared_ptr<UIViewController>> chain;
  // Follows presentedViewController() from the root; the chain is empty with no root.
  for (auto c = root_; c; c = c->presentedViewController()) chain.push_back(c);
  return chain;
}

UIApplication::UIApplication() = default;

std::shared_ptr<UIApplication> UIApplication::shared() {
  absl::MutexLock lock(&sharedMu);
  auto& slot = sharedSlot();
  // Created on first use, and again after setShared(nullptr).
  if (!slot) slot = std::make_shared<UIApplication>();
  return slot;
}

void UIApplication::setShared(std::shared_ptr<UIApplication> app) {
  absl::MutexLock lock(&sharedMu);
  sharedSlot() = std::move(app);
}

void UIApplication::addWindow(std::shared_ptr<UIWindow> window) {
  for (auto& w : windows_) {
    // A window already present is ignored: no notification, order unchanged.
    if (w == window) return;
  }
  // Read before the push, because the pushed window becomes key. The previous key window is the
  // sender of the resign notification, and nothing is posted when there was none.
  auto resigning = keyWindow();
  windows_.push_back(std::move(window));
  if (resigning) {
    NotificationCenter::defaultCenter()->postNotificationName(UIWindowDidResignKeyNotification,
                                                              resigning);
  }
  invalidateDisplay();
}

void UIApplication::removeWindow(const std::shared_ptr<UIWindow>& window) {
  // Computed before erasing. Removing a non-key or null window posts nothing.
  const bool wasKey = window && window == keyWindow();
  std::erase(windows_, window);
  if (wasKey) {
    NotificationCenter::defaultCenter()->postNotificationName(UIWindowDidResignKeyNotification,
                                                              window);
  }
  invalidateDisplay();
}

void UIApplication::setApplicationState(UIApplicationState state) {
  if (state == state_) return;
  const UIApplicationState old = state_;
  state_ = state;
  // Iterates over a copy, so an observer may add or remove observers while being called.
  auto observers = stateObservers_;
  for (auto& [token, o] : observers) o(state);
  auto center = NotificationCenter::defaultCenter();
  // Observers run before any notification. From active to background, "will resign active" is
  // posted, then "did enter background". From background to active, "will enter foreground" is
  // posted, then "did become active". From inactive to active, only "did become active" is posted.
  if (old == UIApplicationState::kActive) {
    center->postNotificationName(UIApplicationWillResignActiveNotification);
  }
  if (state == UIApplicationState::kBackground) {
    center->postNotificationName(UIApplicationDidEnterBackgroundNotification);
  }
  if (old == UIApplicationState::kBackground) {
    center->postNotificationName(UIApplicationWillEnterForegroundNotification);
  }
  if (state == UIApplicationState::kActive) {
    center->postNotificationName(UIApplicationDidBecomeActiveNotification);
  }
  invalidateDisplay();
}

void UIApplication::didFinishLaunching(const Value::Dictionary& launchOptions) {
  NotificationCenter::defaultCenter()->postNotificationName(
      UIApplicationDidFinishLaunchingNotification, nullptr,
      launchOptions.empty() ? Value() : Value(launchOptions));
}

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTaskWithName(
    std::string name, std::function<void()> expirationHandler) {
  absl::MutexLock lock(&tasksMu_);
  // Identifiers start at 1 and increase, so the first one is never kUIBackgroundTaskInvalid.
  UIBackgroundTaskIdentifier identifier = nextTaskIdentifier_++;
  backgroundTasks_.push_back({identifier, std::move(name), std::move(expirationHandler)});
  return identifier;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
  absl::MutexLock lock(&tasksMu_);
  // An unknown or already ended identifier matches nothing.
  std::erase_if(backgroundTasks_,
                [identifier](const BackgroundTask& t) { return t.identifier == identifier; });
}

std::vector<std::string> UIApplication::activeBackgroundTaskNames() const {
  absl::MutexLock lock(&tasksMu_);
  std::vector<std::string> names;
  for (const auto& t : backgroundTasks_) names.push_back(t.name);
  return names;
}

void UIApplication::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    absl::MutexLock lock(&tasksMu_);
    for (const auto& t : backgroundTasks_) {
      // Tasks without a handler are skipped; handlers are copied so the list can change while they
      // run.
      if (t.expirationHandler) handlers.push_back(t.expirationHandler);
    }
  }
  // Outside the lock: a handler ends its own task.
  for (auto& handler : handlers) handler();
}

int UIApplication::addStateObserver(std::function<void(UIApplicationState)> observer) {
  // Tokens start at 1 and are not reused after removal.
  stateObservers_.emplace_back(nextToken_, std::move(observer));
  return nextToken_++;
}

void UIApplication::removeStateObserver(int token) {
  std::erase_if(stateObservers_, [token](const auto& p) { return p.first == token; });
}

bool UIApplication::canOpenURL(const URL& url) const {
  std::string scheme = schemeOf(url);
  // A URL without a scheme is never openable. "Mailto:x" lowers to "mailto", which the default set
  // accepts.
  return !scheme.empty() && openableSchemes_.count(scheme) > 0;
}

void UIApplication::open(const URL& url, std::function<void(bool)> completion) {
  bool accepted = canOpenURL(url);
  // Recorded even when refused.
  opened_.push_back(OpenedURL{url, accepted});
  if (completion) {
    // Always posted to the main queue, so the completion never runs inside open().
    dispatch::mainQueue()->async(
        [completion = std::move(completion), accepted] { completion(accepted); });
  }
}

void UIApplication::setIncomingURLHandler(std::function<void(const URL&)> handler) {
  incomingURLHandler_ = std::move(handler);
}

bool UIApplication::openURLIntoApp(const URL& url, const Value::Dictionary& options) {
  bool handled = false;
  // Held for the call: a delegate may replace itself.
  if (std::shared_ptr<UIApplicationDelegate> delegate = delegate_;
      delegate && delegate->respondsToOpenURL()) {
    // Only the delegate's answer sets handled; interceptors' return values are ignored.
    handled = delegate->applicationOpenURL(*this, url, options);
  }
  for (const auto& interceptor : UIApplicationDelegateProxy::activeInterceptors()) {
    if (interceptor->respondsToOpenURL()) interceptor->applicationOpenURL(*this, url, options);
  }
  if (incomingURLHandler_) {
    incomingURLHandler_(url);
    // An installed handler makes the delivery count as handled whatever the delegate answered.
    handled = true;
  }
  return handled;
}

bool UIApplication::continueUserActivity(const UserActivity& activity) {
  bool handled = false;
  if (std::shared_ptr<UIApplicationDelegate> delegate = delegate_;
      delegate && delegate->respondsToContinueUserActivity()) {
    handled = delegate->applicationContinueUserActivity(*this, activity);
  }
  for (const auto& interceptor : UIApplicationDelegateProxy::activeInterceptors()) {
    if (interceptor->respondsToContinueUserActivity()) {
      interceptor->applicationContinueUserActivity(*this, activity);
    }
  }
  // No incoming handler here, so only the delegate's answer counts.
  return handled;
}

void UIApplication::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                        std::function<void()> completionHandler) {
  // Several may take the completion; the system expects it once.
  auto once = std::make_shared<std::once_flag>();
  // Every copy shares one once_flag. When the delegate and two interceptors each call their copy,
  // the handler runs once; if none calls it, it never runs.
  std::function<void()> completion = [once, handler = std::move(completionHandler)] {
    std::call_once(*once, [&] {
      if (handler) handler();
    });
  };
  if (std::shared_ptr<UIApplicationDelegate> delegate = delegate_;
      delegate && delegate->respondsToHandleEventsForBackgroundURLSession()) {
    delegate->applicationHandleEventsForBackgroundURLSession(*this, identifier, completion);
  }
  for (const auto& interceptor : UIApplicationDelegateProxy::activeInterceptors()) {
    if (interceptor->respondsToHandleEventsForBackgroundURLSession()) {
      interceptor->applicationHandleEventsForBackgroundURLSession(*this, identifier, completion);
    }
  }
}

std::vector<std::string> UIApplication::consoleLines() const {
  absl::MutexLock lock(&consoleMu_);
  // Returned by value under the lock, so printing threads cannot change the lines while the caller
  // reads them.
  return console_;
}

void UIApplication::clearConsole() {
  absl::MutexLock lock(&consoleMu_);
  console_.clear();
}

ScopedApplication::ScopedApplication() : app_(std::make_shared<UIApplication>()) {
  {
    // Set before this application becomes shared, so every line printed while it is shared is
    // kept.
    absl::MutexLock lock(&app_->consoleMu_);
    app_->keepsConsole_ = true;
  }
  {
    absl::MutexLock lock(&sharedMu);
    // Read under the same mutex that setShared() takes.
    previous_ = sharedSlot();
  }
  UIApplication::setShared(app_);
}

// The previous application may be null, in which case the next shared() creates a fresh one.
ScopedApplication::~ScopedApplication() { UIApplication::setShared(previous_); }

void consolePrint(std::string line) {
  const std::string shown = platform::terminalText(line);
  // stdout gets the terminalText() form, while the console keeps the line as given.
  std::fprintf(stdout, "%s\n", shown.c_str());
  std::fflush(stdout);
  // May create the shared application if none exists yet; a line is kept only when that
  // application keeps its console.
  auto app = UIApplication::shared();
  absl::MutexLock lock(&app->consoleMu_);
  if (app->keepsConsole_) app->console_.push_back(std::move(line));
}

UIUserInterfaceIdiom UIDevice::userInterfaceIdiom() {
  return UIApplication::shared()->device().idiom;
}

CGRect UIScreen::mainBounds() {
  // The origin is always (0, 0); the size comes from the shared application's device
  // configuration.
  return CGRect{CGPoint{0, 0}, UIApplication::shared()->device().screenSize};
}

void setDisplayInvalidationHook(std::function<void()> hook) {
  absl::MutexLock lock(&hookMu);
  hookSlot() = std::move(hook);
}

void invalidateDisplay() {
  std::function<void()> hook;
  {
    absl::MutexLock lock(&hookMu);
    // Copied out so the hook runs without the lock; it may then call setDisplayInvalidationHook()
    // or invalidateDisplay() without blocking on the non-reentrant mutex.
    hook = hookSlot();
  }
  if (hook) hook();
}

}  // namespace platform::uikit
