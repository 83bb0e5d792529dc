/*
 * Runs the view controller model through two kinds of link. In containment, a parent holds its
 * children and each child points back weakly; in modal presentation, a presenter holds what it
 * presents and that controller points back weakly. Presentation links live only on controllers
 * without a parent, so present, dismiss and the presented/presenting getters all act through the
 * outermost ancestor. present and dismiss change links and flags at once, then finish on the main
 * queue: after kTransitionDuration when animated, on a later turn otherwise, so completions never
 * run inside the call. Appearance flows from didAppear and didDisappear down to children and out
 * to process-wide observers, all on the main thread.
 */
#include "platform/uikit/view_controller.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/log.h"
#include "platform/uikit/application.h"

namespace platform::uikit {

// Every view reports the main screen's bounds, whichever controller owns it.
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

// Climbs through parents and presenters to the bottom controller, which must be the root of the
// window it points to. For example, b presented by a, presented by Root, reaches Root and returns
// Root's window.
std::shared_ptr<UIWindow> UIViewController::window() const {
  const UIViewController* c = this;
  std::shared_ptr<UIViewController> holder;  // keeps parents and presenters alive while we walk
  while (true) {
    if (auto parent = c->parent_.lock()) {
      // A parent that does not show this child leaves the child off screen, so the answer is null
      // even when the parent has a window.
      if (!parent->showsChild(*c)) return nullptr;
      holder = std::move(parent);
      c = holder.get();
      continue;
    }
    auto presenter = c->presenting_.lock();
    if (!presenter) break;
    holder = std::move(presenter);
    c = holder.get();
  }
  auto w = c->window_.lock();
  // A controller whose window now has a different root controller gets null.
  if (w && w->rootViewController().get() == c) return w;
  return nullptr;
}

// Null when this controller has no parent; callers then fall back to this controller's own links.
std::shared_ptr<UIViewController> UIViewController::topParent() const {
  std::shared_ptr<UIViewController> top = parent_.lock();
  while (top) {
    auto parent = top->parent_.lock();
    if (!parent) break;
    top = std::move(parent);
  }
  return top;
}

// The outermost ancestor, or this controller itself when it has no parent. shared_from_this
// requires the controller to be owned by a shared_ptr.
std::shared_ptr<UIViewController> UIViewController::chainControllerShared() {
  std::shared_ptr<UIViewController> c = shared_from_this();
  while (auto parent = c->parent_.lock()) c = std::move(parent);
  return c;
}

// A child reports what its outermost container presents, so every controller inside a container
// sees the same presentation.
std::shared_ptr<UIViewController> UIViewController::presentedViewController() const {
  auto top = topParent();
  return top ? top->presented_ : presented_;
}

std::shared_ptr<UIViewController> UIViewController::presentingViewController() const {
  auto top = topParent();
  return top ? top->presenting_.lock() : presenting_.lock();
}

void UIViewController::present(std::shared_ptr<UIViewController> controller, bool animated,
                               std::function<void()> completion) {
  if (!controller) return;
  // A child hands the call to its outermost ancestor, which keeps presentation links off any
  // controller that has a parent.
  if (parent_.lock()) {
    chainControllerShared()->present(std::move(controller), animated, std::move(completion));
    return;
  }
  const std::string what =
      absl::StrCat("Attempt to present ", describe(controller.get()), " on ", describe(this));
  // The window check comes first, so an orphan gets the hierarchy warning even when it is also
  // already presenting.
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
  // The controller must not already be presented, tied to a window, contained in a parent, or be
  // this controller itself.
  if (controller->presenting_.lock() || controller->window_.lock() || controller->parent_.lock() ||
      controller.get() == this) {
    warn(absl::StrCat("Application tried to present modally a view controller ",
                      describe(controller.get()), " that is already being presented."));
    return;
  }
  // The links are set at once, so presentedViewController reports the new controller immediately,
  // while beingPresented_ stays true until finish runs.
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  controller->beingPresented_ = true;
  invalidateDisplay();
  std::weak_ptr<UIViewController> weak = controller;
  // Holds the presented controller weakly: if it is released before the transition ends, nothing
  // runs and the completion is dropped.
  auto finish = [weak, animated, completion = std::move(completion)] {
    auto c = weak.lock();
    if (!c) return;
    c->beingPresented_ = false;
    // Still "being presented" for its own appearance callbacks, as on the platform.
    c->appearingAsPresented_ = true;
    c->didAppear(animated);
    c->appearingAsPresented_ = false;
    invalidateDisplay();
    if (completion) completion();
  };
  // Even without animation the finish is queued, not run inline, so isBeingPresented is still true
  // when present returns.
  if (animated) {
    dispatch::mainQueue()->asyncAfter(kTransitionDuration, std::move(finish));
  } else {
    dispatch::mainQueue()->async(std::move(finish));
  }
}

void UIViewController::dismiss(bool animated, std::function<void()> completion) {
  if (parent_.lock()) {
    chainControllerShared()->dismiss(animated, std::move(completion));
    return;
  }
  // The controller that goes away: what this one presents, else this one (its presenter removes
  // it).
  std::shared_ptr<UIViewController> target = presented_;
  if (!target) {
    // A controller that neither presents nor is presented has nothing to dismiss; the completion
    // is dropped.
    if (!presenting_.lock()) return;
    target = shared_from_this();
  }
  // A second dismiss while one is pending returns early, and its completion never runs.
  if (target->beingDismissed_) return;  // already on its way out
  // Marks the target and everything it presents. Root presenting a, which presents b, marks both a
  // and b.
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

// Everything is unlinked before any callback runs, so observers and didDisappear already see the
// chain cut.
void UIViewController::finishDismissal(bool animated) {
  auto self = shared_from_this();
  // Unlink the whole chain above and including this controller, then tell observers top first.
  std::vector<std::shared_ptr<UIViewController>> removed;
  for (auto c = self; c; c = c->presented_) removed.push_back(c);
  // The presenter's link is cleared only if it still points at this controller.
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
  // Walks from the top down: for a presenting b, b gets didDisappear and its observers run before
  // a's.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    (*it)->didDisappear(animated);
    // Observers are taken out and cleared, so each runs once. Observers added while they run go
    // into the emptied list and wait for the next dismissal.
    auto observers = std::move((*it)->dismissalObservers_);
    (*it)->dismissalObservers_.clear();
    for (auto& o : observers) o();
  }
}

namespace {

// Tokens start at 1 and rise with each addition, so a removed token is never handed out again.
struct AppearanceObservers {
  int next = 1;
  std::vector<std::pair<int, UIViewController::AppearanceObserver>> list;
};
// Main thread only, like the controllers themselves.
AppearanceObservers& appearanceObservers() {
  // Allocated once and never destroyed, so the registry stays usable for the life of the process.
  static auto* observers = new AppearanceObservers;
  return *observers;
}

void tellAppearanceObservers(UIViewController& controller, bool appeared) {
  // A copy: an observer may add or remove observers.
  auto list = appearanceObservers().list;
  for (auto& [token, observer] : list) observer(controller, appeared);
}

}  // namespace

// The returned token is the only handle removeAppearanceObserver accepts.
int UIViewController::addAppearanceObserver(AppearanceObserver observer) {
  AppearanceObservers& observers = appearanceObservers();
  const int token = observers.next++;
  observers.list.emplace_back(token, std::move(observer));
  return token;
}

// An unknown or already removed token removes nothing.
void UIViewController::removeAppearanceObserver(int token) {
  auto& list = appearanceObservers().list;
  std::erase_if(list, [token](const auto& entry) { return entry.first == token; });
}

// A parent marks itself, runs its own callback and tells the observers before any child appears.
void UIViewController::didAppear(bool animated) {
  appeared_ = true;
  viewDidAppear(animated);
  tellAppearanceObservers(*this, true);
  updateChildAppearance(animated);
}

// The reverse of didAppear: the children disappear first, then this controller's callback and
// observers run.
void UIViewController::didDisappear(bool animated) {
  appeared_ = false;
  updateChildAppearance(animated);
  viewDidDisappear(animated);
  tellAppearanceObservers(*this, false);
}

// Ignores null, this controller itself, and a child it already holds; a child of another parent is
// moved here. No appearance callbacks run until the children are next updated.
void UIViewController::addChildViewController(std::shared_ptr<UIViewController> child) {
  if (!child || child.get() == this || child->parent_.lock().get() == this) return;
  if (child->parent_.lock()) child->removeFromParentViewController();
  child->parent_ = weak_from_this();
  children_.push_back(std::move(child));
}

// Removing a child that had appeared sends it didDisappear(false) at once.
void UIViewController::removeFromParentViewController() {
  auto parent = parent_.lock();
  if (!parent) return;
  auto self = shared_from_this();  // the parent's vector may hold the last reference
  std::erase(parent->children_, self);
  parent_.reset();
  if (appeared_) didDisappear(false);
}

// Two passes, so every child leaving the screen disappears before any newly shown child appears;
// swapping children reports the old one's exit first.
void UIViewController::updateChildAppearance(bool animated) {
  auto children = children_;  // a copy: callbacks may change the children
  auto onScreen = [this](const UIViewController& c) {
    // A child counts as on screen only when this controller has appeared, the child still belongs
    // to it, and showsChild accepts the child.
    return appeared_ && c.parent_.lock().get() == this && showsChild(c);
  };
  for (auto& c : children) {
    if (c->appeared_ && !onScreen(*c)) c->didDisappear(animated);
  }
  for (auto& c : children) {
    if (!c->appeared_ && onScreen(*c)) c->didAppear(animated);
  }
}

// Waits as long as present and dismiss do. The callback is dropped if this controller is released
// first.
void UIViewController::afterTransition(bool animated, std::function<void(UIViewController&)> done) {
  std::weak_ptr<UIViewController> weak = weak_from_this();
  auto finish = [weak, done = std::move(done)] {
    if (auto self = weak.lock()) done(*self);
  };
  if (animated) {
    dispatch::mainQueue()->asyncAfter(kTransitionDuration, std::move(finish));
  } else {
    dispatch::mainQueue()->async(std::move(finish));
  }
}

// Appearance is updated first; then children missing from `keep` are removed, and any that still
// appeared get didDisappear(false) through removal.
void UIViewController::settleChildren(const std::vector<std::shared_ptr<UIViewController>>& keep,
                                      bool animated) {
  updateChildAppearance(animated);
  auto children = children_;
  for (auto& c : children) {
    if (std::find(keep.begin(), keep.end(), c) == keep.end()) c->removeFromParentViewController();
  }
}

// Each observer runs once, at this controller's next finished dismissal, and is then forgotten.
void UIViewController::addDismissalObserver(std::function<void()> observer) {
  dismissalObservers_.push_back(std::move(observer));
}

}  // namespace platform::uikit
