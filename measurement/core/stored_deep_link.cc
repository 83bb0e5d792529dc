/*
 * Keeps one pending deep link in the user defaults as three entries under fixed keys: the URL, the
 * time it was stored and its referrer. Storing writes all three and clearing removes all three. A
 * read turns the stored time into seconds, into unreadable, or into nothing. The expiry check and
 * the shared-defaults expiry are built on that read. The hour bucket is plain integer arithmetic
 * on milliseconds.
 */
#include "measurement/core/stored_deep_link.h"

#include <cmath>

#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace stored_deep_link {

constexpr int64_t kMillisecondsPerHour = 3600000;
// Beyond this many seconds from 1970 a stored time is no time (its milliseconds would leave int64).
constexpr double kMaxStoredSeconds = 1e12;

// Both the stored time and the expiry check read this runtime clock, so a runtime whose clock is
// driven by hand controls both.
double nowSeconds() { return platform::dispatch::runtimeClock()->nowSeconds(); }

}  // namespace stored_deep_link

void APMStoreDeepLink(APMUserDefaults& userDefaults, const std::string& url,
                      const std::optional<std::string>& referrer) {
  userDefaults.setObject(platform::Value(url), kAPMStoredDeepLinkKey);
  userDefaults.setObject(platform::Value(stored_deep_link::nowSeconds()),
                         kAPMStoredDeepLinkTimestampKey);
  userDefaults.setObject(referrer ? platform::Value(*referrer) : platform::Value(),
                         kAPMStoredDeepLinkReferrerKey);
}

void APMClearStoredDeepLink(APMUserDefaults& userDefaults) {
  userDefaults.removeObjectForKey(kAPMStoredDeepLinkKey);
  userDefaults.removeObjectForKey(kAPMStoredDeepLinkTimestampKey);
  userDefaults.removeObjectForKey(kAPMStoredDeepLinkReferrerKey);
}

APMStoredDeepLinkTime APMStoredDeepLinkTimestamp(const APMUserDefaults& userDefaults) {
  APMStoredDeepLinkTime time;
  std::optional<platform::Value> stored = userDefaults.numberForKey(kAPMStoredDeepLinkTimestampKey);
  // With no number under the key, both fields stay empty, and the expiry check then reports the
  // link as not expired.
  if (!stored) return time;
  double timestamp = 0;
  if (auto d = stored->asDouble()) {
    timestamp = *d;
  } else if (auto i = stored->asInt()) {
    timestamp = static_cast<double>(*i);
  } else {
    // A stored boolean ends here and gives the same empty result as no entry at all.
    return time;  // a bool is no time
  }
  // A stored value of 1e13 or -1e13, or NaN or an infinity, is marked unreadable and gives no
  // seconds.
  if (!std::isfinite(timestamp) || std::fabs(timestamp) > stored_deep_link::kMaxStoredSeconds) {
    time.unreadable = true;
  } else {
    time.seconds = timestamp;
  }
  return time;
}

bool APMStoredDeepLinkIsExpired(const APMUserDefaults& userDefaults, double interval) {
  const APMStoredDeepLinkTime time = APMStoredDeepLinkTimestamp(userDefaults);
  if (time.unreadable) return true;
  // A link with no readable stored time is never expired by this check.
  if (!time.seconds) return false;
  // The absolute difference lets a time in the future expire too: stored 10000, now 5000, interval
  // 3600 gives 5000 > 3600, so expired.
  return std::fabs(stored_deep_link::nowSeconds() - *time.seconds) > interval;
}

bool APMExpireStoredDeepLink(const APMRemoteConfig& remoteConfig) {
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::sharedUserDefaults();
  if (!APMStoredDeepLinkIsExpired(*defaults, remoteConfig.attributionCacheTTLInterval())) {
    return false;
  }
  APMClearStoredDeepLink(*defaults);
  return true;
}

int64_t APMCampaignHourBucketMillis(int64_t milliseconds) {
  // Integer division truncates first: 7,200,001 / 3,600,000 is 2, then 2 × 3,600,000 − 3,600,000 =
  // 3,600,000.
  return (milliseconds / stored_deep_link::kMillisecondsPerHour) *
             stored_deep_link::kMillisecondsPerHour -
         stored_deep_link::kMillisecondsPerHour;
}
