/*
 * Implements the module's front: a process-wide launch date and service kept under one mutex,
 * public calls that move onto the service's serial queue, and the mapping from the module's errors
 * to absl statuses and back. sharedInstance fixes the launch date before building the service, and
 * building makes the queue, then the store, then the installation service that shares both. Each
 * fetch checks its interaction type on the queue and either passes the completion to the
 * installation service or answers it with an error on the global queue. ZIRConversionManager
 * forwards each of its calls to the shared service.
 */
#include "measurement/zir/conversion_service.h"

#include <chrono>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "measurement/zir/async_task.h"
#include "measurement/zir/context.h"
#include "measurement/zir/installation_conversion_service.h"

namespace {

// The launch date and the service share one mutex, so concurrent first calls create each of them
// only once.
struct Shared {
  absl::Mutex mu;
  std::optional<platform::Date> launchDate ABSL_GUARDED_BY(mu);
  std::shared_ptr<ZIRConversionService> service ABSL_GUARDED_BY(mu);
};

Shared& shared() {
  static Shared* const state = new Shared();  // never destroyed: reachable from any thread
  return *state;
}

// Completes a refused fetch with its error, on the global queue like every completion.
void CompleteWithError(ZIRConversionServiceProtocol::Completion completion, platform::Error error) {
  // A refused fetch without a completion is dropped here; nothing is scheduled.
  if (!completion) return;
  platform::dispatch::globalQueue(platform::dispatch::QoS::kDefault)
      ->async([completion = std::move(completion), status = ZIRStatusFromError(error)] {
        completion(std::nullopt, status);
      });
}

// Network errors split by code into DeadlineExceeded, Cancelled or Unavailable. A refused
// interaction (8000 or 8001) is InvalidArgument. Everything else, for example the bad HTTP status
// error 4000, is Internal.
absl::StatusCode StatusCodeOf(const platform::Error& error) {
  if (error.domain() == kZIRNetworkErrorDomain) {
    if (error.code() == kZIRNetworkErrorTimedOut) return absl::StatusCode::kDeadlineExceeded;
    if (error.code() == kZIRNetworkErrorCancelled) return absl::StatusCode::kCancelled;
    return absl::StatusCode::kUnavailable;
  }
  if (error.domain() == kZIRErrorDomain &&
      (error.code() == kZIRCodeUnknownInteractionForAggregate ||
       error.code() == kZIRCodeUnknownInteractionForMeasurement)) {
    return absl::StatusCode::kInvalidArgument;
  }
  return absl::StatusCode::kInternal;
}

}  // namespace

absl::Status ZIRStatusFromError(const platform::Error& error) {
  absl::Status status(StatusCodeOf(error), error.localizedDescription());
  // The payload keeps domain and code as "<domain>:<code>" so ZIRErrorCodeFromStatus can recover
  // the code; for error 8001 the payload ends in ":8001".
  status.SetPayload(kZIRErrorPayloadURL,
                    absl::Cord(absl::StrCat(error.domain(), ":", error.code())));
  return status;
}

std::optional<int64_t> ZIRErrorCodeFromStatus(const absl::Status& status) {
  auto payload = status.GetPayload(kZIRErrorPayloadURL);
  if (!payload) return std::nullopt;
  const std::string text(*payload);
  // The last colon is used so a domain that contains colons still yields its code, and SimpleAtoi
  // accepts a negative code. A status without the payload, such as InternalError("other"), or a
  // tail that is not a number gives nullopt.
  const size_t colon = text.rfind(':');
  int64_t code = 0;
  if (colon == std::string::npos || !absl::SimpleAtoi(text.substr(colon + 1), &code)) {
    return std::nullopt;
  }
  return code;
}

platform::Date ZIRLaunchDate() {
  Shared& state = shared();
  absl::MutexLock lock(&state.mu);
  // The first call in the process fixes the date, floored to microseconds; later calls return that
  // same value until the test reset clears it.
  if (!state.launchDate) {
    state.launchDate =
        std::chrono::floor<std::chrono::microseconds>(platform::dispatch::runtimeClock()->now());
  }
  return *state.launchDate;
}

std::shared_ptr<ZIRConversionService> ZIRConversionService::sharedInstance() {
  // Read before locking because ZIRLaunchDate takes the same mutex, and absl::Mutex is not
  // reentrant, so calling it under the lock would deadlock.
  const platform::Date launchDate = ZIRLaunchDate();
  Shared& state = shared();
  absl::MutexLock lock(&state.mu);
  // Built under the lock, so threads racing on the first call all receive the one service.
  if (state.service == nullptr) state.service = initWithLaunchDate(launchDate);
  return state.service;
}

void ZIRConversionService::resetSharedInstanceForTesting() {
  Shared& state = shared();
  absl::MutexLock lock(&state.mu);
  state.service = nullptr;
  // The launch date is cleared too, so the next use reads the clock of the current runtime again.
  state.launchDate = std::nullopt;
}

std::shared_ptr<ZIRConversionService> ZIRConversionService::initWithLaunchDate(
    platform::Date launchDate) {
  std::shared_ptr<ZIRConversionService> service(new ZIRConversionService());
  // The queue comes from the current runtime and is made before the store and the installation
  // service that use it.
  service->serialQueue_ = platform::dispatch::makeSerialQueue("ZIRConversionService");
  service->conversionStore_ = ZIRConversionStore::init();
  // The store may be null when it cannot be made. The launch date is written only when the store
  // holds no first launch time, so a later service on the same store keeps the stored one.
  if (service->conversionStore_ != nullptr && !service->conversionStore_->firstLaunchTimestamp()) {
    service->conversionStore_->setFirstLaunchTimestamp(launchDate);
  }
  // Gets the same queue and the same store, possibly a null store.
  service->installationConversionService_ = ZIRInstallationConversionService::initWithSerialQueue(
      service->serialQueue_, service->conversionStore_);
  return service;
}

void ZIRConversionService::setFirstLaunchTime(std::optional<platform::WallTime> date) {
  std::optional<platform::Date> kept;
  // Floored to microseconds on the caller's thread; a nullopt is still queued and then ignored on
  // the queue.
  if (date) kept = std::chrono::floor<std::chrono::microseconds>(*date);
  serialQueue_->async(
      [self = shared_from_this(), kept] { self->setFirstLaunchTimeOnWorkerQueue(kept); });
}

void ZIRConversionService::fetchAggregateConversionInfoForInteraction(
    ZIRInteractionType interactionType, Completion completion) {
  serialQueue_->async(
      [self = shared_from_this(), interactionType, completion = std::move(completion)]() mutable {
        self->fetchAggregateConversionInfoOnWorkerQueueWithCompletion(interactionType,
                                                                      std::move(completion));
      });
}

void ZIRConversionService::fetchMeasurementInfoForInteraction(ZIRInteractionType interactionType,
                                                              Completion completion) {
  serialQueue_->async([self = shared_from_this(), interactionType,
                       completion = std::move(completion)]() mutable {
    self->fetchMeasurementInfoOnWorkerQueueWithCompletion(interactionType, std::move(completion));
  });
}

std::string ZIRConversionService::versionString() const { return kZIRSDKVersion; }

void ZIRConversionService::setFirstLaunchTimeOnWorkerQueue(
    const std::optional<platform::Date>& date) {
  // Nothing is written for nullopt or when there is no store.
  if (date && conversionStore_ != nullptr) conversionStore_->setFirstLaunchTimestamp(*date);
}

void ZIRConversionService::fetchAggregateConversionInfoOnWorkerQueueWithCompletion(
    ZIRInteractionType interactionType, Completion completion) {
  // Only interaction type 0 is accepted. Type 1, for example, is refused with 8000 and the message
  // ending "Unknown ZIRInteractionType value 1." before anything is started.
  if (interactionType != 0) {
    CompleteWithError(
        std::move(completion),
        ZIRMakeError(
            kZIRCodeUnknownInteractionForAggregate,
            absl::StrFormat("Skipping aggregate fetch. Unknown ZIRInteractionType value %d.",
                            interactionType)));
    return;
  }
  // The installation service takes over the completion and answers it.
  installationConversionService_->fetchAggregateConversionInfoWithCompletion(std::move(completion));
}

void ZIRConversionService::fetchMeasurementInfoOnWorkerQueueWithCompletion(
    ZIRInteractionType interactionType, Completion completion) {
  if (interactionType != 0) {
    CompleteWithError(
        std::move(completion),
        ZIRMakeError(
            kZIRCodeUnknownInteractionForMeasurement,
            absl::StrFormat("Skipping measurement fetch. Unknown ZIRInteractionType value %d.",
                            interactionType)));
    return;
  }
  installationConversionService_->fetchMeasurementInfoWithCompletion(std::move(completion));
}

std::shared_ptr<ZIRConversionManager> ZIRConversionManager::sharedInstance() {
  // Heap-allocated and never destroyed, like the shared state above; make_shared works here
  // because the manager's constructor is public.
  static const std::shared_ptr<ZIRConversionManager>* const manager =
      new std::shared_ptr<ZIRConversionManager>(std::make_shared<ZIRConversionManager>());
  return *manager;
}

std::string ZIRConversionManager::versionString() const {
  // Each manager call goes through sharedInstance, so the first one may build the service and fix
  // the launch date.
  return ZIRConversionService::sharedInstance()->versionString();
}

void ZIRConversionManager::setFirstLaunchTime(std::optional<platform::WallTime> date) {
  ZIRConversionService::sharedInstance()->setFirstLaunchTime(date);
}

void ZIRConversionManager::fetchAggregateConversionInfoForInteraction(
    ZIRInteractionType interactionType, ZIRConversionServiceProtocol::Completion completion) {
  ZIRConversionService::sharedInstance()->fetchAggregateConversionInfoForInteraction(
      interactionType, std::move(completion));
}
