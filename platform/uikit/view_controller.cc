#include "platform/uikit/view_controller.h"

#include "absl/strings/str_cat.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/log.h"
#include "platform/uikit/application.h"

namespace platform::uikit {

CGRect UIView::bounds() const { return UIScreen::mainBounds(); }

UIViewController::UIViewController() : view_(std::make_shared<UIView>()) {}

UIViewController::~UIViewController() = default;

namespace {
// The platform's own warnings (not the app's console output).
void warn(const std::string& message) { platform::log(LogLevel::kWarning, message); }
}  // namespace

std::string describe(const UIViewController* controller) {
  return controller ? absl::StrCat("<", controller->className(), ">") : "<nil>";
}

std::shared_ptr<UIWindow> UIViewController::window() const {
  const UIViewController* c = this;
  std::shared_ptr<UIViewController> holder;  // keeps presenters alive while we walk down
  while (true) {
    auto presenter = c->presenting_.lock();
    if (!presenter) break;
    holder = presenter;
    c = holder.get();
  }
  auto w = c->window_.lock();
  if (w && w->rootViewController().get() == c) return w;
  return nullptr;
}

void UIViewController::present(std::shared_ptr<UIViewController> controller, bool animated,
                               std::function<void()> completion) {
  if (!controller) return;
  const std::string what =
      absl::StrCat("Attempt to present ", describe(controller.get()), " on ", describe(this));
  if (!window()) {
    warn(absl::StrCat(what, " whose view is not in the window hierarchy."));
    return;
  }
  if (presented_) {
    warn(absl::StrCat(what, " which is already presenting ", describe(presented_.get()), "."));
    return;
  }
  if (beingPresented_ || beingDismissed_) {
    warn(absl::StrCat(what, " while a presentation is in progress."));
    return;
  }
  if (controller->presenting_.lock() || controller->window_.lock() || controller.get() == this) {
    warn(absl::StrCat("Application tried to present modally a view controller ",
                      describe(controller.get()), " that is already being presented."));
    return;
  }
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  controller->beingPresented_ = true;
  invalidateDisplay();
  std::weak_ptr<UIViewController> weak = controller;
  auto finish = [weak, animated, completion = std::move(completion)] {
    auto c = weak.lock();
    if (!c) return;
    c->beingPresented_ = false;
    c->didAppear(animated);
    invalidateDisplay();
    if (completion) completion();
  };
  if (animated) {
    dispatch::mainQueue()->asyncAfter(kTransitionDuration, std::move(finish));
  } else {
    dispatch::mainQueue()->async(std::move(finish));
  }
}

void UIViewController::dismiss(bool animated, std::function<void()> completion) {
  // The controller that goes away: what this one presents, else this one (its presenter removes
  // it).
  std::shared_ptr<UIViewController> target = presented_;
  if (!target) {
    if (!presenting_.lock()) return;
    target = shared_from_this();
  }
  if (target->beingDismissed_) return;  // already on its way out
  for (auto c = target; c; c = c->presented_) c->beingDismissed_ = true;
  invalidateDisplay();
  std::weak_ptr<UIViewController> weak = target;
  auto finish = [weak, animated, completion = std::move(completion)] {
    auto c = weak.lock();
    if (!c) return;
    c->finishDismissal(animated);
    if (completion) completion();
  };
  if (animated) {
    dispatch::mainQueue()->asyncAfter(kTransitionDuration, std::move(finish));
  } else {
    dispatch::mainQueue()->async(std::move(finish));
  }
}

void UIViewController::finishDismissal(bool animated) {
  auto self = shared_from_this();
  // Unlink the whole chain above and including this controller, then tell observers top first.
  std::vector<std::shared_ptr<UIViewController>> removed;
  for (auto c = self; c; c = c->presented_) removed.push_back(c);
  if (auto presenter = presenting_.lock(); presenter && presenter->presented_ == self) {
    presenter->presented_.reset();
  }
  for (auto& c : removed) {
    c->presented_.reset();
    c->presenting_.reset();
    c->beingDismissed_ = false;
    c->beingPresented_ = false;
  }
  invalidateDisplay();
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    (*it)->didDisappear(animated);
    auto observers = std::move((*it)->dismissalObservers_);
    (*it)->dismissalObservers_.clear();
    for (auto& o : observers) o();
  }
}

namespace {

struct AppearanceObservers {
  int next = 1;
  std::vector<std::pair<int, UIViewController::AppearanceObserver>> list;
};
// Main thread only, like the controllers themselves.
AppearanceObservers& appearanceObservers() {
  static auto* observers = new AppearanceObservers;
  return *observers;
}

void tellAppearanceObservers(UIViewController& controller, bool appeared) {
  // A copy: an observer may add or remove observers.
  auto list = appearanceObservers().list;
  for (auto& [token, observer] : list) observer(controller, appeared);
}

}  // namespace

int UIViewController::addAppearanceObserver(AppearanceObserver observer) {
  AppearanceObservers& observers = appearanceObservers();
  const int token = observers.next++;
  observers.list.emplace_back(token, std::move(observer));
  return token;
}

void UIViewController::removeAppearanceObserver(int token) {
  auto& list = appearanceObservers().list;
  std::erase_if(list, [token](const auto& entry) { return entry.first == token; });
}

void UIViewController::didAppear(bool animated) {
  viewDidAppear(animated);
  tellAppearanceObservers(*this, true);
}

void UIViewController::didDisappear(bool animated) {
  viewDidDisappear(animated);
  tellAppearanceObservers(*this, false);
}

void UIViewController::addDismissalObserver(std::function<void()> observer) {
  dismissalObservers_.push_back(std::move(observer));
}

}  // namespace platform::uikit
