// ZIRConversionService: the on-device conversion module's front. One process-wide service owns the
// module's serial queue ("ZIRConversionService"), its store and the installation service that runs
// the matching exchange; its public calls may come from any thread, return at once and do their
// work on that queue. The measurement controller finds it through the host's component registry
// (conversion_registration.h) by the protocol of platform/host/conversion_interop.h.
//
// ZIRConversionManager is the facade offered to the host app: the version, the first launch time
// and the aggregate fetch, forwarded to the shared service.
//
// Completions run on the default global queue, never on the serial queue, with the module's errors
// as statuses (ZIRStatusFromError). A fetch for an interaction type other than 0 is logged (8000 or
// 8001) and completes with that error and no value, so a caller waiting for it never waits
// forever.
#ifndef MEASUREMENT_ZIR_CONVERSION_SERVICE_H_
#define MEASUREMENT_ZIR_CONVERSION_SERVICE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/host/conversion_interop.h"

class ZIRConversionStore;
class ZIRInstallationConversionService;

inline constexpr int64_t kZIRConversionServiceVersionNumber = 30200;

// What a caller asks conversion information for; 0 is the only known interaction.
using ZIRInteractionType = int64_t;

// The status a caller's completion receives for one of the module's errors: the description as
// its message and the error's domain and code as the kZIRErrorPayloadURL payload
// ("<domain>:<code>"). A refused interaction is InvalidArgument, a time-out DeadlineExceeded, a
// cancel Cancelled, any other failed exchange Unavailable, everything else (a status or a reply the
// run could not use) Internal.
inline constexpr char kZIRErrorPayloadURL[] = "type.duruzi.com/ZIRError";
absl::Status ZIRStatusFromError(const platform::Error& error);
// The module's error code carried by such a status, or nullopt.
std::optional<int64_t> ZIRErrorCodeFromStatus(const absl::Status& status);

// The module's launch date: the runtime clock's time when the module was first touched in this
// process (its registration, at the program's start).
platform::Date ZIRLaunchDate();

class ZIRConversionService : public ZIRConversionServiceProtocol,
                             public std::enable_shared_from_this<ZIRConversionService> {
 public:
  // Made on first use with ZIRLaunchDate().
  static std::shared_ptr<ZIRConversionService> sharedInstance();
  // Forgets the shared instance, so that the next use makes one on the current runtime (tests).
  static void resetSharedInstanceForTesting();

  // A service of its own: makes the serial queue on the current runtime, then the store (which
  // takes `launchDate` as its first launch time when it holds none), then the installation service.
  static std::shared_ptr<ZIRConversionService> initWithLaunchDate(platform::Date launchDate);

  void setFirstLaunchTime(std::optional<platform::WallTime> date) override;
  void fetchAggregateConversionInfoForInteraction(ZIRInteractionType interactionType,
                                                  Completion completion) override;
  void fetchMeasurementInfoForInteraction(ZIRInteractionType interactionType,
                                          Completion completion) override;
  std::string versionString() const override;
  int64_t versionNumber() const override { return kZIRConversionServiceVersionNumber; }

  const platform::dispatch::QueuePtr& serialQueue() const { return serialQueue_; }
  // Touch only on the serial queue.
  const std::shared_ptr<ZIRConversionStore>& conversionStore() const { return conversionStore_; }
  const std::shared_ptr<ZIRInstallationConversionService>& installationConversionService() const {
    return installationConversionService_;
  }

 private:
  ZIRConversionService() = default;
  void setFirstLaunchTimeOnWorkerQueue(const std::optional<platform::Date>& date);
  void fetchAggregateConversionInfoOnWorkerQueueWithCompletion(ZIRInteractionType interactionType,
                                                               Completion completion);
  void fetchMeasurementInfoOnWorkerQueueWithCompletion(ZIRInteractionType interactionType,
                                                       Completion completion);

  platform::dispatch::QueuePtr serialQueue_;
  std::shared_ptr<ZIRConversionStore> conversionStore_;
  std::shared_ptr<ZIRInstallationConversionService> installationConversionService_;
};

class ZIRConversionManager {
 public:
  static std::shared_ptr<ZIRConversionManager> sharedInstance();

  std::string versionString() const;
  void setFirstLaunchTime(std::optional<platform::WallTime> date);
  void fetchAggregateConversionInfoForInteraction(
      ZIRInteractionType interactionType, ZIRConversionServiceProtocol::Completion completion);
};

#endif  // MEASUREMENT_ZIR_CONVERSION_SERVICE_H_
