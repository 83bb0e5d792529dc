/*
 * Tracks which screen the app shows and logs a screen view event ("_vs") when it changes.
 * Appearance callbacks keep a stack of weak controllers per key window, and
 * findCurrentViewController picks one from it. trackScreenWithParameters and setScreenName supply
 * screens by hand. Each path makes an APMScreen with a fresh instance ID, makes it current under
 * mu_, tells the session reporter and screen observer through APMReporterHooks, and logs with
 * current (_si/_sc/_sn) and previous (_pi/_pc/_pn) screen parameters. Application notifications
 * maintain appActive_ and appHasBeenInitialized_, which decide when views are held back.
 */
#include "measurement/data/screen_view_reporter.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "measurement/data/reporter_hooks.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/foundation/bundle_info.h"
#include "platform/uikit/containers.h"
#include "platform/uikit/navigation.h"

namespace {

using platform::uikit::UIViewController;

ABSL_CONST_INIT platform::dispatch::ProcessMutex gReporterMuHolder;
// gReporterMu refers to the holder's mutex and guards only the shared instance slot, not the
// reporter's own state, which mu_ guards.
ABSL_CONST_INIT absl::Mutex& gReporterMu = gReporterMuHolder.get();
std::shared_ptr<APMScreenViewReporter>& sharedReporter() {
  // Heap-allocated and never deleted, so the slot survives static destruction.
  static auto* reporter = new std::shared_ptr<APMScreenViewReporter>;
  return *reporter;
}

// A screen parameter of a logged screen view: absent is fine; present, it must be a string that
// passes the screen value check (false otherwise).
bool readScreenParameter(const APMObjectParameters& parameters, std::string_view name,
                         std::optional<std::string>* out) {
  // A missing parameter is acceptable and leaves *out untouched; only a present value is checked.
  auto it = parameters.find(name);
  if (it == parameters.end()) return true;
  const std::string* text = nullptr;
  // The value may be either an APMValue or a platform::Value; in both cases only a string is
  // accepted.
  if (const auto* value = std::get_if<APMValue>(&it->second)) {
    text = value->stringValue();
  } else {
    text = std::get<platform::Value>(it->second).asString();
  }
  // A non-string value, e.g. a number passed as screen_name, fails here, and the caller drops the
  // whole screen view.
  if (text == nullptr) return false;
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidScreenParameterValue(std::string_view(*text), &failure)) {
    return false;
  }
  *out = *text;
  return true;
}

bool validScreenValue(const std::optional<std::string>& text) {
  // nullopt passes. An empty string is not rejected outright here but is left to the validator,
  // unlike validScreenText further down.
  if (!text.has_value()) return true;
  int64_t failure = 0;
  return APMDataTypeValidator::isValidScreenParameterValue(std::string_view(*text), &failure);
}

std::shared_ptr<platform::uikit::UIWindow> keyWindow() {
  auto app = platform::uikit::UIApplication::shared();
  return app == nullptr ? nullptr : app->keyWindow();
}

bool isContainer(const std::shared_ptr<UIViewController>& controller) {
  // Only the three container kinds that descend() steps into count, so the descent loop stops at
  // any other controller.
  return dynamic_cast<platform::uikit::UINavigationController*>(controller.get()) != nullptr ||
         dynamic_cast<platform::uikit::UITabBarController*>(controller.get()) != nullptr ||
         dynamic_cast<platform::uikit::UIPageViewController*>(controller.get()) != nullptr;
}

// One step into what a controller shows: a navigation controller's visible controller, a tab bar
// controller's selected one, a page controller's first page; any other controller's presented
// controller, or itself while it is being presented; else nothing.
std::shared_ptr<UIViewController> descend(const std::shared_ptr<UIViewController>& controller) {
  if (auto* nav = dynamic_cast<platform::uikit::UINavigationController*>(controller.get())) {
    return nav->visibleViewController();
  }
  if (auto* tabs = dynamic_cast<platform::uikit::UITabBarController*>(controller.get())) {
    return tabs->selectedViewController();
  }
  if (auto* pages = dynamic_cast<platform::uikit::UIPageViewController*>(controller.get())) {
    return pages->viewControllers().empty() ? nullptr : pages->viewControllers().front();
  }
  // A presented controller takes precedence over the controller presenting it.
  if (auto presented = controller->presentedViewController()) return presented;
  return controller->isBeingPresented() ? controller : nullptr;
}

}  // namespace

bool APMIsAutomaticScreenReportingEnabled() {
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  const platform::Value* value = bundle.object("ZezuvizoScreenReportingEnabled");
  // The second key is consulted only when the first is absent, so a present first key decides
  // alone.
  if (value == nullptr) value = bundle.object("ZezuvizoAutomaticScreenReportingEnabled");
  // A missing or non-numeric value leaves reporting enabled; e.g. a string value is ignored.
  if (value == nullptr || !value->isNumber()) return true;
  return value->toBool().value_or(true);
}

std::string APMShortClassName(std::string_view className) {
  const size_t dot = className.rfind('.');
  // Keeps the text after the last dot. For example, "App.HomeController" gives "HomeController",
  // while "App." (trailing dot) and "Home" (no dot) are returned unchanged.
  if (dot == std::string_view::npos || dot + 1 == className.size()) return std::string(className);
  return std::string(className.substr(dot + 1));
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  std::shared_ptr<APMScreenViewReporter> made;
  {
    absl::MutexLock lock(&gReporterMu);
    auto& reporter = sharedReporter();
    if (reporter != nullptr) return reporter;
    // The instance is published under the lock, so concurrent callers all receive the same one.
    reporter = made = std::make_shared<APMScreenViewReporter>();
  }
  // Runs after construction and outside the lock because it needs weak_from_this, which works only
  // once a shared_ptr owns the object. A racing caller may get the instance before its observers
  // are installed.
  made->startObserving();
  return made;
}

void APMScreenViewReporter::resetSharedInstanceForTesting() {
  std::shared_ptr<APMScreenViewReporter> old;
  {
    absl::MutexLock lock(&gReporterMu);
    old = std::move(sharedReporter());
    sharedReporter() = nullptr;
  }
  // Observers are removed outside gReporterMu. The old instance may live on if others still hold
  // it, but it stops receiving notifications.
  if (old) old->stopObserving();
}

// The instance ID starts at a random value, so the first screen's ID is that value plus one.
APMScreenViewReporter::APMScreenViewReporter()
    : queue_(platform::dispatch::makeSerialQueue("APMScreenViewReporter")),
      automatic_(APMIsAutomaticScreenReportingEnabled()),
      currentScreenInstanceID_(APMNumericUtil::randomInt64()) {
  // The application tells of becoming active only on a change: one that is active when the
  // reporter is made has been active, so that screen views while it is in the background later
  // are held back from the first time on. (Made on the main thread, at the library's
  // registration.)
  if (auto app = platform::uikit::UIApplication::shared()) {
    const bool active = app->applicationState() == platform::uikit::UIApplicationState::kActive;
    absl::MutexLock lock(&mu_);
    appActive_ = active;
    appHasBeenInitialized_ = active;
  }
}

APMScreenViewReporter::~APMScreenViewReporter() { stopObserving(); }

void APMScreenViewReporter::startObserving() {
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  auto center = platform::NotificationCenter::defaultCenter();
  // The lambda captures by reference and is used only within this function. Each token goes into
  // observers_ so that stopObserving can remove it.
  auto observe = [&](const char* name, void (APMScreenViewReporter::*handler)()) {
    observers_.push_back(
        center->addObserverForName(name, nullptr, [weak, handler](const platform::Notification&) {
          // Handlers hold only a weak pointer, so a notification arriving after the reporter is
          // destroyed does nothing.
          if (auto self = weak.lock()) ((*self).*handler)();
        }));
  };
  observe(platform::uikit::UIApplicationDidBecomeActiveNotification,
          &APMScreenViewReporter::handleApplicationDidBecomeActive);
  observe(platform::uikit::UIApplicationWillResignActiveNotification,
          &APMScreenViewReporter::handleApplicationWillResignActive);
  observe(platform::uikit::UIApplicationDidEnterBackgroundNotification,
          &APMScreenViewReporter::handleApplicationDidEnterBackground);
  observe(platform::uikit::UIWindowDidResignKeyNotification,
          &APMScreenViewReporter::handleWindowDidResign);
  // With automatic reporting off, the application-state notifications are still observed because
  // manual screen views depend on appActive_. No appearance observer is installed, so controller
  // transitions never reach the stacks.
  if (!automatic_) {
    APMLog(6, 36001,
           "Analytics screen reporting is disabled. UIViewController transitions will not be "
           "logged.");
    return;
  }
  appearanceToken_ =
      UIViewController::addAppearanceObserver([weak](UIViewController& controller, bool appeared) {
        auto self = weak.lock();
        if (self == nullptr) return;
        // Requires the controller to be owned by a shared_ptr.
        auto shared = controller.shared_from_this();
        if (appeared) {
          self->viewControllerDidAppear(shared);
        } else {
          self->viewControllerDidDisappear(shared);
        }
      });
}

void APMScreenViewReporter::stopObserving() {
  auto center = platform::NotificationCenter::defaultCenter();
  // After one call the list is empty and the token is zero, so a repeat call, as from the
  // destructor after resetSharedInstanceForTesting, removes nothing more.
  for (const auto& token : observers_) center->removeObserver(token);
  observers_.clear();
  if (appearanceToken_ != 0) UIViewController::removeAppearanceObserver(appearanceToken_);
  appearanceToken_ = 0;
}

bool APMScreenViewReporter::isAppActive() const {
  absl::MutexLock lock(&mu_);
  return appActive_;
}

void APMScreenViewReporter::setAppActive(bool active) {
  absl::MutexLock lock(&mu_);
  appActive_ = active;
  // appHasBeenInitialized_ only ever turns true. It separates "never active yet" (views allowed)
  // from "was active, now is not" (views held back).
  if (active) appHasBeenInitialized_ = true;
}

bool APMScreenViewReporter::appHasBeenInitialized() const {
  absl::MutexLock lock(&mu_);
  return appHasBeenInitialized_;
}

int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  absl::MutexLock lock(&mu_);
  // Wraps at the top of the range instead of overflowing.
  currentScreenInstanceID_ =
      static_cast<int64_t>(static_cast<uint64_t>(currentScreenInstanceID_) + 1);
  return currentScreenInstanceID_;
}

void APMScreenViewReporter::setScreenInstanceIDForTesting(int64_t instanceID) {
  absl::MutexLock lock(&mu_);
  currentScreenInstanceID_ = instanceID;
}

APMParameters APMScreenViewReporter::screenParameters() const {
  absl::MutexLock lock(&mu_);
  APMParameters parameters;
  // Parameters are shown while active, or before the first activation; afterwards an inactive app
  // gets none.
  const bool mayShow = appActive_ || !appHasBeenInitialized_;
  if (!mayShow || !allowScreenParameters_ || !currentScreen_.has_value()) return parameters;
  // Once a screen is current, _si is always present; _sc and _sn are added only when non-empty.
  parameters.emplace("_si", APMValue(currentScreen_->instanceID));
  if (currentScreen_->className && !currentScreen_->className->empty()) {
    parameters.emplace("_sc", APMValue(*currentScreen_->className));
  }
  if (currentScreen_->name && !currentScreen_->name->empty()) {
    parameters.emplace("_sn", APMValue(*currentScreen_->name));
  }
  return parameters;
}

void APMScreenViewReporter::getScreenName(std::optional<std::string>* name,
                                          std::optional<std::string>* screenClass) const {
  absl::MutexLock lock(&mu_);
  if (name) *name = currentScreen_ ? currentScreen_->name : std::nullopt;
  if (screenClass) *screenClass = currentScreen_ ? currentScreen_->className : std::nullopt;
}

std::optional<APMScreen> APMScreenViewReporter::currentScreen() const {
  absl::MutexLock lock(&mu_);
  return currentScreen_;
}

void APMScreenViewReporter::becomeCurrent(const APMScreen& screen) {
  absl::MutexLock lock(&mu_);
  currentScreen_ = screen;
}

void APMScreenViewReporter::trackScreenWithParameters(const APMObjectParameters& parameters,
                                                      double timestamp) {
  // A manual screen view is refused only after the app has been active once and is now inactive.
  // Before the first activation it goes through.
  if (!isAppActive() && appHasBeenInitialized()) {
    APMLog(3, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  APMScreen screen;
  if (!readScreenParameter(parameters, "screen_name", &screen.name)) {
    APMLog(3, 31027, "Received invalid name for screen");
    return;
  }
  if (!readScreenParameter(parameters, "screen_class", &screen.className)) {
    APMLog(3, 31028, "Received invalid class for screen");
    return;
  }
  // With automatic reporting off and a call off the main thread, the class stays empty.
  if (!screen.className.has_value()) {
    // Off the main thread the current screen's class stands in; the ui layer's main thread is the
    // main queue, and its root controller's class is the first key window's.
    if (platform::dispatch::mainQueue()->isCurrent()) {
      if (auto window = keyWindow(); window && window->rootViewController()) {
        screen.className = APMShortClassName(window->rootViewController()->className());
      }
    } else if (automatic_) {
      if (auto current = currentScreen()) screen.className = current->className;
    }
  }
  screen.instanceID = incrementScreenInstanceID();
  // Marks the screen as manual, so the log uses origin "app" with this timestamp instead of "now".
  screen.isManuallyTracked = true;
  screen.eventTimestamp = timestamp;
  APMLog(7, 31029, "Logging screen view with screen name and screen class",
         screen.name.value_or(""), screen.className.value_or(""));
  std::optional<APMScreen> former;
  {
    // Reading the former screen and installing the new one under a single lock keeps the pair
    // consistent against concurrent changes.
    absl::MutexLock lock(&mu_);
    former = currentScreen_;
    currentScreen_ = screen;
  }
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // Work moves to the serial queue, so manual views are notified and logged in the order they were
  // tracked. The parameters are captured by copy.
  queue_->async([weak, former, screen, parameters] {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(former, screen);
    // If sanitizing fails, the event is logged with screen fields only.
    APMParameters sanitized = APMSanitizeEventParameters(parameters, "screen_view", true, false)
                                  .value_or(APMParameters());
    // The name and class are removed here because they are carried as _sn and _sc from the screen
    // itself.
    sanitized.erase("screen_name");
    sanitized.erase("screen_class");
    std::optional<APMScreen> previous;
    {
      absl::MutexLock lock(&self->mu_);
      // The previous screen is the last one actually logged, not the former current one, so _p
      // parameters describe the last logged view.
      previous = self->previousScreen_;
    }
    self->logViewScreenEventWithPreviousScreen(previous, screen, std::move(sanitized));
  });
}

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const std::optional<APMScreen>& previous, const APMScreen& current) {
  // While inactive, neither the session reporter nor the observer hears of the change.
  if (!isAppActive()) return;
  // The session reporter hears only when there was a former screen and measurement state exists.
  // The observer also hears on the first screen, with a null previous pointer.
  if (previous.has_value() && APMMeasurementState::shared().hasSharedInstance()) {
    if (auto session = APMReporterHooks::sessionReporter()) {
      session->handleScreenDidChangeFromScreen(previous, current);
    }
  }
  if (auto observer = APMReporterHooks::screenObserver()) {
    observer->handleScreenDidChangeFromScreen(previous ? &*previous : nullptr, current);
  }
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(
    const std::optional<APMScreen>& previous, const std::optional<APMScreen>& current,
    APMParameters parameters) {
  if (!current.has_value()) return;
  if (!isAppActive() && appHasBeenInitialized()) {
    APMLog(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  // insert_or_assign lets the screen's own values override caller parameters of the same name.
  for (auto& [name, value] : APMScreenViewParameters(*current))
    parameters.insert_or_assign(name, value);
  if (previous.has_value()) {
    for (auto& [name, value] : APMPreviousScreenParameters(*previous))
      parameters.insert_or_assign(name, value);
    auto config = APMMeasurementState::shared().remoteConfig();
    auto session = APMReporterHooks::sessionReporter();
    // Engagement time is attached only when remote config enables it and the returned value is at
    // least 1, e.g. 0 ms adds nothing.
    if (session && config && config->efficientEngagementReportingEnabled()) {
      const int64_t millis = session->cutFreerideEngagementTimeMillis();
      if (millis >= 1) parameters.insert_or_assign("_et", APMValue(millis));
    }
  }
  // _mst marks views logged while automatic reporting is disabled.
  if (!automatic_) parameters.insert_or_assign("_mst", APMValue(int64_t{1}));
  if (!parameters.contains("_si") && !parameters.contains("_sc") && !parameters.contains("_sn")) {
    APMLog(1, 31012, "Screen view event not logged. Screen parameters were empty");
    return;
  }
  {
    absl::MutexLock lock(&mu_);
    // previousScreen_ advances only when an event is about to be logged, so a view held back while
    // inactive leaves it unchanged.
    previousScreen_ = current;
  }
  if (current->isManuallyTracked) {
    // Manual views keep their own timestamp; automatic ones use the current time.
    APMReporterHooks::logInternalEvent("app", "_vs", parameters, current->eventTimestamp);
  } else {
    APMReporterHooks::logInternalEvent("auto", "_vs", parameters);
  }
}

void APMScreenViewReporter::setScreenName(std::optional<std::string> name,
                                          std::optional<std::string> screenClass) {
  // Requires automatic reporting, because the screen is attached to a tracked controller.
  if (!automatic_) {
    APMLog(3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  if (!validScreenValue(name)) {
    APMLog(3, 31001, "Received invalid screen name");
    return;
  }
  if (!validScreenValue(screenClass)) {
    APMLog(3, 31002, "Received invalid screen class");
    return;
  }
  std::vector<WeakController>& stack = keyWindowStack();
  // Expired entries are pruned first, so an empty stack means no live controller has appeared in
  // the key window.
  std::erase_if(stack, [](const WeakController& weak) { return weak.expired(); });
  if (stack.empty()) {
    APMLog(3, 31003,
           "setScreenName:screenClass: must be called after a view controller has appeared");
    return;
  }
  ControllerPtr top = stack.back().lock();
  // A missing class defaults to the top controller's short class name.
  if (!screenClass.has_value()) screenClass = APMShortClassName(top->className());
  std::optional<APMScreen> former = currentScreen();
  // A repeat call with the same name and class as the current screen is ignored; e.g. calling
  // twice with "Home" and no class logs once.
  if (former && former->name == name && former->className == screenClass) {
    APMLog(7, 31004, "Ignoring duplicate screen name and screen class");
    return;
  }
  APMScreen screen;
  screen.name = std::move(name);
  screen.className = std::move(screenClass);
  screen.instanceID = incrementScreenInstanceID();
  screen.isManuallySet = true;
  // The screen is stored against the controller with isManuallySet set. findCurrentViewController
  // then prefers this controller, and setCurrentViewController reuses the screen instead of making
  // a default one.
  screens_[top] = screen;
  currentViewController_ = top;
  APMLog(7, 31009, "Set screen name and screen class");
  becomeCurrent(screen);
  postScreenDidChangeNotificationWithPreviousScreen(former, screen);
  // Logs synchronously on the caller's thread, unlike trackScreenWithParameters.
  logViewScreenEventWithPreviousScreen(former, screen, {});
}

bool APMScreenViewReporter::isTrackable(const ControllerPtr& controller) const {
  if (controller == nullptr) return false;
  // Framework classes of the platform are named with a leading "_" when private.
  if (APMShortClassName(controller->className()).starts_with("_")) return false;
  auto window = controller->window();
  // The controller must be in the current key window; one in any other window is not tracked.
  return window != nullptr && window == keyWindow();
}

std::vector<APMScreenViewReporter::WeakController>& APMScreenViewReporter::keyWindowStack() {
  static std::vector<WeakController> none;
  auto window = keyWindow();
  if (window == nullptr) {
    // With no key window, a static vector is returned and cleared on each call, so anything pushed
    // into it is discarded.
    none.clear();
    return none;
  }
  // operator[] gives a new key window an empty stack.
  return stacks_[window];
}

bool APMScreenViewReporter::hasScreen(const ControllerPtr& controller) const {
  return controller != nullptr && screens_.contains(controller);
}

void APMScreenViewReporter::dropDeallocatedScreens() {
  // Entries whose controller has been destroyed are removed, so screens_ keeps no stale entries.
  std::erase_if(screens_, [](const auto& entry) { return entry.first.expired(); });
}

APMScreenViewReporter::ControllerPtr APMScreenViewReporter::findCurrentViewController(
    std::vector<WeakController>& stack) {
  // After pruning, each lock() below yields a live controller.
  std::erase_if(stack, [](const WeakController& weak) { return weak.expired(); });
  // A screen set by hand wins.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    ControllerPtr controller = it->lock();
    auto screen = screens_.find(*it);
    // A manually set screen wins from any position in the stack, as long as its controller is in a
    // window.
    if (controller->window() && screen != screens_.end() && screen->second.isManuallySet) {
      return controller;
    }
  }
  // Then, from the top, the first controller in a window that has a screen, or what it shows.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    ControllerPtr controller = it->lock();
    if (controller->window() == nullptr) continue;
    if (hasScreen(controller)) return controller;
    ControllerPtr from = controller;
    // A level of a container that shows only some of its children stands for the container.
    if (ControllerPtr parent = controller->parentViewController()) {
      const auto& siblings = parent->childViewControllers();
      // For example, in a tab bar with two children where the other tab is off screen, the tab bar
      // stands in for this child.
      const bool someHidden =
          siblings.size() > 1 && std::any_of(siblings.begin(), siblings.end(), [&](const auto& c) {
            return c != controller && c->window() == nullptr;
          });
      if (someHidden) {
        if (hasScreen(parent)) return parent;
        from = parent;
      }
    }
    ControllerPtr shown = descend(from);
    // Containers inside containers; bounded, though every step goes one level deeper.
    for (int depth = 0; shown && isContainer(shown) && depth < 64; ++depth) shown = descend(shown);
    // A result must be in a window; otherwise the next lower stack entry is tried.
    if (shown && shown->window()) return shown;
  }
  if (stack.empty()) {
    APMLog(5, 31011, "Root view controller not found");
    return nullptr;
  }
  // The bottom entry is the fallback. It is reached only when no entry yielded a controller in a
  // window.
  return stack.front().lock();
}

void APMScreenViewReporter::viewControllerDidAppear(const ControllerPtr& controller) {
  auto window = keyWindow();
  if (window == nullptr || controller == nullptr) return;
  std::vector<WeakController>& stack = stacks_[window];
  // If the window's root appears while the stack's bottom entry is a different controller, the
  // root has changed and the whole stack is discarded.
  if (controller == window->rootViewController() && !stack.empty() &&
      stack.front().lock() != controller) {
    stack.clear();
  }
  // Removing any earlier entry for this controller moves a reappearing controller to the top
  // instead of duplicating it.
  std::erase_if(stack, [&](const WeakController& weak) {
    auto entry = weak.lock();
    return entry == nullptr || entry == controller;
  });
  const bool trackable = isTrackable(controller);
  if (trackable) stack.push_back(controller);
  dropDeallocatedScreens();
  // The current controller is recomputed even when this controller is not trackable.
  ControllerPtr current = findCurrentViewController(stack);
  // Only a trackable pick becomes current, so a private framework controller never changes the
  // screen.
  if (current && isTrackable(current)) setCurrentViewController(current);
  if (auto delegate = perfDelegate_.lock())
    delegate->viewControllerDidAppear(*controller, trackable);
}

void APMScreenViewReporter::viewControllerDidDisappear(const ControllerPtr& controller) {
  auto window = keyWindow();
  if (window == nullptr) return;
  std::vector<WeakController>& stack = stacks_[window];
  // The bottom entry, the root, is kept even when it disappears; any other controller is removed.
  if (!stack.empty() && stack.front().lock() != controller) {
    std::erase_if(stack, [&](const WeakController& weak) { return weak.lock() == controller; });
  }
  ControllerPtr current = findCurrentViewController(stack);
  if (current && isTrackable(current)) setCurrentViewController(current);
  if (auto delegate = perfDelegate_.lock(); delegate && controller) {
    delegate->viewControllerDidDisappear(*controller);
  }
}

void APMScreenViewReporter::handleWindowDidResign() {
  // The recomputation uses whichever window is key when the notification arrives.
  auto window = keyWindow();
  if (window == nullptr) return;
  std::vector<WeakController>& stack = stacks_[window];
  std::erase_if(stack, [](const WeakController& weak) { return weak.expired(); });
  if (stack.empty()) return;
  ControllerPtr current = findCurrentViewController(stack);
  if (current && isTrackable(current)) setCurrentViewController(current);
}

void APMScreenViewReporter::setZezuvizoPerfDelegate(
    const std::shared_ptr<APMScreenViewPerformanceDelegate>& delegate) {
  // A null delegate clears the slot.
  if (delegate == nullptr) {
    perfDelegate_.reset();
    return;
  }
  // A delegate missing either callback is refused.
  if (!delegate->viewControllerDidAppear || !delegate->viewControllerDidDisappear) {
    APMLog(0, 31019,
           "Incompatible versions of Duruzi Analytics for Zezuvizo and Zezuvizo Performance "
           "detected. Automatic screen traces will not be captured.");
    return;
  }
  // A different live delegate is not replaced. An expired one, or the same one again, may be set.
  if (auto current = perfDelegate_.lock(); current && current != delegate) {
    APMLog(3, 31016, "Tried to override screen reporter delegate");
    return;
  }
  perfDelegate_ = delegate;
}

std::shared_ptr<APMScreenViewPerformanceDelegate> APMScreenViewReporter::zezuvizoPerfDelegate()
    const {
  return perfDelegate_.lock();
}

void APMScreenViewReporter::setCurrentViewController(const ControllerPtr& controller) {
  if (controller == nullptr) {
    APMLog(3, 31005, "Received nil view controller");
    return;
  }
  const bool enabled = APMMeasurementState::shared().isEnabled();
  // When measurement is disabled, this check is skipped and the controller is processed again.
  if (enabled && currentViewController_.lock() == controller) {
    APMLog(7, 31006, "View controller already tracked. Class, ID", controller->className());
    return;
  }
  std::string defaultClass = APMShortClassName(controller->className());
  const int64_t limit = APMConfigLimits::current()->maxPublicEventParameterValueLength();
  // The byte length is compared with the limit, and the name is cut to that many code points; e.g.
  // with a limit of 100, a 120-byte ASCII name keeps its first 100 characters.
  if (static_cast<int64_t>(defaultClass.size()) > limit) {
    std::string trimmed = apm_prefixOfCodePoints(defaultClass, limit);
    APMLog(7, 31007,
           "Trimmed name of default screen class. Original screen class, trimmed screen class",
           defaultClass, trimmed);
    defaultClass = std::move(trimmed);
  }
  if (!validScreenValue(defaultClass)) {
    APMLog(3, 31008, "Received invalid default screen class");
    return;
  }
  auto found = screens_.find(controller);
  // A controller's default screen is made once and reused, so returning to the same controller
  // gives back its original instance ID.
  if (found == screens_.end()) {
    APMScreen screen;
    screen.className = defaultClass;
    screen.instanceID = incrementScreenInstanceID();
    found = screens_.emplace(controller, screen).first;
  }
  const APMScreen screen = found->second;
  currentViewController_ = controller;
  std::optional<APMScreen> former = currentScreen();
  // A screen equal to the current one is not logged again, but the controller is still recorded as
  // current.
  if (former && former->sameScreen(screen)) return;
  if (enabled) APMLog(7, 31010, "Tracking view controller. Class, ID", controller->className());
  becomeCurrent(screen);
  postScreenDidChangeNotificationWithPreviousScreen(former, screen);
  // With automatic reporting off, the screen still becomes current and is announced, but no event
  // is logged.
  if (automatic_) logViewScreenEventWithPreviousScreen(former, screen, {});
}

void APMScreenViewReporter::handleApplicationDidBecomeActive() {
  // Marks the app active, and as initialized, before the hooks are told, so their handlers see the
  // new state.
  setAppActive(true);
  if (APMMeasurementState::shared().hasSharedInstance()) {
    if (auto session = APMReporterHooks::sessionReporter()) session->handleAppDidBecomeActive();
  }
  if (auto observer = APMReporterHooks::screenObserver()) observer->handleAppDidBecomeActive();
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // Logs the current screen again unless it is the last one logged. For example, returning from
  // the background to the same screen logs nothing, while a screen tracked while inactive is
  // logged now.
  queue_->async([weak] {
    auto self = weak.lock();
    if (self == nullptr || !self->automatic_) return;
    std::optional<APMScreen> previous, current;
    {
      absl::MutexLock lock(&self->mu_);
      previous = self->previousScreen_;
      current = self->currentScreen_;
    }
    if (!current.has_value() || (previous.has_value() && previous->sameScreen(*current))) return;
    self->logViewScreenEventWithPreviousScreen(previous, current, {});
  });
}

void APMScreenViewReporter::handleApplicationWillResignActive() {
  std::optional<APMScreen> screen;
  {
    absl::MutexLock lock(&mu_);
    // A screen is passed only with automatic reporting on, the app active and screen parameters
    // allowed; otherwise the hooks receive nothing.
    if (automatic_ && appActive_ && allowScreenParameters_) screen = currentScreen_;
  }
  if (APMMeasurementState::shared().hasSharedInstance()) {
    if (auto session = APMReporterHooks::sessionReporter()) {
      session->handleAppWillResignActiveWithScreen(screen);
    }
  }
  if (auto observer = APMReporterHooks::screenObserver()) {
    observer->handleAppWillResignActiveWithScreen(screen ? &*screen : nullptr);
  }
}

void APMScreenViewReporter::handleApplicationDidEnterBackground() {
  absl::MutexLock lock(&mu_);
  // appHasBeenInitialized_ is left unchanged, so screen views are held back until the app becomes
  // active again.
  appActive_ = false;
}

namespace {

bool validScreenText(const std::optional<std::string>& text, int64_t* failureCode) {
  // Both nullopt and empty fail before the validator runs.
  return text.has_value() && !text->empty() &&
         APMDataTypeValidator::isValidScreenParameterValue(std::string_view(*text), failureCode);
}

APMParameters screenParameters(const APMScreen& screen, const char* idKey, const char* classKey,
                               const char* nameKey, bool logged) {
  // The instance ID is always present, whatever happens to the class and name.
  APMParameters parameters{{idKey, APMValue(screen.instanceID)}};
  int64_t failure = 0;
  if (!screen.className.has_value() || screen.className->empty()) {
    if (logged) APMLog(3, 31014, "Screen class name is empty");
  } else if (!validScreenText(screen.className, &failure)) {
    if (logged) APMLog(3, 31015, "Screen class name is invalid. Error code", failure);
    // An invalid class returns the ID alone and skips the name too; e.g. an invalid class with
    // name "Home" yields only the ID key.
    return parameters;
  } else {
    parameters.emplace(classKey, APMValue(*screen.className));
  }
  // An invalid name is dropped without a message.
  if (validScreenText(screen.name, &failure)) parameters.emplace(nameKey, APMValue(*screen.name));
  return parameters;
}

}  // namespace

APMParameters APMScreenViewParameters(const APMScreen& screen) {
  return screenParameters(screen, "_si", "_sc", "_sn", true);
}

APMParameters APMPreviousScreenParameters(const APMScreen& screen) {
  // No messages are logged for problems in the previous screen's fields.
  return screenParameters(screen, "_pi", "_pc", "_pn", false);
}
