/*
 * Sends a star rating as the "evaluated_app" analytics event, widened to a 64-bit integer.
 */
#include "app/brisqualen_analytics.h"

#include <cstdint>

#include "app/app_analytics.h"

void BrisqualenAnalytics::logRating(int rating) {
  AppAnalytics::logEventWithName(
      "evaluated_app", AppAnalytics::Parameters{{"rating", static_cast<int64_t>(rating)}});
}
