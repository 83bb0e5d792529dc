// A hosting controller that carries its own status-bar style, for popups that want a light status
// bar over dark content. It is made only from a root view and a style.
#ifndef APP_CUSTOM_HOST_H_
#define APP_CUSTOM_HOST_H_

#include <string>

#include "platform/ui/hosting_controller.h"
#include "platform/uikit/types.h"

class CustomHost : public platform::ui::UIHostingController {
 public:
  CustomHost(platform::ui::AnyView rootView, platform::uikit::UIStatusBarStyle style)
      : UIHostingController(std::move(rootView)), style(style) {}
  std::string className() const override { return "CustomHost"; }
  platform::uikit::UIStatusBarStyle preferredStatusBarStyle() const override { return style; }

  platform::uikit::UIStatusBarStyle style;
};

#endif  // APP_CUSTOM_HOST_H_
