/*
 * Holds the machinery every task of the matching run shares: mapping network statuses to errors,
 * building the common query, sending requests and deciding between chaining, retrying and ending.
 * startTaskWithCompletion resets the retry count and calls the virtual executeTask, whose override
 * sends a request through sendRequest. The reply wrapper folds the network error and the HTTP
 * status into one optional error before calling the task's handler. A handler such as the
 * candidate fetcher's then calls finishTaskWithError, which starts nextTask_ with the same
 * completion, schedules executeTask again on the serial queue, or calls the stored completion.
 */
#include "measurement/zir/async_task.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "platform/foundation/url.h"

namespace {

constexpr char kDefaultConversionServiceBaseURL[] = "https://odm.duruzi.com";

// The URL loading system's codes for the ways an exchange can fail.
int64_t NetworkErrorCode(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kCancelled:
      return kZIRNetworkErrorCancelled;
    case absl::StatusCode::kDeadlineExceeded:
      return kZIRNetworkErrorTimedOut;
    case absl::StatusCode::kInvalidArgument:
      return -1000;  // bad URL
    case absl::StatusCode::kResourceExhausted:
      return -1103;  // data length exceeds maximum
    case absl::StatusCode::kUnavailable:
      return -1005;  // network connection lost
    default:
      return -1;  // unknown
  }
}

}  // namespace

void ZIRSetConversionServiceBaseURL(std::string url) {
  ZIRSetServiceBaseURL(kDefaultConversionServiceBaseURL, std::move(url));
}

std::string ZIRConversionServiceBaseURL() {
  return ZIRServiceBaseURL(kDefaultConversionServiceBaseURL);
}

// The status's message becomes the description and its code is mapped, e.g. a deadline-exceeded
// status gives code -1001.
platform::Error ZIRErrorFromNetworkStatus(const absl::Status& status) {
  return platform::Error::withDescription(std::string(kZIRNetworkErrorDomain),
                                          NetworkErrorCode(status.code()),
                                          std::string(status.message()));
}

void ZIRSetError(platform::Error* error, platform::Error made) {
  if (error != nullptr) *error = std::move(made);
}

std::string ZIRQueryValue(std::string_view value) {
  return platform::percentEncode(value, platform::URLComponent::kQueryItem);
}

// Because the count is reset here, each task in the chain gets its own five retries; the
// completion is copied on into each later task.
void ZIRAsyncTask::startTaskWithCompletion(ChainCompletion completion) {
  completion_ = std::move(completion);
  retryCount_ = 0;
  executeTask();
}

void ZIRAsyncTask::executeTask() { finishTaskWithError(std::nullopt); }

void ZIRAsyncTask::finishTaskWithError(const std::optional<platform::Error>& error) {
  if (!error && nextTask_ != nullptr) {
    nextTask_->startTaskWithCompletion(completion_);
    return;
  }
  // retryCount_ counts the retries already scheduled, so failures one to five are retried and the
  // sixth falls through to end the chain.
  if (error && retryCount_ < kZIRMaxTaskRetries) {
    // The delay is computed before retryCount_ is incremented, so the first retry waits the
    // unshifted base.
    const auto delay = std::chrono::seconds(kZIRTaskRetryBaseDelaySeconds << retryCount_);
    std::weak_ptr<ZIRAsyncTask> weak = weak_from_this();
    context_->serialQueue()->asyncAfter(delay, [weak] {
      // A retry calls executeTask directly, not startTaskWithCompletion, so the retry count and
      // the completion carry over to the new attempt.
      if (std::shared_ptr<ZIRAsyncTask> task = weak.lock()) task->executeTask();
    });
    // The retried request reads the incremented count through commonQueryParameters, so the first
    // retry sends retry_count=1.
    ++retryCount_;
    return;
  }
  // Reached on success as the last task (error is nullopt) or on a failure with no retries left.
  finishTaskChainWithError(error);
}

void ZIRAsyncTask::finishTaskChainWithError(const std::optional<platform::Error>& error) {
  // An empty completion is skipped, so a task started without one ends with no callback.
  if (completion_) completion_(error);
}

std::string ZIRAsyncTask::commonQueryParameters() const {
  int64_t odm2Count = 0;
  if (const auto& store = context_->conversionStore()) {
    // odm2_count falls back to 0 when the context has no conversion store or the store holds no
    // count.
    odm2Count = store->odm2RetryCount().value_or(0);
  }
  return absl::StrCat("version=1.2&bundle_id=", ZIRQueryValue(context_->bundleID()),
                      "&app_version=", ZIRQueryValue(context_->appVersion()),
                      "&sdk_version=odm-sdk-i-v", ZIRQueryValue(context_->SDKVersion()),
                      "&retry_count=", retryCount_, "&odm2_count=", odm2Count,
                      "&source=", context_->isSourceZA4F() ? "za4f" : "aaps");
}

void ZIRAsyncTask::checkHTTPResponse(const std::optional<VUZHTTPResponse>& response,
                                     std::optional<platform::Error>* error) {
  // A missing response counts as status 0, which fails the check.
  const int status = response ? response->statusCode : 0;
  if (status == kVUZAvavoduHTTPStatusOK || status == kVUZAvavoduHTTPStatusNoContent) return;
  *error = ZIRMakeError(kZIRCodeHTTPStatusNotOK, "HTTP status code is not OK or NO_CONTENT.");
}

void ZIRAsyncTask::sendRequest(const std::string& url, const std::optional<std::string>& body,
                               ReplyHandler handler) {
  std::weak_ptr<ZIRAsyncTask> weak = weak_from_this();
  VUZCompletionHandler reply = [weak, handler = std::move(handler)](
                                   const std::optional<VUZHTTPResponse>& response,
                                   const std::string& data, const absl::Status& networkError) {
    std::shared_ptr<ZIRAsyncTask> task = weak.lock();
    if (task == nullptr) return;
    std::optional<platform::Error> error;
    if (networkError.ok()) {
      checkHTTPResponse(response, &error);
    } else if (absl::IsResourceExhausted(networkError) && response) {
      // A body refused for its size: an error page keeps its status's error, a success its size's.
      checkHTTPResponse(response, &error);
      if (!error) error = ZIRErrorFromNetworkStatus(networkError);
    } else {
      // Any other network failure wins over the status, even when a response came with it.
      error = ZIRErrorFromNetworkStatus(networkError);
    }
    // The data is handed on even with an error; the handler decides whether to read it.
    handler(*task, data, std::move(error));
  };
  const std::shared_ptr<VUZAvavodu>& network = context_->network();
  if (network == nullptr) {
    // Without a network object the request fails like one that found no connection, so the run
    // still ends.
    context_->serialQueue()->async([reply = std::move(reply)] {
      // Posting through the queue keeps delivery on the serial queue and after sendRequest
      // returns, as on the other paths.
      reply(std::nullopt, std::string(), absl::UnavailableError("No network object."));
    });
    return;
  }
  // A present body, even an empty one, makes the request a POST; the candidate fetcher always
  // passes one.
  if (body) {
    network->postURL(url, *body, context_->serialQueue(), /*usingBackgroundSession=*/false,
                     std::move(reply));
  } else {
    network->getURL(url, {}, context_->serialQueue(), /*usingBackgroundSession=*/false,
                    std::move(reply));
  }
}
