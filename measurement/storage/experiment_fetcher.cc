/*
 * Runs the experiment fetch cycle on a serial worker queue. At start it opens the experiment
 * store, drops stale activated snapshots, activates pending ones, and hands all three snapshot
 * lists to the delegate before scheduling a fetch on an alarm. Each fetch posts a request built
 * from the registered SDK properties and the app's properties, and inflates the reply. It then
 * stores the parsed snapshots as pending, reports snapshots and per-SDK errors to the delegate,
 * and schedules the next fetch. Scheduling reads success, failure and backoff timestamps from
 * persisted storage, which fetch outcomes, postponements and resets rewrite. Queued blocks and
 * callbacks hold the manager only weakly.
 */
#include "measurement/storage/experiment_fetcher.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "measurement/foundation/diversion_key.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/log_context.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/experiment_monitor.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"
#include "platform/utilities/gzip.h"

// Production wiring: a utility-priority serial queue, an alarm on that queue, a network client
// watching the experiment service host, and a named defaults suite. It also passes the store path,
// the current time as the initialization timestamp, and the shared request builder.
std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  platform::dispatch::QueuePtr queue = platform::dispatch::makeSerialQueue(
      std::string(kWorkerQueueLabel), platform::dispatch::QoS::kUtility);
  auto alarm = std::make_shared<APMAlarm>(queue, kAlarmName);
  auto network = VUZAvavodu::initWithReachabilityHost(
      APMServiceEndpoints::hostOf(APMServiceEndpoints::current().experimentServiceBaseURL));
  auto storage = std::make_shared<APMUserDefaults>(kSuiteName);
  return initWithQueue(queue, std::move(alarm), std::move(network), std::move(storage),
                       APMApplicationSupportDirectoryPath(APMEDatabase::kDatabaseName).string(),
                       platform::dispatch::runtimeClock()->nowSeconds(),
                       APMEExperimentRequestBuilder::sharedInstance());
}

std::shared_ptr<APMETaskManager> APMETaskManager::initWithQueue(
    platform::dispatch::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
    std::shared_ptr<VUZAvavodu> network, std::shared_ptr<APMUserDefaults> persistedStorage,
    std::string databasePath, double initTimestamp,
    std::shared_ptr<APMEExperimentRequestBuilder> requestBuilder) {
  // A null builder is replaced with a fresh one, so requestBuilder_ is never null afterwards.
  if (!requestBuilder) requestBuilder = std::make_shared<APMEExperimentRequestBuilder>();
  // The constructor is private, so instances only come from these factories as shared_ptr.
  // weak_from_this() depends on that ownership.
  return std::shared_ptr<APMETaskManager>(new APMETaskManager(
      std::move(queue), std::move(alarm), std::move(network), std::move(persistedStorage),
      std::move(databasePath), initTimestamp, std::move(requestBuilder)));
}

APMETaskManager::APMETaskManager(platform::dispatch::QueuePtr queue,
                                 std::shared_ptr<APMAlarm> alarm,
                                 std::shared_ptr<VUZAvavodu> network,
                                 std::shared_ptr<APMUserDefaults> persistedStorage,
                                 std::string databasePath, double initTimestamp,
                                 std::shared_ptr<APMEExperimentRequestBuilder> builder)
    : workerQueue_(std::move(queue)),
      alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      databasePath_(std::move(databasePath)),
      requestBuilder_(std::move(builder)),
      initializationTimestamp_(initTimestamp) {
  // Caps the accepted reply size. The same limit bounds inflation in fetchExperiments().
  if (network_) network_->setMaximumResponseSize(kMaxResponseBytes);
}

double APMETaskManager::now() const { return APMENowSeconds(); }

// The base URL is read on every call, so a change of service endpoints applies to the next fetch.
std::string APMETaskManager::fetchURL() {
  return absl::StrCat(APMServiceEndpoints::current().experimentServiceBaseURL,
                      std::string(kFetchPath));
}

// mu_ guards the delegate, the store pointer, the initial-fetch flag and the initialization
// timestamp, because these are read from alarm callbacks and other threads. The weak delegate
// yields null once its owner is gone.
std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  absl::MutexLock lock(&mu_);
  return delegate_.lock();
}

void APMETaskManager::setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate) {
  absl::MutexLock lock(&mu_);
  delegate_ = std::move(delegate);
}

bool APMETaskManager::hasMadeInitialFetch() const {
  absl::MutexLock lock(&mu_);
  return hasMadeInitialFetch_;
}

void APMETaskManager::setHasMadeInitialFetch(bool made) {
  absl::MutexLock lock(&mu_);
  hasMadeInitialFetch_ = made;
}

double APMETaskManager::initializationTimestamp() const {
  absl::MutexLock lock(&mu_);
  return initializationTimestamp_;
}

void APMETaskManager::setInitializationTimestamp(double timestamp) {
  absl::MutexLock lock(&mu_);
  initializationTimestamp_ = timestamp;
}

// Null until fetchAllSnapshotsOnWorkerQueue() or reset() opens the store. Every user checks for
// null.
std::shared_ptr<APMEDatabase> APMETaskManager::database() const {
  absl::MutexLock lock(&mu_);
  return database_;
}

// --- Worker queue ---

void APMETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) {
  // An exception from the block is logged and swallowed so it cannot escape onto the queue.
  workerQueue_->async([block = std::move(block)] {
    try {
      block();
    } catch (...) {
      APMELog(1, 820026, "Exception on async worker queue", APMException::fromCurrentException());
    }
  });
}

// Exceptions are caught inside the queue, then rethrown on the caller's thread once the block has
// finished.
void APMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
  std::exception_ptr thrown;
  auto run = [&] {
    try {
      block();
    } catch (...) {
      APMELog(1, 820027, "Exception on sync worker queue", APMException::fromCurrentException());
      thrown = std::current_exception();
    }
  };
  // Already on the worker queue, the block runs inline. A sync onto the serial queue from its own
  // thread would never start.
  if (workerQueue_->isCurrent()) {
    run();
  } else {
    workerQueue_->sync(run);
  }
  if (thrown) std::rethrow_exception(thrown);
}

// --- Start ---

void APMETaskManager::startTaskManager() {
  // The weak capture keeps a queued start from extending the manager's life. A manager already
  // destroyed does nothing.
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf] {
    if (auto self = weakSelf.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

void APMETaskManager::startTaskManagerOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  fetchAllSnapshotsOnWorkerQueue();
}

void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
  // If the store cannot be opened, the start stops here: no delegate call and no fetch is
  // scheduled until reset() retries the open.
  std::shared_ptr<APMEDatabase> database = APMEDatabase::initWithPath(databasePath_);
  if (!database) return;
  {
    // The store is published before the transaction, so requests queued later find it even if
    // start-up then fails.
    absl::MutexLock lock(&mu_);
    database_ = database;
  }
  // Both steps run in one transaction. Either failure returns false, which the transaction is
  // expected to roll back, and the start is abandoned without scheduling a fetch.
  bool started = database->performTransaction([&] {
    platform::Error error;
    // Stale activated snapshots are removed before pending ones are activated.
    if (!database->deleteStaleActivatedSnapshots(&error)) {
      APMELog(1, 820006, "Cannot delete stale activated snapshots. Error", error);
      return false;
    }
    if (!database->activatePendingSnapshotsAutomatically(&error)) {
      APMELog(1, 820007, "Cannot activate pending snapshots automatically. Error", error);
      return false;
    }
    return true;
  });
  if (!started) {
    APMELog(2, 820008, "Failed to start the task manager");
    return;
  }
  APMELog(8, 820009, "Successfully start the task manager");
  // The three lists are read only when a delegate exists. One error object serves all three reads,
  // so each log shows the error of its own read.
  if (std::shared_ptr<APMETaskManagerDelegate> delegate = this->delegate()) {
    platform::Error error;
    std::optional<std::vector<APMESnapshot>> activated =
        database->fetchAllActivatedSnapshots(&error);
    if (!activated) APMELog(2, 820010, "Error in fetching all activated snapshots. Error", error);
    std::optional<std::vector<APMESnapshot>> pending = database->fetchAllPendingSnapshots(&error);
    if (!pending) APMELog(2, 820011, "Error in fetching all pending snapshots. Error", error);
    std::optional<std::vector<APMESnapshot>> launched = database->fetchAllLaunchedSnapshots(&error);
    if (!launched) APMELog(2, 820012, "Error in fetching all launched snapshots. Error", error);
    // A list that failed to read is passed as empty, so the delegate is still told the manager
    // started.
    delegate->taskManagerDidStartWithActivatedSnapshots(
        *this, activated.value_or(std::vector<APMESnapshot>{}),
        pending.value_or(std::vector<APMESnapshot>{}),
        launched.value_or(std::vector<APMESnapshot>{}));
  }
  // Reached only after a successful start, so this is the first schedule for this run.
  scheduleFetchingExperimentsOnWorkerQueue();
}

// --- Schedule ---

double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess,
                                                             double lastFailure) {
  // Returns the absolute time of the next fetch, or 0 when retries are exhausted.
  double current = now();
  // A success timestamp in the future is mirrored into the past by the same distance, so a skewed
  // clock cannot postpone fetches. With no success recorded (0), last becomes 0 and next is one
  // interval after time 0.
  double last = current - std::fabs(lastSuccess - current);
  double next = last + kFetchInterval;
  {
    absl::MutexLock lock(&mu_);
    // The first call after start ignores failures. It fetches no sooner than the initial delay and
    // no sooner than one interval after the last success. The flag is set here, so later calls
    // apply the retry rules.
    if (!hasMadeInitialFetch_) {
      hasMadeInitialFetch_ = true;
      return std::max(current + kInitialFetchDelay, next);
    }
  }
  // The negated comparison also treats a NaN failure time as no failure.
  if (!(lastFailure > 0)) return next;
  // Retries count from the regular next time, or from the initialization time when no success was
  // ever recorded.
  double base = last != 0 ? next : initializationTimestamp();
  // Retry times grow by doubling steps. With first interval R, they are base+R, base+3R, base+7R
  // and so on. The first one later than the last failure is chosen.
  for (int i = 0; i < kMaxRetries; ++i) {
    base += kFirstRetryInterval * std::ldexp(1.0, i);
    if (base > lastFailure) return base;
  }
  // Every retry time is at or before the last failure, so retries are exhausted. The caller reads
  // 0 as a signal to stop scheduling.
  return 0;
}

void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  // The two timestamps come from persisted storage, so the schedule survives restarts of the app.
  double fetchTime =
      fetchTimeFromLastSuccessfulTimestamp(persistedStorage_->doubleForKey(kSuccessTimestampKey),
                                           persistedStorage_->doubleForKey(kFailureTimestampKey));
  // On give-up the success timestamp is dropped and nothing is scheduled, so no fetch happens
  // until something schedules again, such as reset() or a delegate-requested start.
  if (std::fabs(fetchTime) < kAPMEEpsilon) {
    persistedStorage_->removeObjectForKey(kSuccessTimestampKey);
    APMELog(2, 820024, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  double current = now();
  // An alarm already set for no later than the computed time is kept, so repeated scheduling does
  // not push a pending fetch back. A later alarm is replaced by the one set below.
  if (std::optional<platform::WallTime> scheduled = alarm_->scheduledTimestamp()) {
    double scheduledSeconds = std::chrono::duration<double>(scheduled->time_since_epoch()).count();
    if (scheduledSeconds != 0 && scheduledSeconds <= fetchTime) {
      APMELog(8, 820017,
              "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
              scheduledSeconds - current);
      return;
    }
  }
  double backoff = persistedStorage_->doubleForKey(kBackoffTimestampKey);
  // Inside the backoff window after a 503-style reply, the fetch waits until the window ends. For
  // example, a backoff recorded 10 s ago with a 60 s interval moves the fetch to at least 50 s
  // from now.
  if (std::fabs(backoff) >= kAPMEEpsilon && current - backoff < kBackoffInterval) {
    fetchTime = std::max(fetchTime, backoff + kBackoffInterval);
  }
  double delay = fetchTime - current;
  // A time already due still goes through the alarm, with a minimal positive delay.
  if (delay < kAPMEEpsilon) delay = 0.001;
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  alarm_->runAfterDelay(delay, [weakSelf] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    std::shared_ptr<APMETaskManagerDelegate> delegate = self->delegate();
    // The delegate may veto a fetch. The fetch is then postponed as if it had just succeeded.
    // Without a delegate, the fetch always runs.
    if (delegate && !delegate->taskManagerShouldFetchExperiments(*self)) {
      self->postponeFetchExperiments();
    } else {
      self->fetchExperiments();
    }
  });
}

// Failure and backoff are always cleared. The success time is cleared too when success is false.
void APMETaskManager::removeScheduleTimestamps(bool success) {
  if (!success) persistedStorage_->removeObjectForKey(kSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kBackoffTimestampKey);
}

void APMETaskManager::postponeFetchExperiments() {
  // Recording now as the last success moves the next attempt one full interval ahead and clears
  // any retry state.
  persistedStorage_->setDouble(now(), kSuccessTimestampKey);
  removeScheduleTimestamps(/*success=*/true);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// --- Fetch ---

void APMETaskManager::fetchExperiments() {
  APMPBExperimentRequest request = requestBuilder_->request();
  // If the request cannot be serialized, an empty body is posted.
  std::string body = request.protoBuffer().value_or("");
  APMELog(8, 820001, "Fetching new experiments. Request",
          APMLogContext::object("APMPBExperimentRequest", absl::StrCat(body.size(), " bytes")));
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  // The reply is delivered on the worker queue, so the handler runs serialized with the other
  // worker-queue tasks.
  network_->postURL(fetchURL(), std::move(body), workerQueue_, /*usingBackgroundSession=*/false,
                    [weakSelf](const std::optional<VUZHTTPResponse>& response,
                               const std::string& data, const absl::Status& error) {
                      std::shared_ptr<APMETaskManager> self = weakSelf.lock();
                      if (!self) return;
                      std::optional<std::string> inflated;
                      // An empty body, such as a 204 reply, skips inflation and is passed on as
                      // nullopt.
                      if (!data.empty()) {
                        // Inflation is capped at the response size limit. A failure is logged, and
                        // the status is still judged on its own.
                        absl::StatusOr<std::string> result =
                            doz_dataByInflatingGzippedData(data, kMaxResponseBytes);
                        if (result.ok()) {
                          inflated = *std::move(result);
                        } else {
                          APMELog(2, 820023, "Cannot inflate downloaded experiment data. Error",
                                  std::string(result.status().message()));
                        }
                      }
                      self->handleFetchingExperimentsResponse(response, inflated, error);
                    });
}

void APMETaskManager::handleFetchingExperimentsResponse(
    const std::optional<VUZHTTPResponse>& response, const std::optional<std::string>& data,
    const absl::Status& error) {
  // Status 0 stands for no HTTP response at all, which the check below treats as a failure.
  double current = now();
  int status = response ? response->statusCode : 0;
  // A reply refused for its size still carries its status (a 503's backoff holds), but is no
  // success whatever its status.
  if (!error.ok() ||
      (status != kVUZAvavoduHTTPStatusOK && status != kVUZAvavoduHTTPStatusNoContent)) {
    // Any failure records its time, which drives the doubling retries of
    // fetchTimeFromLastSuccessfulTimestamp().
    persistedStorage_->setDouble(current, kFailureTimestampKey);
    // Only these two statuses open a backoff window. Other failures rely on the retry times alone.
    if (status == kVUZAvavoduHTTPStatusCodeUnavailable ||
        status == kVUZAvavoduHTTPStatusCodeCannotAcceptTraffic) {
      persistedStorage_->setDouble(current, kBackoffTimestampKey);
    }
    APMELog(1, 820002, "Network fetch failed. Will retry later. Code, error", status,
            std::string(error.message()));
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  // A missing or unparsable body gives nullopt. The fetch still counts as a success below, with no
  // snapshots.
  std::optional<APMPBExperimentResponse> decoded =
      APMPBExperimentResponse::initWithBuffer(data.value_or(""), kResponseLimits);
  APMELog(8, 820003, "Successful fetch. Got network response. Code, data", status,
          APMLogContext::object(
              "APMPBExperimentResponse",
              decoded ? absl::StrCat(data.value_or("").size(), " bytes") : std::string("(nil)")));
  // Success resets retry and backoff state, so the next fetch is one regular interval away.
  persistedStorage_->setDouble(current, kSuccessTimestampKey);
  removeScheduleTimestamps(/*success=*/true);

  // A null pointer lets both extractors log and return nullopt, which become empty collections
  // here.
  const APMPBExperimentResponse* responseProto = decoded ? &*decoded : nullptr;
  std::vector<APMESnapshot> snapshots = experimentSnapshotsFromExperimentResponse(responseProto)
                                            .value_or(std::vector<APMESnapshot>{});
  std::map<std::string, platform::Error> errors =
      errorsFromExperimentResponse(responseProto)
          .value_or(std::map<std::string, platform::Error>{});
  // The store is written only when snapshots arrived, so an empty reply never erases pending ones.
  if (!snapshots.empty()) {
    platform::Error upsertError;
    std::shared_ptr<APMEDatabase> database = this->database();
    if (!database || !database->upsertPendingExperimentSnapshots(snapshots, &upsertError)) {
      APMELog(1, 820022, "Cannot upsert pending snapshots. Error, snapshots", upsertError,
              static_cast<int64_t>(snapshots.size()));
    }
  }
  // The delegate hears of every successful fetch, even one with no snapshots and no errors.
  if (std::shared_ptr<APMETaskManagerDelegate> delegate = this->delegate()) {
    delegate->taskManagerDidFinishFetchingExperimentSnapshots(*this, snapshots, errors);
  }
  scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<std::vector<APMESnapshot>> APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  // A null response is the only case that returns nullopt.
  if (response == nullptr) {
    APMELog(2, 820015, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<APMPBSnapshot> protos =
      APMPBMessageGetArray<APMPBSnapshot>(*response, APMPBExperimentResponse::kSnapshots)
          .value_or(std::vector<APMPBSnapshot>{});
  // SDK responses are consulted only when the response has no top-level snapshots.
  if (protos.empty()) {
    for (const APMPBSdkResponse& sdkResponse :
         APMPBMessageGetArray<APMPBSdkResponse>(*response, APMPBExperimentResponse::kSdkResponses)
             .value_or(std::vector<APMPBSdkResponse>{})) {
      std::optional<APMPBSnapshot> snapshot =
          APMPBMessageGetMessage<APMPBSnapshot>(sdkResponse, APMPBSdkResponse::kSnapshot);
      if (!snapshot.has_value()) continue;
      std::string name =
          APMPBMessageGetString(sdkResponse, APMPBSdkResponse::kSdkName).value_or("");
      // The SDK response's non-empty name overrides the name inside its snapshot.
      if (!name.empty()) APMPBMessageSetString(*snapshot, APMPBSnapshot::kSdkName, name);
      protos.push_back(*std::move(snapshot));
    }
  }
  std::vector<APMESnapshot> snapshots;
  // Snapshots that fail to build, such as those without an SDK name, are logged and dropped. The
  // rest are kept.
  for (const APMPBSnapshot& proto : protos) {
    if (std::optional<APMESnapshot> snapshot = APMESnapshot::initWithProtobuf(proto)) {
      snapshots.push_back(*std::move(snapshot));
    } else {
      APMELog(2, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

std::optional<std::map<std::string, platform::Error>> APMETaskManager::errorsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  if (response == nullptr) return std::nullopt;
  std::optional<std::vector<APMPBSdkResponse>> sdkResponses =
      APMPBMessageGetArray<APMPBSdkResponse>(*response, APMPBExperimentResponse::kSdkResponses);
  // No SDK responses at all gives nullopt rather than an empty map.
  if (!sdkResponses.has_value() || sdkResponses->empty()) return std::nullopt;
  std::map<std::string, platform::Error> errors;
  for (const APMPBSdkResponse& sdkResponse : *sdkResponses) {
    // A response without an error code contributes no entry.
    if (!APMPBMessageHasField(sdkResponse, APMPBSdkResponse::kErrorCode)) continue;
    int32_t status = APMPBMessageGetInt32(sdkResponse, APMPBSdkResponse::kErrorCode);
    std::string name = APMPBMessageGetString(sdkResponse, APMPBSdkResponse::kSdkName).value_or("");
    // Status 0 and nameless responses are skipped, so the map holds only real errors keyed by SDK
    // name.
    if (status == 0 || name.empty()) continue;
    // Maps the wire status to an error code: 1 gives -2, 2 gives -3, 3 gives -4, and any other
    // nonzero status gives -1.
    int64_t code = status == 1 ? -2 : status == 2 ? -3 : status == 3 ? -4 : -1;
    // A later response for the same SDK name replaces the earlier error.
    errors.insert_or_assign(name,
                            platform::Error(std::string(kAPMEExperimentationErrorDomain), code));
  }
  return errors;
}

std::optional<std::vector<APMESnapshot>> APMETaskManager::experimentSnapshotsFromData(
    std::string_view data) {
  // Empty data is refused before parsing. Unparsable data reaches the extractor as null and also
  // yields nullopt.
  if (data.empty()) {
    APMELog(2, 820025, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  std::optional<APMPBExperimentResponse> response =
      APMPBExperimentResponse::initWithBuffer(data, kResponseLimits);
  return experimentSnapshotsFromExperimentResponse(response ? &*response : nullptr);
}

// --- Requests from the manager ---

void APMETaskManager::activatePendingSnapshot(std::optional<APMESnapshot> snapshot,
                                              double timestamp) {
  // Like the other manager requests, the work is queued on the worker queue with a weak capture.
  // It silently does nothing when the manager or the store is gone.
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf, snapshot = std::move(snapshot), timestamp] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    // The snapshot is checked on the worker queue, after the request was queued, so an empty
    // request is only logged.
    if (!snapshot.has_value()) {
      APMELog(0, 820013, "Cannot activate an empty snapshot");
      return;
    }
    std::shared_ptr<APMEDatabase> database = self->database();
    if (!database) return;
    // Activation runs in its own transaction. A false return reports failure and is logged with
    // the snapshot's SDK name.
    database->performTransaction([&] {
      platform::Error error;
      if (database->activateSnapshot(&*snapshot, timestamp, &error)) return true;
      APMELog(1, 820014, "Cannot activate snapshot for SDK Name. Error", snapshot->SDKName(),
              error);
      return false;
    });
  });
}

void APMETaskManager::resetToDefaultsForSDKName(std::string SDKName) {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf, SDKName = std::move(SDKName)] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    // An empty name is rejected before the store is touched. Without a store the reset is silently
    // skipped.
    if (SDKName.empty()) {
      APMELog(1, 820018, "Cannot reset to defaults for empty SDK name");
      return;
    }
    std::shared_ptr<APMEDatabase> database = self->database();
    platform::Error error;
    if (database && !database->deleteActivatedExperimentsOfSDKName(SDKName, &error)) {
      APMELog(1, 820019, "Cannot reset to defaults in the database. SDK Name, error", SDKName,
              error);
    }
  });
}

void APMETaskManager::upsertPendingSnapshots(std::vector<APMESnapshot> snapshots) {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf, snapshots = std::move(snapshots)] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    // An empty list is refused, so the delegate is never told of an empty upsert.
    if (snapshots.empty()) {
      APMELog(2, 820020, "Cannot upsert empty pending snapshot list");
      return;
    }
    std::shared_ptr<APMEDatabase> database = self->database();
    platform::Error error;
    // The delegate hears only of upserts that reached the store. A missing store is logged as a
    // failure with an empty error.
    if (database && database->upsertPendingExperimentSnapshots(snapshots, &error)) {
      if (std::shared_ptr<APMETaskManagerDelegate> delegate = self->delegate()) {
        delegate->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
      }
    } else {
      APMELog(1, 820021, "Cannot upsert pending snapshots into the database. Error", error);
    }
  });
}

void APMETaskManager::reset() {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    std::shared_ptr<APMEDatabase> database = self->database();
    // With a store, its contents are reset in place. Without one, the open that failed at start is
    // retried, and the result is published under mu_ even when it is still null.
    if (database) {
      database->reset();
    } else {
      // The store did not open at start: a reset is the chance to make it afresh.
      database = APMEDatabase::initWithPath(self->databasePath_);
      absl::MutexLock lock(&self->mu_);
      self->database_ = database;
    }
    // All schedule timestamps go, including the last success, and a new fetch is scheduled at
    // once.
    self->removeScheduleTimestamps(/*success=*/false);
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

void APMETaskManager::clearAndDelete() {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    // Only the store file is closed and deleted; database_ itself is not cleared.
    if (std::shared_ptr<APMEDatabase> database = self->database()) database->closeAndDelete();
    self->removeScheduleTimestamps(/*success=*/false);
    // No fetch is scheduled here, unlike in reset(), so fetching stops until something schedules
    // again.
    self->alarm_->cancel();
  });
}

namespace {

constexpr std::string_view kClientVersionString = "10000000";

}  // namespace

// Drops the last three digits of the version string and reads the rest as decimal. An 8-character
// string yields its first 5 digits. A string shorter than 4 characters yields 0.
int64_t APMEExperimentClientVersion() {
  if (kClientVersionString.size() < 4) return 0;
  int64_t version = 0;
  for (char c : kClientVersionString.substr(0, kClientVersionString.size() - 3)) {
    version = version * 10 + (c - '0');
  }
  return version;
}

// --- APMESDKProperty ---

std::shared_ptr<APMESDKProperty> APMESDKProperty::initWithName(std::string_view name) {
  // The constructor is private, so properties only exist as shared_ptr.
  return std::shared_ptr<APMESDKProperty>(new APMESDKProperty(name));
}

int64_t APMESDKProperty::version() const {
  absl::MutexLock lock(&mu_);
  return version_;
}

void APMESDKProperty::setVersion(int64_t version) {
  absl::MutexLock lock(&mu_);
  version_ = version;
}

std::string APMESDKProperty::appID() const {
  absl::MutexLock lock(&mu_);
  return appID_;
}

void APMESDKProperty::setAppID(std::string_view appID) {
  absl::MutexLock lock(&mu_);
  appID_ = std::string(appID);
}

std::string APMESDKProperty::diversionKey() const {
  absl::MutexLock lock(&mu_);
  return diversionKey_;
}

void APMESDKProperty::setDiversionKey(std::string_view diversionKey) {
  absl::MutexLock lock(&mu_);
  diversionKey_ = std::string(diversionKey);
}

APMESDKProperty::CustomProperties APMESDKProperty::customProperties() const {
  absl::MutexLock lock(&mu_);
  return customProperties_;
}

void APMESDKProperty::setCustomProperties(CustomProperties properties) {
  absl::MutexLock lock(&mu_);
  customProperties_ = std::move(properties);
}

std::shared_ptr<APMESDKPropertyProviderDelegate> APMESDKProperty::delegate() const {
  absl::MutexLock lock(&mu_);
  return delegate_.lock();
}

void APMESDKProperty::setDelegate(std::weak_ptr<APMESDKPropertyProviderDelegate> delegate) {
  absl::MutexLock lock(&mu_);
  delegate_ = std::move(delegate);
}

std::optional<APMPBClientProperty> APMESDKProperty::proto() const {
  // An explicitly set diversion key takes precedence. The shared key is used only when this one is
  // empty.
  std::string key = diversionKey();
  if (key.empty()) {
    if (std::shared_ptr<APMDiversionKey> shared = APMDiversionKey::shared()) {
      key = shared->diversionKey();
    }
  }
  // Without any key the property produces no proto, and request() then leaves this SDK out.
  if (key.empty()) {
    APMELog(1, 860001, "Diversion key is empty");
    return std::nullopt;
  }
  APMPBClientProperty proto;
  APMPBMessageSetString(proto, APMPBClientProperty::kName, name_);
  // The diversion id is the key followed by "-" and the property's name.
  APMPBMessageSetString(proto, APMPBClientProperty::kDiversionId, absl::StrCat(key, "-", name_));
  APMPBMessageSetInt64(proto, APMPBClientProperty::kVersion, version());
  std::string app = appID();
  if (!app.empty()) APMPBMessageSetString(proto, APMPBClientProperty::kAppId, app);

  // Static custom properties are copied first. Dynamic ones from the delegate then override
  // entries of the same name.
  CustomProperties merged = customProperties();
  if (std::shared_ptr<APMESDKPropertyProviderDelegate> provider = delegate()) {
    if (auto dynamic = provider->dynamicCustomPropertiesForSDKProperty(*this)) {
      for (auto& [name, value] : *dynamic) merged.insert_or_assign(name, value);
    }
  }
  // The custom-properties field is written only when there is at least one property.
  if (!merged.empty()) {
    std::vector<APMPBCustomProperty> custom;
    for (const auto& [name, value] : merged) {
      APMPBCustomProperty property;
      APMPBMessageSetString(property, APMPBCustomProperty::kName, name);
      APMPBMessageSetString(property, APMPBCustomProperty::kValue, value);
      custom.push_back(std::move(property));
    }
    APMPBMessageSetArray(proto, APMPBClientProperty::kCustomProperties, custom);
  }
  return proto;
}

// --- APMEExperimentRequestBuilder ---

std::shared_ptr<APMEExperimentRequestBuilder> APMEExperimentRequestBuilder::sharedInstance() {
  // Heap-allocated and never deleted, so the shared builder stays valid even while static objects
  // are being destroyed at exit.
  static auto* builder = new std::shared_ptr<APMEExperimentRequestBuilder>(
      std::make_shared<APMEExperimentRequestBuilder>());
  return *builder;
}

// A null property is logged and ignored.
void APMEExperimentRequestBuilder::addSDKProperty(std::shared_ptr<APMESDKProperty> property) {
  if (!property) {
    APMELog(2, 880000, "Cannot add an empty SDK property.");
    return;
  }
  std::string name = property->name();
  // The property is stored under its own name.
  clientPropertyBySDKName_.setObject(std::move(property), name);
}

APMPBAppProperty APMEExperimentRequestBuilder::appPropertyProto() const {
  APMPBAppProperty proto;
  // The platform field is always "ios".
  APMPBMessageSetString(proto, APMPBAppProperty::kPlatform, "ios");
  std::vector<std::string> languages = platform::preferredLanguages();
  // Only the first preferred language is sent, lowercased. With no languages the field is left
  // unset.
  if (!languages.empty()) {
    APMPBMessageSetString(proto, APMPBAppProperty::kLanguage,
                          absl::AsciiStrToLower(languages.front()));
  }
  std::string bundleID = platform::BundleInfo::main().identifier();
  if (!bundleID.empty()) APMPBMessageSetString(proto, APMPBAppProperty::kBundleId, bundleID);
  APMPBMessageSetBool(proto, APMPBAppProperty::kIsFromAppStore,
                      DOZAppEnvironmentUtil::isFromAppStore());
  APMPBMessageSetInt64(proto, APMPBAppProperty::kClientVersion, APMEExperimentClientVersion());
  return proto;
}

APMPBExperimentRequest APMEExperimentRequestBuilder::request() const {
  APMPBExperimentRequest request;
  std::vector<APMPBClientProperty> clients;
  // Each registered property contributes one client entry, except those whose proto() returns
  // nullopt.
  for (const auto& [name, property] : clientPropertyBySDKName_.dictionary()) {
    if (auto proto = property->proto()) clients.push_back(*std::move(proto));
  }
  // The client list is omitted when no property produced a proto.
  if (!clients.empty()) {
    APMPBMessageSetArray(request, APMPBExperimentRequest::kClientProperties, clients);
  }
  // The app property is always attached, even when no client is.
  APMPBMessageSetMessage(request, APMPBExperimentRequest::kAppProperty, appPropertyProto());
  return request;
}
