/*
 * Attaches an appearance action to a view that logs a "screen_view" event carrying the screen's
 * name and class over the extra parameters; logScreenView builds the modifier and applies it in
 * one call.
 */
#include "measurement/core/logged_analytics_modifier.h"

#include <utility>

#include "measurement/core/zozovuzadudi.h"

platform::ui::AnyView LoggedAnalyticsModifier::body(platform::ui::AnyView content) const {
  // The lambda captures the modifier by value, so each appearance logs the values held when body
  // ran, even after the modifier is gone.
  return content.onAppear([copy = *this] {
    APMObjectParameters parameters = copy.extraParameters;
    // The modifier's own name and class win over extra parameters of the same names.
    parameters.insert_or_assign("screen_name", APMValue(copy.screenName));
    parameters.insert_or_assign("screen_class", APMValue(copy.screenClass));
    ZOZOvuzadudi::logEventWithName("screen_view", parameters);
  });
}

platform::ui::AnyView logScreenView(platform::ui::AnyView view, std::string name,
                                    std::string screenClass, APMObjectParameters extraParameters) {
  return LoggedAnalyticsModifier{std::move(name), std::move(screenClass),
                                 std::move(extraParameters)}
      .body(std::move(view));
}
