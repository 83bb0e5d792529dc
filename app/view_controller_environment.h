// The view controller that shows a view, as an environment value, so a screen can present or
// dismiss over it. Nothing installs one by default: the default is computed on every read and is
// the root controller of the application's first window (whether or not it is the key window), or
// none. The popup coordinator installs the popup's own hosting controller into the popup content's
// environment, so content inside a popup dismisses the right controller.
#ifndef APP_VIEW_CONTROLLER_ENVIRONMENT_H_
#define APP_VIEW_CONTROLLER_ENVIRONMENT_H_

#include <memory>

#include "platform/ui/environment.h"
#include "platform/ui/view.h"
#include "platform/uikit/view_controller.h"

// Holds the controller weakly: it never keeps one alive, and reads none once it is gone.
struct ViewControllerHolder {
  std::weak_ptr<platform::uikit::UIViewController> value;
};

struct ViewControllerKey {
  // A holder of the first window's root controller, computed afresh on every call.
  static ViewControllerHolder defaultValue();
  static const platform::ui::EnvironmentKey<ViewControllerHolder>& key();
};

// EnvironmentValues.viewController, read and written through ViewControllerKey.
std::shared_ptr<platform::uikit::UIViewController> viewController(
    const platform::ui::EnvironmentValues& environment);
void setViewController(platform::ui::EnvironmentValues& environment,
                       const std::shared_ptr<platform::uikit::UIViewController>& controller);
// view.environment(\.viewController, controller)
platform::ui::AnyView withViewController(
    const platform::ui::AnyView& view,
    const std::shared_ptr<platform::uikit::UIViewController>& controller);

#endif  // APP_VIEW_CONTROLLER_ENVIRONMENT_H_
