// The controller's ad-network conversion values: within the postback windows after first open it
// asks the measurement server which conversion value the app should report, hands the answer to
// the system's ad network and records what it reported as the internal event "_skan".
//
// Everything here runs on the worker queue: the server's reply is delivered there, the two alarms
// fire there and the ad network's completion, which may come on any thread, hops back.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "measurement/core/measurement.h"
#include "measurement/data/identity.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/queue.h"
#include "platform/storekit/sk_ad_network.h"
#include "platform/utilities/gzip.h"

using platform::storekit::SKAdNetwork;
using platform::storekit::SKAdNetworkCoarseConversionValueHigh;
using platform::storekit::SKAdNetworkCoarseConversionValueLow;
using platform::storekit::SKAdNetworkCoarseConversionValueMedium;
using platform::storekit::SKANErrorDomain;
using platform::storekit::SKANErrorNotUpdated;

namespace {

using SKANResponse = APMPBSkAdNetworkConversionValueResponse;

// isInFirstSKANPostbackWindow adds this to the first-open time, so a first open at 1,000,000 ms
// keeps the first window open through 173,800,000 ms inclusive.
constexpr int64_t kSKANFirstPostbackWindowMillis = 172'800'000;   // 48 hours
// Once now is past first open plus this span, shouldFetchSKANConversionValue refuses every fetch,
// so delayed fetches and retries stop as well.
constexpr int64_t kSKANAllPostbackWindowsMillis = 3'024'000'000;  // 35 days
// Appended to the current analytics services base URL in postSKANFetchRequest.
constexpr char kSKANPath[] = "/skan";
// The server's answer: a value to apply, or nothing to apply; anything else is tried again.
constexpr int32_t kSKANFetchStatusApply = 1;
// handleSKANFetchResponse treats any other value as retryable, including 0, which it uses when the
// reply has no status field.
constexpr int32_t kSKANFetchStatusNothingToApply = 2;

// The runtime clock gives seconds as a double; multiplying and casting truncates toward zero, so
// 1.2345 s becomes 1234 ms.
int64_t skanNowMillis() {
  return static_cast<int64_t>(platform::dispatch::runtimeClock()->nowSeconds() * 1000);
}

// a + b, held at the ends of the range instead of overflowing (the times come from storage and
// from the server).
int64_t skanSaturatingAdd(int64_t a, int64_t b) {
  // The bound is checked before adding, because signed overflow is undefined; with a = max - 10
  // and b = 100 the result is max.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  // The same check for negative b: a = min + 5 and b = -20 gives min.
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

}  // namespace

// Sent as the request's version field: "4.0" where the system accepts postback conversion value
// updates, "3.0" otherwise.
std::string APMMeasurement::SKANVersion() const {
  return SKAdNetwork::isPostbackConversionValueUpdateAvailable() ? "4.0" : "3.0";
}

// Without a persisted config, first open counts as time 0. The bound is inclusive, so exactly 48
// hours after first open is still in the first window.
bool APMMeasurement::isInFirstSKANPostbackWindow() {
  const int64_t firstOpen =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  return skanSaturatingAdd(firstOpen, kSKANFirstPostbackWindowMillis) >= skanNowMillis();
}

// The comparison is strict, so exactly 35 days after first open is not yet past; between 48 hours
// and 35 days neither window test holds.
bool APMMeasurement::isPastAllSKANPostbackWindows() {
  const int64_t firstOpen =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  return skanSaturatingAdd(firstOpen, kSKANAllPostbackWindowsMillis) < skanNowMillis();
}

// Accepts 0 to 63 inclusive; -1 and 64 both fail.
bool APMMeasurement::isValidFineConversionValue(int64_t value) { return value >= 0 && value <= 63; }

// 3 maps to high and 2 to medium; every other number, including 1, 0 and the large values a
// negative proto value becomes, maps to low.
std::string APMMeasurement::convertCoarseConversionValueFromProtoValue(int64_t value) {
  if (value == 3) return SKAdNetworkCoarseConversionValueHigh;
  if (value == 2) return SKAdNetworkCoarseConversionValueMedium;
  return SKAdNetworkCoarseConversionValueLow;
}

// Dereferences both configs without checks; it is reached only from the fetch path, which
// shouldFetchSKANConversionValue gates on both being present.
int32_t APMMeasurement::SKANFetchRetryLimit() {
  const int64_t evaluated = persistedConfig_->SKANEvaluationEventTimeMillis();
  const int64_t backoff = persistedConfig_->SKANEvaluationUpdateBackoffMillis();
  // During the server's back-off after the last value, one retry only.
  if (evaluated >= 1 && backoff >= 1 && skanSaturatingAdd(evaluated, backoff) >= skanNowMillis())
    return 1;
  // Outside any back-off, the limit comes from remote config and depends on the window; with
  // evaluated = 1,000 and backoff = 500, the one-retry limit lasts until now reaches 1,500 ms.
  return isInFirstSKANPostbackWindow() ? remoteConfig_->SKANFirstWindowCVFetchRetryLimit()
                                       : remoteConfig_->SKANCVFetchRetryLimit();
}

// The in-progress flag keeps requests from overlapping. The app instance ID must be non-empty
// because the request carries it.
bool APMMeasurement::shouldFetchSKANConversionValue() {
  if (!SKAdNetwork::isPostbackConversionValueUpdateAvailable()) return false;
  if (remoteConfig_ == nullptr || persistedConfig_ == nullptr || identity_ == nullptr) return false;
  if (!remoteConfig_->SKANUpdateConversionValueEnabled()) return false;
  if (isPastAllSKANPostbackWindows()) return false;
  if (isSKANRequestInProgress_) return false;
  const std::optional<std::string> appInstanceID = identity_->appInstanceID();
  return appInstanceID.has_value() && !appInstanceID->empty();
}

void APMMeasurement::scheduleSKANCVFetchAfterDataUpload() {
  if (!shouldFetchSKANConversionValue()) return;
  // Created once on first use and kept, so later schedules reuse the same alarm.
  if (SKANDelayAlarm_ == nullptr) {
    SKANDelayAlarm_ =
        std::make_unique<APMAlarm>(scheduler_->workerQueue(), "SKAN conversion value delay fetch");
  }
  // The delay depends on whether first open was within the last 48 hours.
  const double delay = isInFirstSKANPostbackWindow() ? remoteConfig_->SKANFirstWindowCVFetchDelay()
                                                     : remoteConfig_->SKANInitialCVFetchDelay();
  // The alarm holds only a weak pointer, so a pending delay neither keeps the controller alive nor
  // runs after it is gone.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  SKANDelayAlarm_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->fetchSKANCV();
  });
}

void APMMeasurement::fetchSKANCV() {
  // Checked again because the window, the config or an in-flight request may have changed during
  // the delay.
  if (!shouldFetchSKANConversionValue()) return;
  // Another request holds the network; nothing is rescheduled here.
  if (!isNetworkReadyForRequest()) {
    APMLog(7, 23240,
           "Network operation is pending. Request to fetch SKAdNetwork conversion value "
           "postponed.");
    return;
  }
  // Setting the flag before taking the delegate role lets maybeFetchSKANCVAfterReachabilityChange
  // act when the connection returns.
  if (network_ == nullptr || !network_->isNetworkConnected()) {
    // The network object tells its delegate when the connection returns; the upload schedule
    // keeps the controller as its delegate while this fetch waits.
    fetchSKANWhenNetworkConnected_ = true;
    becomeReachabilityDelegate();
    return;
  }
  postSKANFetchRequest();
}

void APMMeasurement::postSKANFetchRequest() {
  // The request carries the last evaluation time and the last uploaded event time, so the server
  // can judge what it has already seen.
  APMPBSkAdNetworkConversionValueRequest request;
  APMPBMessageSetInt64(request, APMPBSkAdNetworkConversionValueRequest::kLibraryVersion,
                       APMIdentity::rudAvidereruziLibraryVersion());
  APMPBMessageSetString(request, APMPBSkAdNetworkConversionValueRequest::kAppId,
                        identity_->appID());
  APMPBMessageSetString(request, APMPBSkAdNetworkConversionValueRequest::kAppInstanceId,
                        identity_->appInstanceID().value_or(""));
  APMPBMessageSetString(request, APMPBSkAdNetworkConversionValueRequest::kSkanVersion,
                        SKANVersion());
  APMPBMessageSetInt64(request, APMPBSkAdNetworkConversionValueRequest::kEvaluationEventTimeMillis,
                       persistedConfig_->SKANEvaluationEventTimeMillis());
  APMPBMessageSetInt64(request,
                       APMPBSkAdNetworkConversionValueRequest::kLastUploadedEventTimeMillis,
                       persistedConfig_->lastUploadedEventTimestampMillis());
  std::optional<std::string> payload = request.protoBuffer();
  // Returning before any flag is set leaves the controller free to try again on the next trigger.
  if (!payload.has_value()) return;  // The runtime logged why.

  // While these flags hold, shouldFetchSKANConversionValue and isNetworkReadyForRequest refuse
  // other requests; clearing the reachability flag keeps a connection change from starting a
  // second fetch.
  isSKANRequestInProgress_ = true;
  fetchSKANWhenNetworkConnected_ = false;
  setIsNetworkRequestPending(true);
  network_->setTimeoutInterval(remoteConfig_->networkTimeout());
  // Pending delay and retry alarms are cancelled so neither fires while this request is
  // outstanding.
  if (SKANDelayAlarm_) SKANDelayAlarm_->cancel();
  if (SKANRetryAlarm_) SKANRetryAlarm_->cancel();

  const std::string url = APMServiceEndpoints::current().analyticsServicesBaseURL + kSKANPath;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The reply arrives on the worker queue with its body kept, and it is capped at
  // kSKANMaxInflatedResponseBytes.
  network_->postURL(
      url, {{"Accept-Encoding", "gzip"}}, std::move(*payload), scheduler_->workerQueue(),
      /*usingBackgroundSession=*/false,
      [weak](const std::optional<VUZHTTPResponse>& response, const std::string& data,
             const absl::Status& error) {
        auto self = weak.lock();
        if (self == nullptr) return;
        // The flags are cleared before handling, so a retry scheduled by handleSKANFetchResponse
        // can pass shouldFetchSKANConversionValue when it fires.
        self->isSKANRequestInProgress_ = false;
        self->fetchSKANWhenNetworkConnected_ = false;
        self->setIsNetworkRequestPending(false);
        self->handleSKANFetchResponse(response, data, error);
      },
      VUZResponseBody::kKeep, kSKANMaxInflatedResponseBytes);
}

// Returns the inflated body only when Content-Encoding is gzip in any letter case (for example
// "GZIP") and inflation stays within the cap; otherwise it returns nullopt and the caller parses
// the raw bytes.
std::optional<std::string> APMMeasurement::SKANInflatedResponseBody(const VUZHTTPResponse& response,
                                                                    const std::string& data) {
  auto encoding = response.allHeaderFields.find("Content-Encoding");
  if (encoding != response.allHeaderFields.end() &&
      absl::AsciiStrToLower(encoding->second) == "gzip") {
    absl::StatusOr<std::string> inflated =
        doz_dataByInflatingGzippedData(data, kSKANMaxInflatedResponseBytes);
    if (inflated.ok()) return *std::move(inflated);
  }
  return std::nullopt;
}

void APMMeasurement::handleSKANFetchResponse(const std::optional<VUZHTTPResponse>& response,
                                             const std::string& data, const absl::Status& error) {
  // With no response the status is 0, which never equals OK, so the request counts as failed
  // below.
  const int statusCode = response ? response->statusCode : 0;
  // A request that failed on the way has no status worth trusting, whatever it carries.
  if (error.ok() && statusCode == kVUZAvavoduHTTPStatusNotModified) {
    // Not modified is a final answer: the count is reset and no retry is scheduled.
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  if (error.code() == absl::StatusCode::kResourceExhausted &&
      (statusCode == kVUZAvavoduHTTPStatusOK || statusCode == kVUZAvavoduHTTPStatusNotModified)) {
    // A success refused as it arrived or inflated past the reply's cap: an invalid reply, not a
    // failed request; asking again would bring the same. Any other status past the cap (a proxy's
    // error page) is a failed request like any other.
    APMLog(1, 23243, "Invalid SKAdNetwork conversion value data returned.",
           std::string(error.message()));
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  if (!error.ok() || statusCode != kVUZAvavoduHTTPStatusOK) {
    APMLog(7, 23241, "Network request failed to fetch SKAN conversion value. Code, Error",
           static_cast<int64_t>(statusCode), error.ToString());
    // Only here, for transport errors and non-OK statuses, does a failed request count toward the
    // retry limit.
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  const std::optional<std::string> inflated = SKANInflatedResponseBody(*response, data);
  const std::string_view body = inflated ? std::string_view(*inflated) : std::string_view(data);
  // An empty body is final rather than retried.
  if (body.empty()) {
    APMLog(1, 23242, "No SKAdNetwork conversion value data returned.");
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  // Decoding is bounded by kSKANResponseLimits; a body that fails to decode is final, because
  // asking again would return the same bytes.
  std::optional<SKANResponse> decoded = SKANResponse::initWithBuffer(body, kSKANResponseLimits);
  if (!decoded.has_value()) {
    APMLog(1, 23243, "Invalid SKAdNetwork conversion value data returned.");
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  const int32_t status = APMPBMessageHasField(*decoded, SKANResponse::kFetchStatus)
                             ? APMPBMessageGetInt32(*decoded, SKANResponse::kFetchStatus)
                             : 0;
  if (status == kSKANFetchStatusApply) {
    updateSKANPostbackConversionValueFromResponse(*decoded);
  } else if (status == kSKANFetchStatusNothingToApply) {
    stopProcessingSKANResponseAndResetRetryCount();
  } else {
    maybeScheduleSKANCVFetchRetry();
  }
}

// Fields the server may supply on a later fetch (event time, result time, a fresh value) lead to a
// retry; values that are present but unusable stop without one.
void APMMeasurement::updateSKANPostbackConversionValueFromResponse(const SKANResponse& response) {
  if (!SKAdNetwork::isPostbackConversionValueUpdateAvailable()) return;
  if (!APMPBMessageHasField(response, SKANResponse::kEventTimeMillis)) {
    APMLog(1, 23244, "SKAdNetwork conversion value data missing event time field.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  const bool hasFine = APMPBMessageHasField(response, SKANResponse::kFineValue);
  const bool hasCoarse = APMPBMessageHasField(response, SKANResponse::kCoarseValue);
  if (!hasFine && !hasCoarse) {
    APMLog(1, 23251, "SKAdNetwork fine and coarse conversion values missing.");
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  // Fine defaults to 0 and coarse to 1 (low) when only the other is present.
  const int64_t fine = hasFine ? APMPBMessageGetInt32(response, SKANResponse::kFineValue) : 0;
  // Casting through uint32_t turns a negative value such as -1 into 4294967295, which maps to low
  // instead of matching 2 or 3.
  const int64_t coarseNumber =
      hasCoarse ? static_cast<uint32_t>(APMPBMessageGetInt32(response, SKANResponse::kCoarseValue))
                : 1;
  const std::string coarse = convertCoarseConversionValueFromProtoValue(coarseNumber);
  const bool lock = APMPBMessageHasField(response, SKANResponse::kLockWindow) &&
                    APMPBMessageGetBool(response, SKANResponse::kLockWindow);
  // Fine is read as int32, so a server value of 64 or -5 is rejected here.
  if (!isValidFineConversionValue(fine)) {
    APMLog(1, 23245, "Invalid SKAdNetwork fine conversion value. Fine value", fine);
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  if (!APMPBMessageHasField(response, SKANResponse::kResultTimeMillis)) {
    APMLog(1, 23255, "SKAdNetwork conversion value data missing result time field.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  // Whole seconds in 64 bits: a result time past 2038 stays in the future.
  const int64_t resultSeconds =
      APMPBMessageGetInt64(response, SKANResponse::kResultTimeMillis) / 1000;
  if (platform::dispatch::runtimeClock()->nowSeconds() > static_cast<double>(resultSeconds)) {
    APMLog(4, 23246, "SKAdNetwork conversion value expired.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  const int64_t eventTime = APMPBMessageGetInt64(response, SKANResponse::kEventTimeMillis);
  // An evaluation older than the last upload missed newer events and is retried; an equal time
  // passes.
  if (eventTime < persistedConfig_->lastUploadedEventTimestampMillis()) {
    APMLog(4, 23247, "Received outdated SKAdNetwork conversion value.");
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  // Stored before the system call, so the next request and SKANFetchRetryLimit see the new
  // evaluation time; a missing back-off is stored as 0, which turns off the one-retry rule.
  SKANRetryCount_ = 0;
  persistedConfig_->setSKANEvaluationEventTimeMillis(eventTime);
  persistedConfig_->setSKANEvaluationUpdateBackoffMillis(
      APMPBMessageHasField(response, SKANResponse::kUpdateBackoffMillis)
          ? APMPBMessageGetInt64(response, SKANResponse::kUpdateBackoffMillis)
          : 0);
  APMLog(7, 23248, "Updating SKAdNetwork postback conversion value.");
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The completion may come on any thread; the response is copied into it so that the event can be
  // built on the worker queue after the hop.
  SKAdNetwork::updatePostbackConversionValue(
      fine, coarse, lock, [weak, response](const std::optional<platform::Error>& error) {
        auto self = weak.lock();
        if (self == nullptr) return;
        self->scheduler_->scheduleOnWorkerQueueBlockID(
            "APMMeasurement:429", [weak, response, error] {
              if (auto self = weak.lock())
                self->handleSKANUpdatePostbackCompletion(response, error);
            });
      });
}

void APMMeasurement::handleSKANUpdatePostbackCompletion(
    const SKANResponse& response, const std::optional<platform::Error>& error) {
  // Any other failure is logged and produces no event; the retry count was already reset before
  // the update.
  if (error.has_value()) {
    // The system keeps an earlier postback and says so with this code: the value was taken.
    const bool tolerated = SKAdNetwork::isPostbackConversionValueUpdateAvailable() &&
                           error->domain() == SKANErrorDomain &&
                           error->code() == SKANErrorNotUpdated;
    if (!tolerated) {
      APMLog(1, 23249, "SKAdNetwork postback conversion value update failed. Error", *error);
      return;
    }
  }
  // Each parameter is added only when its field is present; coarse is logged as the raw number
  // after the same uint32_t cast, not as the mapped string.
  APMParameters parameters;
  if (auto echo = APMPBMessageGetString(response, SKANResponse::kEchoValue)) {
    parameters.emplace("_skanm", APMValue(*echo));
  }
  if (APMPBMessageHasField(response, SKANResponse::kFineValue)) {
    parameters.emplace("_skanf",
                       APMValue(int64_t{APMPBMessageGetInt32(response, SKANResponse::kFineValue)}));
  }
  if (APMPBMessageHasField(response, SKANResponse::kCoarseValue)) {
    parameters.emplace("_skanc", APMValue(int64_t{static_cast<uint32_t>(
                                     APMPBMessageGetInt32(response, SKANResponse::kCoarseValue))}));
  }
  if (APMPBMessageHasField(response, SKANResponse::kLockWindow)) {
    parameters.emplace(
        "_skanl",
        APMValue(int64_t{APMPBMessageGetBool(response, SKANResponse::kLockWindow) ? 1 : 0}));
  }
  if (APMPBMessageHasField(response, SKANResponse::kEventTimeMillis)) {
    parameters.emplace("_skane",
                       APMValue(APMPBMessageGetInt64(response, SKANResponse::kEventTimeMillis)));
  }
  // Logged with origin "auto" at the completion time; if creation returns null, nothing is
  // recorded.
  std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
      "auto", false, "_skan", platform::dispatch::runtimeClock()->nowSeconds(), 0, parameters);
  if (event != nullptr) handleInternalEventOnWorkerQueue(event);
}

void APMMeasurement::maybeScheduleSKANCVFetchRetry() {
  // The count rises before the check, so with a limit of 3 the first three failures schedule
  // retries and the fourth stops; it stays above the limit until a success or a final answer
  // resets it.
  ++SKANRetryCount_;
  if (SKANRetryCount_ > SKANFetchRetryLimit()) {
    APMLog(4, 23250, "Reached retry limit for SKAdNetwork conversion value fetch.");
    return;
  }
  // Created lazily and reused, as the delay alarm is.
  if (SKANRetryAlarm_ == nullptr) {
    SKANRetryAlarm_ =
        std::make_unique<APMAlarm>(scheduler_->workerQueue(), "SKAN conversion value fetch timer");
  }
  const double interval = isInFirstSKANPostbackWindow()
                              ? remoteConfig_->SKANFirstWindowCVFetchRetryInterval()
                              : remoteConfig_->SKANCVFetchRetryInterval();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  SKANRetryAlarm_->runAfterDelay(interval, [weak] {
    if (auto self = weak.lock()) self->fetchSKANCV();
  });
}

// Only the count is reset; pending alarms are left as they are.
void APMMeasurement::stopProcessingSKANResponseAndResetRetryCount() { SKANRetryCount_ = 0; }

void APMMeasurement::maybeFetchSKANCVAfterReachabilityChange() {
  // Acts only when fetchSKANCV left a fetch waiting for the connection; fetchSKANCV then runs all
  // of its checks again.
  if (fetchSKANWhenNetworkConnected_ && network_ != nullptr && network_->isNetworkConnected()) {
    fetchSKANCV();
  }
}
