/*
 * Defines the environment key for the presenting view controller and its accessors. Every read and
 * write goes through the one key() object. Writes wrap the controller in a weak holder, so a read
 * after the controller is destroyed yields null.
 */
#include "app/view_controller_environment.h"

#include "platform/uikit/application.h"

using platform::uikit::UIApplication;
using platform::uikit::UIViewController;

ViewControllerHolder ViewControllerKey::defaultValue() {
  const auto& windows = UIApplication::shared()->windows();
  // With no window, the holder is empty and viewController() returns null.
  if (windows.empty()) return ViewControllerHolder{};
  return ViewControllerHolder{windows.front()->rootViewController()};
}

const platform::ui::EnvironmentKey<ViewControllerHolder>& ViewControllerKey::key() {
  // A function-local static is built once, on the first call.
  static const platform::ui::EnvironmentKey<ViewControllerHolder> key{"viewController",
                                                                      &defaultValue};
  return key;
}

std::shared_ptr<UIViewController> viewController(
    const platform::ui::EnvironmentValues& environment) {
  return environment.get(ViewControllerKey::key()).value.lock();
}

void setViewController(platform::ui::EnvironmentValues& environment,
                       const std::shared_ptr<UIViewController>& controller) {
  environment.set(ViewControllerKey::key(), ViewControllerHolder{controller});
}

platform::ui::AnyView withViewController(const platform::ui::AnyView& view,
                                         const std::shared_ptr<UIViewController>& controller) {
  return view.environment(ViewControllerKey::key(), ViewControllerHolder{controller});
}
