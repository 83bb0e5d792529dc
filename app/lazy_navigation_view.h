// A view that builds its content only when its body is asked for, that is, when it is on screen.
// As a navigation destination it defers making a screen (and its view model) until the screen is
// pushed; while shown, each render pass builds it again.
#ifndef APP_LAZY_NAVIGATION_VIEW_H_
#define APP_LAZY_NAVIGATION_VIEW_H_

#include <functional>

#include "platform/ui/view.h"

struct LazyNavigationView {
  std::function<platform::ui::AnyView()> build;
  platform::ui::AnyView body() const { return build(); }
};

#endif  // APP_LAZY_NAVIGATION_VIEW_H_
