#include "platform/uikit/navigation.h"

#include "platform/uikit/application.h"

namespace platform::uikit {

UINavigationBarAppearanceProxy& UINavigationBar::appearance() {
  return UIApplication::shared()->navigationBarAppearance();
}

std::shared_ptr<UINavigationItem> UINavigationBar::topItem() const {
  return items_.empty() ? nullptr : items_.back();
}

std::shared_ptr<UINavigationItem> UINavigationBar::backItem() const {
  return items_.size() < 2 ? nullptr : items_[items_.size() - 2];
}

UINavigationController::UINavigationController() {
  const auto& proxy = UINavigationBar::appearance();
  bar_.standard_ = proxy.standardAppearance;
  bar_.scrollEdge_ = proxy.scrollEdgeAppearance;
}

void UINavigationController::viewWillLayoutSubviews() {
  auto f = UIApplication::shared()->navigationLayoutOverride();
  if (f) f(*this);
}

std::string UINavigationController::backButtonTitle(size_t level) const {
  if (level == 0 || level - 1 >= bar_.items_.size()) return "";
  const auto& previous = bar_.items_[level - 1];
  if (previous->backBarButtonItem()) return previous->backBarButtonItem()->title;
  return previous->title().empty() ? "Back" : previous->title();
}

void UINavigationController::overrideViewWillLayoutSubviews(
    std::function<void(UINavigationController&)> f) {
  UIApplication::shared()->setNavigationLayoutOverride(std::move(f));
}

}  // namespace platform::uikit
