/*
 * Sets the shared navigation-bar appearance proxy once, then hooks a layout rule into every
 * navigation controller that gives the top item an untitled plain back button.
 */
#include "app/main_navigation.h"

#include <memory>

using platform::uikit::UIBarButtonItem;
using platform::uikit::UIBarButtonItemStyle;
using platform::uikit::UIBlurEffect;
using platform::uikit::UIBlurEffectStyle;
using platform::uikit::UIColor;
using platform::uikit::UINavigationBar;
using platform::uikit::UINavigationBarAppearance;
using platform::uikit::UINavigationController;

void MainNavigation::configureAppearance() {
  UINavigationBarAppearance appearance;
  appearance.shadowColor = UIColor::lightGray().withAlphaComponent(0.5);
  appearance.backgroundEffect = UIBlurEffect::effectWithStyle(UIBlurEffectStyle::kRegular);
  auto& proxy = UINavigationBar::appearance();
  proxy.standardAppearance = appearance;
  // Both appearances get the same value, so the bar looks alike at the scroll edge and while
  // content scrolls under it.
  proxy.scrollEdgeAppearance = appearance;
  // The rule is installed as a layout hook, so items that become top later, after a push, get the
  // empty back item too.
  UINavigationController::overrideViewWillLayoutSubviews(&MainNavigation::backButtonRule);
}

void MainNavigation::backButtonRule(UINavigationController& controller) {
  auto top = controller.navigationBar().topItem();
  // With no top item there is nothing to change, and the bar is left as it is.
  if (!top) return;
  top->setBackBarButtonItem(std::make_shared<UIBarButtonItem>(
      UIBarButtonItem{"", UIBarButtonItemStyle::kPlain, /*hasTarget=*/false}));
}
