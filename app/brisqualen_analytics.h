// The app's analytics event for the star rating: "evaluated_app" with {"rating": stars}. Like every
// event of the app it is sent only while usage data may be sent (AppAnalytics checks).
#ifndef APP_BRISQUALEN_ANALYTICS_H_
#define APP_BRISQUALEN_ANALYTICS_H_

class BrisqualenAnalytics {
 public:
  static void logRating(int rating);
};

#endif  // APP_BRISQUALEN_ANALYTICS_H_
