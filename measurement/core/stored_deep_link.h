// The one deep link that waits in the shared user defaults between the app's launch and the
// controller's start-up, when the campaign it carries is reported. The launch handler stores it
// (main thread); the controller's worker queue reads, expires and clears it. The user defaults
// guard themselves.
#ifndef MEASUREMENT_CORE_STORED_DEEP_LINK_H_
#define MEASUREMENT_CORE_STORED_DEEP_LINK_H_

#include <cstdint>
#include <optional>
#include <string>

class APMUserDefaults;  // measurement/foundation/user_defaults.h
class APMRemoteConfig;  // measurement/storage/remote_config.h

inline constexpr char kAPMStoredDeepLinkKey[] = "/duruzi/measurement/deep_link";
inline constexpr char kAPMStoredDeepLinkTimestampKey[] =
    "/duruzi/measurement/deep_link_timestamp_seconds";
inline constexpr char kAPMStoredDeepLinkReferrerKey[] = "/duruzi/measurement/deep_link_referrer";

// Stores the link, its referrer (or removes a previous one) and now as its time.
void APMStoreDeepLink(APMUserDefaults& userDefaults, const std::string& url,
                      const std::optional<std::string>& referrer);
void APMClearStoredDeepLink(APMUserDefaults& userDefaults);
// What the store holds as the link's time (seconds since 1970). A stored number that is no time at
// all (NaN, infinite, or beyond +-1e12 s, where milliseconds would leave int64) is `unreadable`:
// such a link counts as expired.
struct APMStoredDeepLinkTime {
  std::optional<double> seconds;  // a readable time, when one is stored
  bool unreadable = false;
};
APMStoredDeepLinkTime APMStoredDeepLinkTimestamp(const APMUserDefaults& userDefaults);
// A time is stored and lies further than `interval` seconds from now, in either direction, or the
// stored time is unreadable.
bool APMStoredDeepLinkIsExpired(const APMUserDefaults& userDefaults, double interval);
// Clears the stored link of the shared user defaults when it is older than the configuration's
// attribution-cache lifetime; answers whether it did.
bool APMExpireStoredDeepLink(const APMRemoteConfig& remoteConfig);
// The start of the hour before the given time's hour, in milliseconds.
int64_t APMCampaignHourBucketMillis(int64_t milliseconds);

#endif  // MEASUREMENT_CORE_STORED_DEEP_LINK_H_
