// The protocol through which the measurement controller reaches the on-device conversion service
// without including it: the on-device conversion library registers with the host (host_app.h) a
// component for kZIRConversionServiceProtocol, which is the process-wide service object
// implementing ZIRConversionServiceProtocol. The controller asks the default app for it:
//
//   auto service = VURApp::defaultApp()->component<ZIRConversionServiceProtocol>(
//       kZIRConversionServiceProtocol);
//
// A missing component means on-device conversion is not linked in. `versionNumber()` tells service
// generations apart: above kZIRConversionServiceVersionThreshold is the current one.
#ifndef PLATFORM_HOST_CONVERSION_INTEROP_H_
#define PLATFORM_HOST_CONVERSION_INTEROP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

inline constexpr char kZIRConversionServiceProtocol[] = "ZIRConversionService";
// Services whose version number is at most this belong to the older generation.
inline constexpr int64_t kZIRConversionServiceVersionThreshold = 10000;

// What the caller is asking conversion information for; 0 is the only known interaction.
using ZIRInteractionType = int64_t;

class ZIRConversionServiceProtocol {
 public:
  // (value or nullopt, error or nullopt). Called once per fetch, on a global queue, never on the
  // caller's queue; a failed fetch may still carry a value kept from an earlier match.
  using Completion = std::function<void(const std::optional<std::string>& value,
                                        const std::optional<platform::Error>& error)>;

  virtual ~ZIRConversionServiceProtocol() = default;

  // The app's first launch as the caller knows it; nullopt changes nothing.
  virtual void setFirstLaunchTime(const std::optional<platform::Date>& date) = 0;
  // Both fetches return at once and complete later; an empty completion still starts or joins a
  // run. An unknown interaction type completes with an error and no value.
  virtual void fetchAggregateConversionInfoForInteraction(ZIRInteractionType interactionType,
                                                          Completion completion) = 0;
  virtual void fetchMeasurementInfoForInteraction(ZIRInteractionType interactionType,
                                                  Completion completion) = 0;
  virtual std::string versionString() const = 0;
  virtual int64_t versionNumber() const = 0;
};

#endif  // PLATFORM_HOST_CONVERSION_INTEROP_H_
