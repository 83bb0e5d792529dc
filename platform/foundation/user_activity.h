// NSUserActivity stand-in: what the app is handed when the system continues an activity in it,
// such as a web link opened into the app ("universal link"). Only browsing activities carry a web
// page URL; the referrer is the page the user came from, when the system knows it.
//
// A user activity can travel inside launch options (a property-list dictionary): toValue() writes
// it as a dictionary with the keys below, fromValue() reads one back and refuses anything else.
// Real implementation (a plain value).
#ifndef PLATFORM_FOUNDATION_USER_ACTIVITY_H_
#define PLATFORM_FOUNDATION_USER_ACTIVITY_H_

#include <optional>
#include <string>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace platform {

inline constexpr char NSUserActivityTypeBrowsingWeb[] = "NSUserActivityTypeBrowsingWeb";

struct UserActivity {
  std::string activityType;
  std::optional<URL> webpageURL;
  std::optional<URL> referrerURL;

  // {"activityType": ..., "webpageURL": ..., "referrerURL": ...}; absent URLs are left out.
  Value toValue() const;
  // nullopt unless `value` is a dictionary with a string "activityType"; URL entries that are not
  // strings holding a well-formed URL are read as absent.
  static std::optional<UserActivity> fromValue(const Value& value);

  bool operator==(const UserActivity&) const = default;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_ACTIVITY_H_
