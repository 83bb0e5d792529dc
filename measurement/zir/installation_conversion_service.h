// ZIRInstallationConversionService: decides whether a matching run starts, keeps the callers'
// completions while it runs, persists its results, drops them 90 days after the match, and answers
// every waiting caller.
//
// A run starts only while no match has been found and within 7 days of the first launch; a run
// that ends without error (an empty configuration and a refused gate included) records the match
// time, so no run starts again. Completions that arrive during a run are answered together at its
// end, aggregate ones before measurement ones, each in order of arrival, on the default global
// queue, with the values as stored (so a failed run still hands over values kept from an earlier
// match, together with its error).
//
// Used only on the module's serial queue.
#ifndef MEASUREMENT_ZIR_INSTALLATION_CONVERSION_SERVICE_H_
#define MEASUREMENT_ZIR_INSTALLATION_CONVERSION_SERVICE_H_

#include <memory>
#include <optional>
#include <vector>

#include "measurement/zir/config_fetcher.h"
#include "platform/dispatch/queue.h"
#include "platform/host/conversion_interop.h"

class ZIRCandidateFetcher;
class ZIRConversionStore;
class ZIRMatchValidator;

// The window after the first launch in which runs start, and how long results are kept.
inline constexpr double kZIRMatchingWindowSeconds = 604800.0;   // 7 days
inline constexpr double kZIRResultLifetimeSeconds = 7776000.0;  // 90 days
// How long one request of a run may take before it fails (and is retried like any failure).
inline constexpr double kZIRRequestTimeoutSeconds = 60;

class ZIRInstallationConversionService
    : public std::enable_shared_from_this<ZIRInstallationConversionService> {
 public:
  using Completion = ZIRConversionServiceProtocol::Completion;

  static std::shared_ptr<ZIRInstallationConversionService> initWithSerialQueue(
      platform::dispatch::QueuePtr serialQueue, std::shared_ptr<ZIRConversionStore> store);
  // The module's network object (time-out kZIRRequestTimeoutSeconds).
  static std::shared_ptr<VUZAvavodu> network();

  void fetchAggregateConversionInfoWithCompletion(Completion completion);
  void fetchMeasurementInfoWithCompletion(Completion completion);

  void retrievePSMValue();
  bool shouldStartPSMMatching();
  void updateODM2RetryCount();
  void completePSMMatchingWithError(const std::optional<platform::Error>& error);
  void persistPSMValue();
  void removeExpiredPSMValue();
  void notifyCompletionsWithError(const std::optional<platform::Error>& error);
  void resetPSMMatchingMembers();

  bool isMatching() const { return isMatching_; }
  const std::shared_ptr<ZIRContext>& context() const { return context_; }

 private:
  ZIRInstallationConversionService() = default;
  void fetch(bool measurementInfo, Completion completion);

  platform::dispatch::QueuePtr serialQueue_;
  std::shared_ptr<ZIRConversionStore> conversionStore_;
  std::shared_ptr<VUZAvavodu> network_;
  std::shared_ptr<ZIRContext> context_;
  std::shared_ptr<ZIRConfigFetcher> configFetcher_;
  std::shared_ptr<ZIRCandidateFetcher> candidateFetcher_;
  std::shared_ptr<ZIRMatchValidator> matchValidator_;
  std::vector<Completion> aggregateConversionInfoCompletions_;
  std::vector<Completion> measurementInfoCompletions_;
  bool isMatching_ = false;
};

#endif  // MEASUREMENT_ZIR_INSTALLATION_CONVERSION_SERVICE_H_
