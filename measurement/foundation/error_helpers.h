// How the measurement library makes its errors and hands them back through error out-parameters.
//
// Every error of the library has the one measurement domain, the caller's code (callers use their
// message codes) and a user info holding the description and, when given, a short monitor context.
// The monitor appends the monitor contexts of the library's errors among a message's contexts to
// the sampled health-monitoring data, so an error's origin can be told apart without user text.
#ifndef MEASUREMENT_FOUNDATION_ERROR_HELPERS_H_
#define MEASUREMENT_FOUNDATION_ERROR_HELPERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/foundation/log_context.h"
#include "platform/foundation/error.h"

inline constexpr std::string_view kAPMErrorDomain = "com.duruzi.measurement";
// The user-info key of an error's monitor context.
inline constexpr std::string_view kAPMMonitorContextKey = "APMMonitorContext";

// An error of the measurement domain. The description goes under the platform's description key and
// the monitor context under "APMMonitorContext", each only when non-empty.
platform::Error apm_errorWithCode(int64_t code, std::string_view description,
                                  std::string_view monitorContext = {});

// Store a new error through `error` when it is not null.
void APMSetError(platform::Error* error, int64_t code, std::string_view description);
void APMSetErrorWithContext(platform::Error* error, int64_t code, std::string_view description,
                            std::string_view monitorContext);

// `succeeded`, storing an error when it is false.
bool APMCheckSucceeded(bool succeeded, platform::Error* error, int64_t code,
                       std::string_view description);

// True for a present object (a non-null pointer, an engaged optional); otherwise stores an error.
template <typename T>
bool APMCheckNotNil(const T& object, platform::Error* error, int64_t code,
                    std::string_view description) {
  return APMCheckSucceeded(static_cast<bool>(object), error, code, description);
}

// The non-empty monitor contexts of the measurement-domain errors among `contexts`, joined by ",".
std::string APMMonitorContextWithObjects(const std::vector<APMLogContext>& contexts);

#endif  // MEASUREMENT_FOUNDATION_ERROR_HELPERS_H_
