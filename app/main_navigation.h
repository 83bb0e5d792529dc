// The app-wide look of navigation bars, set once at start before any screen is built: a hairline
// shadow of light gray at half opacity over a regular blur, for both the standard and the
// scroll-edge appearance; titles keep the system's defaults. It also installs the back-button rule
// for every navigation controller: on each layout the top item gets an empty-titled plain back
// item, so a screen pushed over it shows the chevron alone.
#ifndef APP_MAIN_NAVIGATION_H_
#define APP_MAIN_NAVIGATION_H_

#include "platform/uikit/navigation.h"

class MainNavigation {
 public:
  static void configureAppearance();
  // The back-button rule (what configureAppearance installs): exposed for its tests.
  static void backButtonRule(platform::uikit::UINavigationController& controller);
};

#endif  // APP_MAIN_NAVIGATION_H_
