// The controller's campaign work: URLs and user activities opened into the app become "_cmp"
// events and the cached ad-campaign information; a link that arrived at launch is kept until
// start-up reports it; a fresh install may ask the ad services for its deferred deep link and hand
// it to the app delegate; a debug link switches the server-side tagging preview.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "measurement/core/analytics.h"
#include "measurement/core/link_values.h"
#include "measurement/core/measurement.h"
#include "measurement/core/stored_deep_link.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/json.h"
#include "platform/foundation/process_info.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"
#include "platform/uikit/app_delegate.h"
#include "platform/uikit/application.h"
#include "platform/utilities/network.h"

using platform::URL;
using platform::Value;

namespace {

constexpr char kDeferredDeepLinkPath[] = "/pagead/conversion/app/deeplink";
constexpr char kDeferredDeepLinkInfoKey[] = "DURUZI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
constexpr char kDebugDeferredDeepLinkArgument[] = "-DebugDeferredDeepLink";
constexpr char kPreviewHeaderName[] = "X-Ztm-Server-Preview";
// A preview key is a short token; anything longer is not one, and it must not grow the headers of
// every upload without bound.
constexpr size_t kMaxPreviewKeyLength = 1024;

// Text fit for an HTTP header value: no control characters (CR and LF would start a new header),
// not empty, not beyond the cap.
bool isSafeHeaderValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxPreviewKeyLength) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string queryEncoded(std::string_view text) { return apm_percentEncodeQueryComponent(text); }

}  // namespace

// --- URLs from launch options and user activities ---

std::optional<URL> APMMeasurement::deepLinkFromUserActivity(
    const platform::UserActivity* activity) {
  // A null activity is logged and yields no link.
  if (activity == nullptr) {
    APMLog(7, 23003, "User Activity is empty. User Activity", APMLogContext());
    return std::nullopt;
  }
  // Every system this runs on has web links and the user-activity type (codes 23004, 23005 are
  // for systems without them).
  if (activity->activityType == platform::NSUserActivityTypeBrowsingWeb && activity->webpageURL &&
      !activity->webpageURL->string().empty()) {
    // Only a web-browsing activity with a non-empty webpage URL counts as a deep link. Any other
    // activity, including a browsing one without a URL, falls through to the log below.
    return activity->webpageURL;
  }
  APMLog(3, 23006, "User Activity does not have Deep Link. User Activity",
         absl::StrCat(activity->activityType, " ",
                      activity->webpageURL ? activity->webpageURL->string() : "(no URL)"));
  return std::nullopt;
}

void APMMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  // The mutex and the token are heap-allocated and never freed, so they outlive static
  // destruction. Later calls can still lock and read them during process exit.
  static absl::Mutex& mu = *new absl::Mutex;  // never destroyed: used until exit
  static auto* token = new std::optional<platform::ObserverToken>;
  auto center = platform::NotificationCenter::defaultCenter();
  absl::MutexLock lock(&mu);
  // A second subscription first removes the observer from the previous one. After any number of
  // calls, exactly one launch observer is registered.
  if (*token) center->removeObserver(**token);
  *token = center->addObserverForName(platform::uikit::UIApplicationDidFinishLaunchingNotification,
                                      nullptr, [](const platform::Notification& notification) {
                                        handleAppDidFinishLaunching(notification);
                                      });
}

void APMMeasurement::handleAppDidFinishLaunching(const platform::Notification& notification) {
  // The shared screen-view reporter is obtained before the launch options are looked at, even when
  // the notification carries no dictionary.
  APMScreenViewReporter::sharedInstance();
  if (notification.userInfo.isDictionary()) {
    handleStoredURLAfterAppLaunchWithNotification(notification);
  }
}

void APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
    const platform::Notification& notification) {
  // The caller has already checked that userInfo is a dictionary. This null check keeps the method
  // on its own when called with anything else.
  const Value::Dictionary* options = notification.userInfo.asDictionary();
  if (options == nullptr) return;
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::sharedUserDefaults();
  bool stored = false;
  // The launch options are read in two passes. First comes the user-activity dictionary, whose web
  // link and referrer are stored. Then comes the plain launch URL.
  if (auto it = options->find(platform::uikit::UIApplicationLaunchOptionsUserActivityDictionaryKey);
      it != options->end()) {
    if (const Value::Dictionary* activities = it->second.asDictionary()) {
      auto entry = activities->find(platform::uikit::UIApplicationLaunchOptionsUserActivityKey);
      if (entry != activities->end()) {
        if (std::optional<platform::UserActivity> activity =
                platform::UserActivity::fromValue(entry->second)) {
          std::optional<URL> link = deepLinkFromUserActivity(&*activity);
          // The link is kept in user defaults until start-up reports it, through
          // reportStoredCampaignEventOnWorkerQueue. The activity's referrer, when present, is
          // stored next to it.
          if (link && !link->string().empty()) {
            std::optional<std::string> referrer;
            if (activity->referrerURL) referrer = activity->referrerURL->string();
            APMStoreDeepLink(*defaults, link->string(), referrer);
            stored = true;
          }
        }
      }
    }
  }
  if (auto it = options->find(platform::uikit::UIApplicationLaunchOptionsURLKey);
      it != options->end()) {
    const std::string* text = it->second.asString();
    if (text != nullptr && !text->empty()) {
      if (absl::StatusOr<URL> url = URL::parse(*text); url.ok()) {
        // A launch URL is stored only if the user activity did not already store a link. Either
        // way it is still checked for the server-side tagging debug switch.
        if (!stored) APMStoreDeepLink(*defaults, url->string(), std::nullopt);
        handleSZTMDebugModeWithURL(*url);
      }
    }
  }
}

// --- Server-side tagging debug mode ---

void APMMeasurement::handleSZTMDebugModeWithURL(const URL& url) {
  // The switch is driven only by the query parameters. For example,
  // "?sztm_debug_enable=1&sztm_preview_key=abc" turns debug mode on and sets the preview header to
  // "abc".
  const std::map<std::string, std::string> query = apm_links::queryParameters(url);
  if (query.empty()) return;
  auto enable = query.find("sztm_debug_enable");
  if (enable == query.end()) return;
  std::optional<std::map<std::string, std::string>> headers;
  // Only the exact values "1" and "0" act. Any other value returns early and leaves both the
  // monitor flag and the stored headers unchanged.
  if (enable->second == "1") {
    APMMonitor::shared()->setSZTMDebugModeEnabled(true);
    auto key = query.find("sztm_preview_key");
    // Turning debug mode on without a usable key still reaches the store below with no headers.
    // That clears any preview header left by an earlier link.
    if (key != query.end() && !key->second.empty()) {
      if (isSafeHeaderValue(key->second)) {
        headers = std::map<std::string, std::string>{{kPreviewHeaderName, key->second}};
      } else {
        APMLog(3, 23260,
               "Ignoring server-side tagging preview key: it holds control characters or is too "
               "long. Length",
               static_cast<int64_t>(key->second.size()));
      }
    }
  } else if (enable->second == "0") {
    // Turning debug mode off also clears the preview headers, since headers is still nullopt here.
    APMMonitor::shared()->setSZTMDebugModeEnabled(false);
  } else {
    return;
  }
  // The headers are stored whether or not the key passed the header check. A rejected key
  // therefore also ends with no preview headers.
  APMMeasurementState::shared().setSZTMPreviewHeaders(std::move(headers));
}

std::optional<std::map<std::string, std::string>> APMMeasurement::SZTMPreviewHeaders() {
  return APMMeasurementState::shared().SZTMPreviewHeaders();
}

// --- The road of an opened URL ---

void APMMeasurement::handleNonFirstOpenEventURL(const URL& url, double eventTimestampInSeconds) {
  handleNonFirstOpenEventURL(url, eventTimestampInSeconds, std::nullopt);
}

void APMMeasurement::handleNonFirstOpenEventURL(const URL& url, double eventTimestampInSeconds,
                                                const std::optional<URL>& referrerURL) {
  // The call is refused when it comes from the measurement worker queue itself, because
  // handleOpenURL hands its work to that queue. Nothing is logged as an event in that case.
  if (platform::dispatch::currentQueueLabel() == scheduler_->workerQueue()->label()) {
    APMLog(2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds, referrerURL);
}

void APMMeasurement::handleOpenURL(const URL& url, std::optional<int64_t> clickTimestampInMs,
                                   double eventTimestampInSeconds,
                                   const std::optional<URL>& referrerURL) {
  // An empty URL is dropped before either the debug-mode check or the deep-link handling.
  if (url.string().empty()) return;
  handleDebugModeWithURL(url);
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds, referrerURL);
}

void APMMeasurement::handleDeepLink(const URL& url, std::optional<int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds) {
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds, std::nullopt);
}

void APMMeasurement::handleDeepLink(const URL& url, std::optional<int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds,
                                    const std::optional<URL>& referrerURL) {
  std::optional<Value::Dictionary> extra;
  // A non-empty referrer travels as the extra parameter "_ref" into the event built on the worker
  // queue.
  if (referrerURL && !referrerURL->string().empty()) {
    extra = Value::Dictionary{{"_ref", Value(referrerURL->string())}};
  }
  // The queued block holds only a weak reference. If the measurement object is gone before the
  // block runs, the link is dropped.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:549", [weak, url, clickTimestampInMs, eventTimestampInSeconds, extra] {
        if (auto self = weak.lock()) {
          // The extra dictionary lives in the block's capture. The pointer passed here stays valid
          // for the whole synchronous call.
          self->handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds,
                                           extra ? &*extra : nullptr);
        }
      });
}

bool APMMeasurement::shouldAllowClickID() const {
  // The injected identity wins over the shared instance. Without either, click IDs are refused.
  std::shared_ptr<APMIdentity> identity = identity_ ? identity_ : APMIdentity::sharedInstance();
  if (identity == nullptr) return false;
  // Below that system level click IDs are always allowed. At or above it, either a non-empty
  // resettable device ID or a consent status of exactly 3 is required.
  if (!identity->iOS14OrAbove()) return true;
  std::optional<std::string> advertisingID = identity->resettableDeviceID();
  if (advertisingID && !advertisingID->empty()) return true;
  return identity->appleConsentStatus() == 3;
}

void APMMeasurement::handleOpenURLOnWorkerQueue(const std::optional<URL>& url,
                                                std::optional<int64_t> clickTimestampInMs,
                                                double eventTimestampInSeconds,
                                                const Value::Dictionary* extraParameters) {
  // The worker-queue check runs before any campaign work.
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleOpenURLOnWorkerQueue");
  // Without a persisted configuration the first-open time is passed as 0.
  const int64_t firstOpenMillis =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  std::optional<Campaign> campaign =
      campaignFromURL(url, clickTimestampInMs, eventTimestampInSeconds, extraParameters,
                      shouldAllowClickID(), firstOpenMillis);
  // A URL from which campaignFromURL derives no campaign produces neither an event nor a cache
  // update.
  if (!campaign) return;
  // The campaign's ad information bytes replace the cached buffer before the event is handled, so
  // the buffer is already updated when the event runs.
  if (campaign->adCampaignInfo && persistedConfig_ != nullptr) {
    persistedConfig_->setAdCampaignInfoBuffer(
        Value(Value::Data(campaign->adCampaignInfo->begin(), campaign->adCampaignInfo->end())));
  }
  std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
      campaign->origin, false, campaign->eventName, campaign->timestamp, 0, campaign->parameters);
  // If the event cannot be built, the cached buffer written above still stays.
  if (event == nullptr) return;
  handleInternalEventOnWorkerQueue(event);
}

// --- The stored campaign of the launch ---

void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(
    std::optional<int64_t> clickTimestampInMs) {
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::sharedUserDefaults();
  // A missing or empty stored link ends the call without clearing anything.
  std::optional<std::string> link = defaults->stringForKey(kAPMStoredDeepLinkKey);
  if (!link || link->empty()) return;
  // A stored time that is no time (NaN from a damaged file) counts as expired, at now.
  const APMStoredDeepLinkTime stored = APMStoredDeepLinkTimestamp(*defaults);
  // The lifetime comes from the injected remote config, or from the shared one when none is
  // injected.
  const double lifetime = remoteConfig_ ? remoteConfig_->attributionCacheTTLInterval()
                                        : remoteConfig()->attributionCacheTTLInterval();
  const double now = platform::dispatch::runtimeClock()->nowSeconds();
  const std::optional<double> storedTime =
      stored.unreadable ? std::optional<double>(now) : stored.seconds;
  Value::Dictionary parameters;
  // The link counts as expired when it is more than the lifetime away from now, in either
  // direction. For example, with a lifetime of 86400 s, a link stored at 1000 and read at 90000 is
  // 89000 s old, so it is expired.
  if (stored.unreadable || (storedTime && std::fabs(now - *storedTime) > lifetime)) {
    parameters["utm_source"] = Value("(not set)");
    parameters["utm_medium"] = Value("(not set)");
    parameters["_cc"] = Value(int64_t{1});
    // An expired link is reported as "(not set)" with the not-set UTM values and "_cc" set to 1.
    // The stored link and referrer are not used.
    link = "(not set)";
  } else {
    // Without a stored time there is no click hour to give.
    if (storedTime) {
      // The stored seconds are turned into milliseconds before bucketing. For example, 1234.5 s
      // becomes 1234500 ms.
      parameters["_cc"] =
          Value(APMCampaignHourBucketMillis(static_cast<int64_t>(*storedTime * 1000)));
    }
    // The stored referrer is used only when the link is fresh.
    std::optional<std::string> referrer = defaults->stringForKey(kAPMStoredDeepLinkReferrerKey);
    if (referrer && !referrer->empty()) parameters["_ref"] = Value(*referrer);
  }
  // The stored link is cleared before it is handled, so each stored link is reported at most once,
  // even if the handling below finds no campaign.
  APMClearStoredDeepLink(*defaults);
  std::optional<URL> url;
  // A stored text that does not parse as a URL reaches the handler as nullopt, together with the
  // parameters built above.
  if (absl::StatusOr<URL> parsed = URL::parse(*link); parsed.ok()) url = *std::move(parsed);
  // The event time is the stored time. It is now for an unreadable record, and 0 when no time was
  // stored.
  handleOpenURLOnWorkerQueue(url, clickTimestampInMs, storedTime.value_or(0), &parameters);
}

void APMMeasurement::reportStoredCampaignOrRequestDeferredDeepLinkOnWorkerQueue() {
  // Any stored object under the link key takes the stored-campaign path. That includes an empty
  // string, which then reports nothing and also blocks the deferred request for this call.
  if (!APMUserDefaults::sharedUserDefaults()->objectForKey(kAPMStoredDeepLinkKey).isNull()) {
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
    return;
  }
  if (!shouldAllowRequestDeferredDeepLink()) return;
  // An expired remote config defers the request by setting a flag instead of sending now.
  if (remoteConfig_ && remoteConfig_->isExpired()) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = true;
  } else {
    requestDeferredDeepLink();
  }
}

// --- The deferred deep link ---

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  std::shared_ptr<APMRemoteConfig> config = remoteConfig_ ? remoteConfig_ : remoteConfig();
  // The checks run in a fixed order, and each failure returns false. The order is: the remote
  // feature flag, the app's own Info key, persisted state, retry limit, ad-storage consent, then
  // ad tracking.
  if (!config->isDeferredDeepLinkEnabled()) {
    APMLog(5, 23193, "Deferred Deep Link feature disabled");
    return false;
  }
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  const Value* enabled = bundle.object(kDeferredDeepLinkInfoKey);
  // The Info key must hold a number other than 0. A missing key, or one that is not a number,
  // disables the request.
  if (enabled == nullptr || !apm_links::numberOf(*enabled) || *apm_links::numberOf(*enabled) == 0)
    return false;
  if (persistedConfig_ == nullptr) return false;
  // Any recorded completion value, 0 or 1, stops all further requests.
  if (persistedConfig_->deferredDeepLinkRetrievalComplete().has_value()) {
    APMLog(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // The retry count is compared with the remote maximum. For example, with 3 failed attempts and a
  // maximum of 3, completion is recorded as 1. Later launches then stop at the check above and do
  // not log this again.
  if (persistedConfig_->deferredDeepLinkRetryCount() >= config->maxDeferredDeepLinkRetryCount()) {
    APMLog(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{1}));
    return false;
  }
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMLog(3, 23252,
           "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage consent. "
           "Skipping");
    return false;
  }
  std::shared_ptr<APMIdentity> identity = identity_ ? identity_ : APMIdentity::sharedInstance();
  // The request goes ahead only when the identity reports that limited ad tracking is known and is
  // off.
  if (identity == nullptr || !identity->hasLimitedAdTracking() || identity->limitedAdTracking()) {
    APMLog(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
  }
  APMLog(7, 23197, "Deferred Deep Link feature enabled");
  return true;
}

void APMMeasurement::requestDeferredDeepLink() {
  std::shared_ptr<APMIdentity> identity = identity_ ? identity_ : APMIdentity::sharedInstance();
  std::shared_ptr<APMRemoteConfig> config = remoteConfig_ ? remoteConfig_ : remoteConfig();
  // The retry count sent is the persisted number of failed attempts, or 0 without persisted state.
  const int64_t retryCount = persistedConfig_ ? persistedConfig_->deferredDeepLinkRetryCount() : 0;
  // Every value is percent-encoded: identifiers and versions that are well formed read the same,
  // and nothing in them can add a query item.
  std::string text = absl::StrCat(
      APMServiceEndpoints::current().adServicesBaseURL, kDeferredDeepLinkPath,
      "?sdk_version=", APMIdentity::rudAvidereruziLibraryVersion(),
      "&rdid=", queryEncoded(identity ? identity->resettableDeviceID().value_or("") : ""),
      "&id_type=idfa&bundleid=", queryEncoded(identity ? identity->appID() : ""),
      "&retry=", retryCount);
  // The test flag is added only when the process has the debug argument and APMAEU::isFAS() is
  // false.
  if (!APMAEU::isFAS() &&
      platform::ProcessInfo::current().hasArgument(kDebugDeferredDeepLinkArgument)) {
    absl::StrAppend(&text, "&ddl_test=1");
  }
  // Validity is checked on the base query only. Everything appended afterwards is either
  // percent-encoded or a fixed literal.
  if (!URL::parse(text).ok()) {
    APMLog(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
    return;
  }
  if (std::string signals = APMConsentSettingsUtil::consentSignals(); !signals.empty()) {
    absl::StrAppend(&text, "&gcs=", queryEncoded(signals));
  }
  const bool dmaRegion = config->isDMARegion();
  // "dma" is always sent, as "1" or "0".
  absl::StrAppend(&text, "&dma=", dmaRegion ? "1" : "0");
  // Denied ad user data sends "dma_cps=-" whatever the region. Otherwise, in the region, the
  // services are joined with no separator in set order; for example {"a","b"} is sent as "ab". An
  // empty set sends nothing.
  if (APMConsentSettingsUtil::isAdUserDataDenied()) {
    absl::StrAppend(&text, "&dma_cps=-");
  } else if (dmaRegion) {
    const std::set<std::string> services = config->corePlatformServices();
    if (!services.empty()) {
      absl::StrAppend(&text, "&dma_cps=", queryEncoded(absl::StrJoin(services, "")));
    }
  }
  if (std::optional<int64_t> personalization = APMConsentSettingsUtil::adPersonalization()) {
    // A personalization value of 1 is sent as "npa=0". Any other value is sent as "npa=1". With no
    // value the parameter is left out.
    absl::StrAppend(&text, "&npa=", *personalization == 1 ? "0" : "1");
  }

  // Without a network object nothing is sent, and the pending flag is left untouched.
  if (network_ == nullptr) return;
  // The pending flag is set before the request and cleared first thing in its callback.
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(config->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  network_->getURL(
      text, {}, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak](const std::optional<VUZHTTPResponse>& response, const std::string& data,
             const absl::Status& error) {
        auto self = weak.lock();
        if (self == nullptr) return;
        self->isNetworkRequestPending_ = false;
        // A missing response counts as status 0, which never matches the success statuses.
        const int status = response ? response->statusCode : 0;
        if (error.ok() &&
            (status == kVUZAvavoduHTTPStatusOK || status == kVUZAvavoduHTTPStatusNotModified ||
             status == kVUZAvavoduHTTPStatusNoContent)) {
          if (self->persistedConfig_) {
            // Completion is recorded as 0 on success, even when the reply holds no link, so no
            // later launch asks again.
            self->persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{0}));
          }
          std::optional<Value::Dictionary> info = deepLinkInfoFromResponseData(data);
          if (info && !info->empty()) {
            APMLog(7, 23200, "Successfully retrieved Deferred Deep Link");
            self->handleDeferredDeepLinkInfo(*info);
          } else {
            // An empty or unreadable reply ends with a schedule update instead of a link.
            self->updateSchedule();
          }
          return;
        }
        if (error.code() == absl::StatusCode::kResourceExhausted &&
            (status == kVUZAvavoduHTTPStatusOK || status == kVUZAvavoduHTTPStatusNotModified ||
             status == kVUZAvavoduHTTPStatusNoContent)) {
          // A success refused as it arrived or inflated past the reply's cap: a reply that cannot
          // be read, like one too long for the reader; asking again would bring the same. Any
          // other status past the cap (a proxy's error page) is a failed request like any other.
          APMLog(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error",
                 std::string(error.message()));
          if (self->persistedConfig_) {
            self->persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{0}));
          }
          self->updateSchedule();
          return;
        }
        APMLog(1, 23199,
               "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
               static_cast<int64_t>(status), std::string(error.ToString()));
        // Every other failure, including a missing response or any other status, only raises the
        // retry count. The next launch retries until shouldAllowRequestDeferredDeepLink reaches
        // the limit.
        if (self->persistedConfig_) {
          self->persistedConfig_->setDeferredDeepLinkRetryCount(
              self->persistedConfig_->deferredDeepLinkRetryCount() + 1);
        }
        self->updateSchedule();
      },
      kDeferredDeepLinkMaxReplyBytes);
}

void APMMeasurement::handleDeferredDeepLinkInfo(const Value::Dictionary& info) {
  auto deeplink = info.find("deeplink");
  // The reply must hold "deeplink" as a string that parses as a URL. Otherwise nothing is sent to
  // the app and no event is made.
  if (deeplink == info.end() || deeplink->second.asString() == nullptr) return;
  absl::StatusOr<URL> url = URL::parse(*deeplink->second.asString());
  if (!url.ok()) return;
  // The event gets the fixed "cis" value "ddp". The "zclid" and "zbraid" entries are copied
  // unchanged when present.
  Value::Dictionary extra{{"cis", Value("ddp")}};
  for (const char* key : {"zclid", "zbraid"}) {
    if (auto it = info.find(key); it != info.end()) extra[key] = it->second;
  }
  std::optional<Value::Dictionary> options;
  // Only the reply's "timestamp" entry is forwarded to the app delegate, as its options.
  if (auto it = info.find("timestamp"); it != info.end()) {
    options = Value::Dictionary{{"timestamp", it->second}};
  }
  APMLog(8, 23203, "Sending Deferred Deep Link to app delegate");
  // The time is taken here, before the hop to the main queue, so the event carries the moment the
  // reply was handled.
  const double now = platform::dispatch::runtimeClock()->nowSeconds();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  platform::dispatch::mainQueue()->async([weak, url = *url, options, extra, now] {
    // The delegate is called on the main queue. The event is queued back on the worker queue only
    // if the delegate accepted the URL.
    if (!sendDeepLinkURLToAppDelegateOnMainThread(url, options)) {
      APMLog(3, 23204, "App delegate not configured to handle Deferred Deep Link", url.string());
      return;
    }
    auto self = weak.lock();
    if (self == nullptr) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:443", [weak, url, extra, now] {
      if (auto self = weak.lock()) {
        self->handleOpenURLOnWorkerQueue(url, std::nullopt, now, &extra);
      }
    });
  });
}

bool APMMeasurement::sendDeepLinkURLToAppDelegateOnMainThread(
    const URL& url, const std::optional<Value::Dictionary>& extraInfo) {
  std::shared_ptr<platform::uikit::UIApplication> application =
      platform::uikit::UIApplication::shared();
  std::shared_ptr<platform::uikit::UIApplicationDelegate> delegate = application->delegate();
  // A missing delegate, or one that does not respond to open-URL, makes the caller log and drop
  // the link.
  if (delegate == nullptr || !delegate->respondsToOpenURL()) return false;
  // Without options the delegate receives an empty dictionary.
  delegate->applicationOpenURL(*application, url, extraInfo.value_or(Value::Dictionary{}));
  return true;
}
