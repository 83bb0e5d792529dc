/*
 * Tab and page containers keep their children in a filtered list, make each one a child, then
 * schedule settleChildren for the end of a transition, so appearance changes come after the list
 * change. The tab container shows only its selected entry, while the page container shows every
 * entry it holds, and both report this through showsChild.
 */
#include "platform/uikit/containers.h"

#include <algorithm>
#include <utility>

namespace platform::uikit {

namespace {

// Keeps the first occurrence of each controller and drops nulls and the owner itself, so {A, B,
// null, A} becomes {A, B}.
std::vector<std::shared_ptr<UIViewController>> distinct(
    std::vector<std::shared_ptr<UIViewController>> controllers, const UIViewController* owner) {
  std::vector<std::shared_ptr<UIViewController>> out;
  for (auto& c : controllers) {
    if (c && c.get() != owner && std::find(out.begin(), out.end(), c) == out.end()) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Matches by object identity, not by value.
bool holds(const std::vector<std::shared_ptr<UIViewController>>& list,
           const UIViewController& child) {
  return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.get() == &child; });
}

}  // namespace

void UITabBarController::setViewControllers(
    std::vector<std::shared_ptr<UIViewController>> controllers) {
  tabs_ = distinct(std::move(controllers), this);
  // An index past the new list falls back to 0: with one tab, a previous index 1 selects tab 0.
  if (selected_ >= tabs_.size()) selected_ = 0;
  for (const auto& c : tabs_) addChildViewController(c);
  settle();
}

void UITabBarController::setSelectedIndex(size_t index) {
  // An out-of-range or unchanged index schedules no transition.
  if (index >= tabs_.size() || index == selected_) return;
  selected_ = index;
  settle();
}

std::shared_ptr<UIViewController> UITabBarController::selectedViewController() const {
  return selected_ < tabs_.size() ? tabs_[selected_] : nullptr;
}

bool UITabBarController::showsChild(const UIViewController& child) const {
  auto selected = selectedViewController();
  return selected && selected.get() == &child;
}

void UITabBarController::settle() {
  // Tab changes are never animated; the callback reads tabs_ when it runs, not when it is
  // scheduled.
  afterTransition(false, [](UIViewController& self) {
    auto& tabs = static_cast<UITabBarController&>(self);
    tabs.settleChildren(tabs.tabs_, false);
  });
}

void UIPageViewController::setViewControllers(
    std::vector<std::shared_ptr<UIViewController>> controllers, bool animated) {
  auto pages = distinct(std::move(controllers), this);
  // An identical page list schedules no transition.
  if (pages == pages_) return;
  pages_ = std::move(pages);
  for (const auto& c : pages_) addChildViewController(c);
  afterTransition(animated, [animated](UIViewController& self) {
    auto& pager = static_cast<UIPageViewController&>(self);
    pager.settleChildren(pager.pages_, animated);
  });
}

bool UIPageViewController::showsChild(const UIViewController& child) const {
  return holds(pages_, child);
}

}  // namespace platform::uikit
