/*
 * Runs one matching run at a time for installation conversions. fetch queues the caller's
 * completion and calls retrievePSMValue, which checks the stored gate and then starts the chained
 * configuration, candidate and validation tasks. Every run, and every refused start, ends in
 * completePSMMatchingWithError: it persists results on success, drops stale ones, hands the stored
 * values to all queued completions and clears the context for the next run. isMatching_ is the
 * shared flag that keeps a second run from starting while one is in progress.
 */
#include "measurement/zir/installation_conversion_service.h"

#include <chrono>
#include <utility>

#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "measurement/zir/candidate_fetcher.h"
#include "measurement/zir/conversion_service.h"
#include "measurement/zir/match_validator.h"
#include "platform/host/membership_interop.h"

namespace {

// Truncates the runtime clock to whole microseconds before it becomes a platform::Date, so any
// finer part is dropped.
platform::Date Now() {
  return std::chrono::floor<std::chrono::microseconds>(platform::dispatch::runtimeClock()->now());
}

// Positive when `to` is later. For example, a first launch 3 days ago gives 259200, which is below
// the 604800-second window.
double SecondsBetween(platform::Date from, platform::Date to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::shared_ptr<ZIRInstallationConversionService>
ZIRInstallationConversionService::initWithSerialQueue(platform::dispatch::QueuePtr serialQueue,
                                                      std::shared_ptr<ZIRConversionStore> store) {
  // The constructor is private, so the service is built here and owned through shared_ptr from the
  // start, which weak_from_this in retrievePSMValue needs.
  std::shared_ptr<ZIRInstallationConversionService> service(new ZIRInstallationConversionService());
  service->serialQueue_ = std::move(serialQueue);
  service->conversionStore_ = std::move(store);
  service->network_ = network();
  service->context_ = ZIRContext::initWithNetwork(service->network_, service->serialQueue_,
                                                  service->conversionStore_);
  service->configFetcher_ = std::make_shared<ZIRConfigFetcher>(service->context_);
  service->candidateFetcher_ = std::make_shared<ZIRCandidateFetcher>(service->context_);
  service->matchValidator_ = std::make_shared<ZIRMatchValidator>(service->context_);
  // Links the tasks in run order; retrievePSMValue starts only the configuration fetcher.
  service->configFetcher_->setNextTask(service->candidateFetcher_);
  service->candidateFetcher_->setNextTask(service->matchValidator_);
  return service;
}

std::shared_ptr<VUZAvavodu> ZIRInstallationConversionService::network() {
  std::shared_ptr<VUZAvavodu> network = VUZAvavodu::init();
  network->setTimeoutInterval(kZIRRequestTimeoutSeconds);
  // The service's replies are small JSON bodies; a longer one is refused as it arrives.
  network->setMaximumResponseSize(kZIRMaxResponseBytes);
  return network;
}

void ZIRInstallationConversionService::fetchAggregateConversionInfoWithCompletion(
    Completion completion) {
  fetch(/*measurementInfo=*/false, std::move(completion));
}

void ZIRInstallationConversionService::fetchMeasurementInfoWithCompletion(Completion completion) {
  fetch(/*measurementInfo=*/true, std::move(completion));
}

void ZIRInstallationConversionService::fetch(bool measurementInfo, Completion completion) {
  if (completion) {
    (measurementInfo ? measurementInfoCompletions_ : aggregateConversionInfoCompletions_)
        .push_back(std::move(completion));
  }
  // The run in progress keeps the source of the fetch that started it.
  if (!isMatching_) context_->setIsSourceZA4F(measurementInfo);
  // While a run is in progress this returns at once, so the completion just queued is answered
  // when that run ends.
  retrievePSMValue();
}

void ZIRInstallationConversionService::retrievePSMValue() {
  if (isMatching_) return;
  if (!shouldStartPSMMatching()) {
    completePSMMatchingWithError(std::nullopt);
    return;
  }
  isMatching_ = true;
  // Counted only when a run really starts: a missing count becomes 0, and an existing one grows by
  // one.
  updateODM2RetryCount();
  std::weak_ptr<ZIRInstallationConversionService> weak = weak_from_this();
  // The callback holds only a weak pointer, so a service destroyed mid-run is not kept alive and
  // its queued completions are not answered.
  configFetcher_->startTaskWithCompletion([weak](const std::optional<platform::Error>& error) {
    if (auto service = weak.lock()) service->completePSMMatchingWithError(error);
  });
}

bool ZIRInstallationConversionService::shouldStartPSMMatching() {
  // Checks run in order: a stored match, then a missing first launch (also the case with no
  // store), then age; each refusal logs its own code.
  if (conversionStore_ != nullptr && conversionStore_->matchFoundTimestamp()) {
    ZIRLogDebug(kZIRCodeMatchAlreadyFound, "Skipping aggregate fetch. Match already found.");
    return false;
  }
  std::optional<platform::Date> firstLaunch =
      conversionStore_ != nullptr ? conversionStore_->firstLaunchTimestamp() : std::nullopt;
  if (!firstLaunch) {
    ZIRLogDebug(kZIRCodeNoFirstLaunchTimestamp,
                "Skipping aggregate fetch. No first launch timestamp found.");
    return false;
  }
  // A clock set back gives a negative difference, which still counts as inside the window.
  if (SecondsBetween(*firstLaunch, Now()) < kZIRMatchingWindowSeconds) return true;
  ZIRLogDebug(kZIRCodeFirstLaunchTooOld,
              "Skipping aggregate fetch. First launch timestamp is too old.");
  return false;
}

void ZIRInstallationConversionService::updateODM2RetryCount() {
  if (conversionStore_ == nullptr) return;
  std::optional<int64_t> count = conversionStore_->odm2RetryCount();
  conversionStore_->setOdm2RetryCount(count ? *count + 1 : 0);
}

void ZIRInstallationConversionService::completePSMMatchingWithError(
    const std::optional<platform::Error>& error) {
  // Only a run without error persists. removeExpiredPSMValue runs in either case, so a failed run
  // can still drop results older than the lifetime.
  if (!error) persistPSMValue();
  removeExpiredPSMValue();
  notifyCompletionsWithError(error);
  resetPSMMatchingMembers();
}

void ZIRInstallationConversionService::persistPSMValue() {
  if (conversionStore_ == nullptr) return;
  // Once a match time is stored, later error-free endings leave both the time and the values as
  // they are.
  if (conversionStore_->matchFoundTimestamp()) {
    ZIRLogDebug(kZIRCodePSMValuesAlreadyStored, "Skip persisting PSM values. Already stored.");
    return;
  }
  conversionStore_->setMatchFoundTimestamp(Now());
  conversionStore_->setAggregateConversionInfo(context_->aggregateConversionInfo());
  conversionStore_->setMeasurementInfo(context_->measurementInfo());
}

void ZIRInstallationConversionService::removeExpiredPSMValue() {
  if (conversionStore_ == nullptr) return;
  // There is nothing to drop when neither value is stored.
  if (!conversionStore_->aggregateConversionInfo() && !conversionStore_->measurementInfo()) return;
  std::optional<platform::Date> matchFound = conversionStore_->matchFoundTimestamp();
  // Values stay while the match is at most the lifetime old; stored values with no match time are
  // dropped at once.
  if (matchFound && SecondsBetween(*matchFound, Now()) <= kZIRResultLifetimeSeconds) return;
  conversionStore_->setAggregateConversionInfo(std::nullopt);
  conversionStore_->setMeasurementInfo(std::nullopt);
}

void ZIRInstallationConversionService::notifyCompletionsWithError(
    const std::optional<platform::Error>& error) {
  std::optional<std::string> aggregate;
  std::optional<std::string> measurement;
  if (conversionStore_ != nullptr) {
    aggregate = conversionStore_->aggregateConversionInfo();
    measurement = conversionStore_->measurementInfo();
  }
  // The lists are moved out and then cleared, since a moved-from vector is left in an unspecified
  // state; completions queued after this point belong to the next run.
  std::vector<Completion> aggregateCompletions = std::move(aggregateConversionInfoCompletions_);
  std::vector<Completion> measurementCompletions = std::move(measurementInfoCompletions_);
  aggregateConversionInfoCompletions_.clear();
  measurementInfoCompletions_.clear();
  // Status and values are captured by value, so the callbacks on the global queue never read
  // service state; an error-free end gives OkStatus.
  const absl::Status status = error ? ZIRStatusFromError(*error) : absl::OkStatus();
  platform::dispatch::globalQueue(platform::dispatch::QoS::kDefault)
      ->async([aggregate = std::move(aggregate), measurement = std::move(measurement), status,
               aggregateCompletions = std::move(aggregateCompletions),
               measurementCompletions = std::move(measurementCompletions)] {
        for (const Completion& completion : aggregateCompletions) completion(aggregate, status);
        for (const Completion& completion : measurementCompletions) {
          completion(measurement, status);
        }
      });
}

void ZIRInstallationConversionService::resetPSMMatchingMembers() {
  // Clears everything the tasks left in the context so the next run starts empty; isMatching_ is
  // reset last.
  context_->setPSMClient(nullptr);
  context_->setPSMRequest(std::nullopt);
  context_->setExtensionData(std::nullopt);
  context_->setCandidateRequestPayload(std::nullopt);
  context_->setMatchRequestPayload(std::nullopt);
  context_->setAggregateConversionInfo(std::nullopt);
  context_->setMeasurementInfo(std::nullopt);
  isMatching_ = false;
}
