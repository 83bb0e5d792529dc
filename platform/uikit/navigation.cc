/*
 * The navigation controller filters its stack, adopts each entry as a child and defers
 * settleChildren to the end of a transition; push and pop build a new stack and go through the
 * same setter. Its bar copies the shared appearance proxy when the controller is made, and both
 * the layout override and the proxy live in the shared application.
 */
#include "platform/uikit/navigation.h"

#include <algorithm>

#include "platform/uikit/application.h"

namespace platform::uikit {

UINavigationBarAppearanceProxy& UINavigationBar::appearance() {
  return UIApplication::shared()->navigationBarAppearance();
}

std::shared_ptr<UINavigationItem> UINavigationBar::topItem() const {
  return items_.empty() ? nullptr : items_.back();
}

std::shared_ptr<UINavigationItem> UINavigationBar::backItem() const {
  // The second-to-last item: with items {A, B, C} it is B, and with fewer than two items it is
  // null.
  return items_.size() < 2 ? nullptr : items_[items_.size() - 2];
}

UINavigationController::UINavigationController() {
  const auto& proxy = UINavigationBar::appearance();
  // Copied at creation, so later proxy changes leave this bar as it was.
  bar_.standard_ = proxy.standardAppearance;
  bar_.scrollEdge_ = proxy.scrollEdgeAppearance;
}

void UINavigationController::setViewControllers(
    std::vector<std::shared_ptr<UIViewController>> controllers, bool animated) {
  std::vector<std::shared_ptr<UIViewController>> stack;
  for (auto& c : controllers) {
    if (c && c.get() != this && std::find(stack.begin(), stack.end(), c) == stack.end()) {
      stack.push_back(std::move(c));
    }
  }
  // An unchanged stack schedules no transition.
  if (stack == stack_) return;
  stack_ = std::move(stack);
  for (const auto& c : stack_) addChildViewController(c);
  afterTransition(animated, [animated](UIViewController& self) {
    auto& nav = static_cast<UINavigationController&>(self);
    nav.settleChildren(nav.stack_, animated);
  });
}

void UINavigationController::pushViewController(std::shared_ptr<UIViewController> controller,
                                                bool animated) {
  auto stack = stack_;
  // Pushing a controller already on the stack does nothing: {A, B} plus A filters back to {A, B}.
  stack.push_back(std::move(controller));
  setViewControllers(std::move(stack), animated);
}

std::shared_ptr<UIViewController> UINavigationController::popViewController(bool animated) {
  if (stack_.size() < 2) return nullptr;
  auto stack = stack_;
  auto popped = stack.back();
  stack.pop_back();
  setViewControllers(std::move(stack), animated);
  return popped;
}

std::shared_ptr<UIViewController> UINavigationController::topViewController() const {
  return stack_.empty() ? nullptr : stack_.back();
}

std::shared_ptr<UIViewController> UINavigationController::visibleViewController() const {
  // A presented controller that is being dismissed no longer counts, so the top of the stack is
  // answered instead.
  if (auto presented = presentedViewController(); presented && !presented->isBeingDismissed()) {
    return presented;
  }
  return topViewController();
}

bool UINavigationController::showsChild(const UIViewController& child) const {
  return !stack_.empty() && stack_.back().get() == &child;
}

void UINavigationController::viewWillLayoutSubviews() {
  auto f = UIApplication::shared()->navigationLayoutOverride();
  if (f) f(*this);
}

std::string UINavigationController::backButtonTitle(size_t level) const {
  // Level n reads item n-1, so level 1 uses the root's item; level 0 is checked first so that
  // level - 1 cannot wrap.
  if (level == 0 || level - 1 >= bar_.items_.size()) return "";
  const auto& previous = bar_.items_[level - 1];
  if (previous->backBarButtonItem()) return previous->backBarButtonItem()->title;
  // A previous item with no title falls back to "Back".
  return previous->title().empty() ? "Back" : previous->title();
}

void UINavigationController::overrideViewWillLayoutSubviews(
    std::function<void(UINavigationController&)> f) {
  UIApplication::shared()->setNavigationLayoutOverride(std::move(f));
}

}  // namespace platform::uikit
