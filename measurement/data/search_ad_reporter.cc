/*
 * Runs the search-ad attribution check on the worker queue: start() arms a single alarm through
 * scheduleSearchAdReport(), and the alarm's run stamps the look-up time, counts an attempt, gets a
 * token from the attribution framework and posts it to the service. The reply comes back to the
 * worker queue through handleAttributionResponse(), which either rearms the alarm or records the
 * answer and drops the alarm for good. The retry count, last look-up time and recorded answer live
 * in the persisted configuration, so creation and scheduling consult it. Both callbacks hold only
 * a weak pointer, so a pending alarm or reply does nothing once the reporter is gone.
 */
#include "measurement/data/search_ad_reporter.h"

#include <cmath>
#include <map>
#include <utility>

#include "absl/strings/str_cat.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/monitor.h"
#include "platform/adservices/attribution.h"

std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::initWithWorkerQueue(
    platform::dispatch::QueuePtr workerQueue, std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!workerQueue) {
    APMLog(2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    APMLog(2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Reaching kMaxRetries (10) attempts refuses creation silently, with no log record, unlike the
  // other refusals.
  if (persistedConfig->searchAdRetryCount() > kMaxRetries - 1) return nullptr;
  if (persistedConfig->searchAdCampaignValue().has_value()) {
    APMLog(7, 32002,
           "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it; the object still ends up owned by
  // a shared_ptr, which weak_from_this() in the callbacks relies on.
  return std::shared_ptr<APMSearchAdReporter>(
      new APMSearchAdReporter(std::move(workerQueue), std::move(persistedConfig)));
}

APMSearchAdReporter::APMSearchAdReporter(platform::dispatch::QueuePtr workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : workerQueue_(std::move(workerQueue)),
      searchAdReporterAlarm_(
          std::make_shared<APMAlarm>(workerQueue_, "Search Ad campaign report alarm")),
      persistedConfig_(std::move(persistedConfig)),
      network_(VUZAvavodu::init()) {
  // A body larger than kMaxReplyBytes is refused by the network object and so reaches
  // handleAttributionResponse as an error (32015), never as data for the parser.
  network_->setTimeoutInterval(kRequestTimeoutSeconds);
  network_->setMaximumResponseSize(kMaxReplyBytes);
}

// Cancelling here keeps an armed timer from outliving the reporter.
APMSearchAdReporter::~APMSearchAdReporter() { cancelScheduling(); }

bool APMSearchAdReporter::adClientInstance() {
  return platform::adservices::AAAttribution::isAvailable();
}

void APMSearchAdReporter::start() {
  if (!adClientInstance()) {
    APMLog(7, 32014,
           "AdServices framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  // When APMAEU::isNOD() holds, the reporter stays idle with no alarm armed; the log record names
  // this case the simulator.
  if (APMAEU::isNOD()) {
    APMLog(7, 32019, "Search Ad Attribution Reporter is disabled on the simulator");
    return;
  }
  scheduleSearchAdReport();
}

void APMSearchAdReporter::scheduleSearchAdReport() {
  // A null alarm means cancelScheduling() already ran, so nothing can be scheduled again.
  if (!searchAdReporterAlarm_) {
    APMLog(5, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  // Disabled: the timer is cancelled but the alarm object is kept, so enabling and calling this
  // again rearms it.
  if (!isSearchAdReporterEnabled()) {
    searchAdReporterAlarm_->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue().has_value()) {
    APMLog(7, 32004,
           "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  // Keeps at most one pending run; the reply handler's reschedule after a run that already rearmed
  // stops here.
  if (searchAdReporterAlarm_->hasActiveTimer()) {
    APMLog(5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() < kMaxRetries) {
    APMLog(7, 32006, "Scheduling Search Ad Report timer");
    double now = platform::dispatch::runtimeClock()->nowSeconds();
    // The delay counts from the last look-up, and fabs turns a stamp in the future into that much
    // in the past. Example: a look-up 43200 s ago gives 86400 - 43200 = 43200 s; one stamped 7200
    // s ahead gives 79200 s. A look-up more than a day back gives a negative delay, which the
    // tests see run at once.
    double delay =
        kReportIntervalSeconds - std::fabs(now - persistedConfig_->lastSearchAdLookUpTimestamp());
    // The weak pointer keeps the alarm from holding the reporter alive; after destruction the run
    // is skipped.
    std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
    searchAdReporterAlarm_->runAfterDelay(delay, [weak] {
      if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
    });
    return;
  }
  APMLog(5, 32007,
         "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule "
         "again.");
  cancelScheduling();
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Switched off (collection disabled) after the alarm was armed: ask nobody; scheduling then
  // drops the run until the reporter is switched on again.
  if (!isSearchAdReporterEnabled()) {
    scheduleSearchAdReport();
    return;
  }
  // Stamped before the fetch, so the next delay counts from this attempt whatever its outcome.
  persistedConfig_->setLastSearchAdLookUpTimestamp(
      platform::dispatch::runtimeClock()->nowSeconds());
  fetchAttributionDetails();
  // Rearms for the next day while the request is in flight; the reply's own
  // scheduleSearchAdReport() then finds the timer active, and a settling reply cancels it.
  scheduleSearchAdReport();
}

void APMSearchAdReporter::fetchAttributionDetails() {
  int64_t retries = persistedConfig_->searchAdRetryCount();
  // The attempt is counted before any token is sought, so a token failure still uses one of the
  // kMaxRetries attempts; the increment stops at INT64_MAX rather than overflowing.
  persistedConfig_->setSearchAdRetryCount(retries < INT64_MAX ? retries + 1 : retries);
  if (!adClientInstance()) return;
  platform::Error error;
  std::string token = platform::adservices::AAAttribution::attributionTokenWithError(&error);
  if (token.empty()) {
    // An empty token with neither an error code nor a domain is dropped without a log record.
    if (error.code() != 0 || !error.domain().empty()) {
      APMLog(1, 32018, "Cannot send request for Search Ad campaign attribution. Error", error);
    }
    return;
  }
  requestAttributionPayloadWithToken(token);
}

void APMSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  std::string url = platform::adservices::AAAttribution::serviceBaseURL() + "/api/v1/";
  // The token is the whole plain-text body of the POST.
  std::map<std::string, std::string> headers = {{"Content-Type", "text/plain"},
                                                {"cache-control", "no-cache"}};
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  // The reply is handed to the worker queue, where the alarm and the answer are looked after.
  network_->postURL(url, headers, token, workerQueue_, /*usingBackgroundSession=*/false,
                    [weak](const std::optional<VUZHTTPResponse>& response, const std::string& data,
                           const absl::Status& error) {
                      if (auto self = weak.lock())
                        self->handleAttributionResponse(response, data, error);
                    });
}

void APMSearchAdReporter::handleAttributionResponse(const std::optional<VUZHTTPResponse>& response,
                                                    const std::string& data,
                                                    const absl::Status& error) {
  // A reply that is not a success is a failed exchange like a broken connection: ask again later.
  if (!error.ok() || !response || response->statusCode < 200 || response->statusCode > 299) {
    // The reason prefers the transport error, then the status code, then the case of no response
    // at all.
    std::string reason = !error.ok() ? error.ToString()
                         : response  ? absl::StrCat("HTTP status ", response->statusCode)
                                     : "no response";
    APMLog(1, 32015, "Cannot send request for Search Ad campaign attribution. Error", reason);
    scheduleSearchAdReport();
    return;
  }
  std::string reason;
  const std::optional<Reply> reply = replyFromData(data, &reason);
  if (!reply) {
    APMLog(1, 32017, "Search Ad Reporter failed to parse JSON data. Error", reason);
    scheduleSearchAdReport();
    return;
  }
  // An empty object and test data both leave the question open; only kAnswer records anything.
  if (reply->kind == Reply::Kind::kEmpty) {
    scheduleSearchAdReport();
    return;
  }
  if (reply->kind == Reply::Kind::kTestData) {
    APMLog(7, 32016, "Search Ad Reporter returned test data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  // A negative answer also reaches here and is recorded as false, which settles the question
  // without an event.
  logCampaignEventWithSearchAdCampaign(reply->attribution, reply->campaign, reply->term);
  cancelScheduling();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool searchAdCampaign,
                                                               const std::string& campaign,
                                                               const std::string& term) {
  bool recordedBefore;
  {
    // Check and record happen under one lock, so two answers record and log only once.
    absl::MutexLock lock(&campaignMu_);
    recordedBefore = persistedConfig_->searchAdCampaignValue().has_value();
    if (recordedBefore) {
      APMLog(5, 32008, "Search Ad Campaign is already tracked");
    } else {
      persistedConfig_->setSearchAdCampaignValue(platform::Value(searchAdCampaign));
    }
  }
  // Only the first answer, and only a positive one, produces the _cmp event.
  if (recordedBefore || !searchAdCampaign) return;
  APMParameters parameters;
  parameters.insert_or_assign("source", APMValue("Apple"));
  parameters.insert_or_assign("medium", APMValue("search"));
  if (!campaign.empty()) parameters.insert_or_assign("campaign", APMValue(campaign));
  if (!term.empty()) parameters.insert_or_assign("term", APMValue(term));
  int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // click_timestamp is one millisecond before the first open and is kept only when that is at
  // least 1: first open 2 gives 1, while first open 1 or 0 leaves it out and logs 32009.
  if (firstOpen >= 2) {
    parameters.insert_or_assign("click_timestamp", APMValue(firstOpen - 1));
  } else {
    APMLog(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  }
  APMReporterHooks::logInternalEvent("auto", "_cmp", parameters);
}

void APMSearchAdReporter::cancelScheduling() {
  // The reset makes every later scheduleSearchAdReport() return at its null check, so the stop is
  // permanent for this object.
  if (searchAdReporterAlarm_) searchAdReporterAlarm_->cancel();
  searchAdReporterAlarm_.reset();
}
