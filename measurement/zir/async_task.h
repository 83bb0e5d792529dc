// ZIRAsyncTask: one step of the on-device conversion matching run (config fetch, candidate fetch,
// match validation), and what the steps share: chaining to the next step, retries with a doubling
// delay, the query every request carries and the rule for HTTP statuses.
//
// A run starts the first task with a chain completion; a task that succeeds starts the next one
// with the same completion, and the last one calls it with no error. A task that fails is run
// again after 60, 120, 240, 480 and 960 seconds (on the module's serial queue, with the context as
// the earlier tasks left it); its sixth failure ends the chain with that failure's error. Replies
// and delayed retries hold the task weakly: a task released meanwhile does nothing more.
//
// Every request ends (the network object completes each one, a time-out included), so a run always
// reaches its chain completion.
//
// Used only on the module's serial queue.
#ifndef MEASUREMENT_ZIR_ASYNC_TASK_H_
#define MEASUREMENT_ZIR_ASYNC_TASK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "measurement/zir/context.h"
#include "platform/foundation/error.h"
#include "platform/utilities/network.h"

// The conversion-measurement service's base URL ("https://..." without a trailing slash), which
// serves "/odm/config", "/odm/psm" and "/odm/validate"; tests point it at a loopback server. An
// empty value restores the default.
void ZIRSetConversionServiceBaseURL(std::string url);
std::string ZIRConversionServiceBaseURL();

// How many times a failed task is run again, and the delay before the first retry (doubled for
// each later one).
inline constexpr int32_t kZIRMaxTaskRetries = 5;
inline constexpr int64_t kZIRTaskRetryBaseDelaySeconds = 60;

// The domain of the errors that stand for a failed exchange (no connection, time-out, refused URL,
// oversized reply); their description is the network's.
inline constexpr std::string_view kZIRNetworkErrorDomain = "NSURLErrorDomain";
inline constexpr int64_t kZIRNetworkErrorCancelled = -999;
inline constexpr int64_t kZIRNetworkErrorTimedOut = -1001;
platform::Error ZIRErrorFromNetworkStatus(const absl::Status& status);
// Stores `made` in the caller's out-parameter when it has one.
void ZIRSetError(platform::Error* error, platform::Error made);

// A query value, percent-encoded so that it can neither end its item nor start another ('&', '=',
// '+', '#', spaces and every non-ASCII byte are encoded).
std::string ZIRQueryValue(std::string_view value);

class ZIRAsyncTask : public std::enable_shared_from_this<ZIRAsyncTask> {
 public:
  using ChainCompletion = std::function<void(const std::optional<platform::Error>& error)>;

  explicit ZIRAsyncTask(std::shared_ptr<ZIRContext> context) : context_(std::move(context)) {}
  virtual ~ZIRAsyncTask() = default;
  ZIRAsyncTask(const ZIRAsyncTask&) = delete;
  ZIRAsyncTask& operator=(const ZIRAsyncTask&) = delete;

  // Keeps the completion, resets the retry count and runs the task.
  void startTaskWithCompletion(ChainCompletion completion);
  // Sends the task's request. The base task has none and succeeds at once.
  virtual void executeTask();
  // nullopt: the next task starts (or the chain ends without error after the last one). An error:
  // the task is retried after its delay, or the chain ends with the error after the last retry.
  void finishTaskWithError(const std::optional<platform::Error>& error);
  void finishTaskChainWithError(const std::optional<platform::Error>& error);

  // "version=1.2&bundle_id=..&app_version=..&sdk_version=odm-sdk-i-v3.2.0&retry_count=..
  // &odm2_count=..&source=za4f|aaps", values percent-encoded.
  std::string commonQueryParameters() const;
  // 200 and 204 pass and leave `error` as it is; any other status (or no response) sets it to the
  // module's error 4000.
  static void checkHTTPResponse(const std::optional<VUZHTTPResponse>& response,
                                std::optional<platform::Error>* error);

  const std::shared_ptr<ZIRContext>& context() const { return context_; }
  const std::shared_ptr<ZIRAsyncTask>& nextTask() const { return nextTask_; }
  void setNextTask(std::shared_ptr<ZIRAsyncTask> task) { nextTask_ = std::move(task); }
  int32_t retryCount() const { return retryCount_; }

 protected:
  // The reply of a request after the network error and the status rule have been applied: `error`
  // is set when either failed.
  using ReplyHandler = std::function<void(ZIRAsyncTask& task, const std::string& data,
                                          std::optional<platform::Error> error)>;

  // Sends a GET (no body) or a POST (with `body`) through the context's network object, replies on
  // the serial queue, and hands the outcome to `handler` while the task still exists.
  void sendRequest(const std::string& url, const std::optional<std::string>& body,
                   ReplyHandler handler);

 private:
  std::shared_ptr<ZIRContext> context_;
  ChainCompletion completion_;
  int32_t retryCount_ = 0;
  std::shared_ptr<ZIRAsyncTask> nextTask_;
};

#endif  // MEASUREMENT_ZIR_ASYNC_TASK_H_
