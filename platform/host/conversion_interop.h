// The protocol through which the measurement controller reaches the on-device conversion service
// without including it: the on-device conversion library registers with the host (host_app.h) a
// component for kZIRConversionServiceProtocol, its process-wide service object implementing
// ZIRConversionServiceProtocol. The controller asks the default app for it; a missing component
// means the conversion service is not linked in and its flow is off.
#ifndef PLATFORM_HOST_CONVERSION_INTEROP_H_
#define PLATFORM_HOST_CONVERSION_INTEROP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "platform/dispatch/clock.h"

inline constexpr char kZIRConversionServiceProtocol[] = "ZIRConversionService";

// Interaction types the service accepts (only this one).
inline constexpr int64_t kZIRInteractionTypeDefault = 0;

// The conversion service: one per process. Its calls return at once; the work runs on the
// service's own queue and completions arrive on another queue (not the caller's).
class ZIRConversionServiceProtocol {
 public:
  // (value or nullopt, OK or the error of the run).
  using Completion =
      std::function<void(const std::optional<std::string>& value, const absl::Status& error)>;
  virtual ~ZIRConversionServiceProtocol() = default;

  // The app's first launch; nullopt leaves the stored one.
  virtual void setFirstLaunchTime(std::optional<platform::WallTime> date) = 0;
  virtual void fetchAggregateConversionInfoForInteraction(int64_t interactionType,
                                                          Completion completion) = 0;
  virtual void fetchMeasurementInfoForInteraction(int64_t interactionType,
                                                  Completion completion) = 0;
  virtual std::string versionString() const = 0;
  // Above 10000 for the current generation of the service.
  virtual int64_t versionNumber() const = 0;
};

#endif  // PLATFORM_HOST_CONVERSION_INTEROP_H_
