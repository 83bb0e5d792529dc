// The library's convenience for apps written on the declarative ui layer: a view modifier that
// logs a "screen_view" event through the public facade each time its view appears, with the
// screen's name and class on top of any further parameters.
//
//   AnyView settings = logScreenView(SettingsView(), "Settings", "SettingsView");
#ifndef MEASUREMENT_CORE_LOGGED_ANALYTICS_MODIFIER_H_
#define MEASUREMENT_CORE_LOGGED_ANALYTICS_MODIFIER_H_

#include <string>

#include "measurement/foundation/value.h"
#include "platform/ui/view.h"

struct LoggedAnalyticsModifier {
  std::string screenName;
  std::string screenClass;
  APMObjectParameters extraParameters;

  // The content with an appearance action holding a copy of the three values.
  platform::ui::AnyView body(platform::ui::AnyView content) const;
};

platform::ui::AnyView logScreenView(platform::ui::AnyView view, std::string name,
                                    std::string screenClass,
                                    APMObjectParameters extraParameters = {});

#endif  // MEASUREMENT_CORE_LOGGED_ANALYTICS_MODIFIER_H_
