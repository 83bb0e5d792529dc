// Numeric helpers shared by the library: random numbers and the saturating conversions used
// wherever a double becomes a 64-bit integer (timestamps in milliseconds above all).
#ifndef MEASUREMENT_FOUNDATION_NUMERIC_UTIL_H_
#define MEASUREMENT_FOUNDATION_NUMERIC_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

class APMNumericUtil {
 public:
  // 8 bytes from the system's secure random generator; 0 (with message 26004) when it fails.
  static int64_t randomInt64();
};

// Random bytes for the library's identifiers and counters (never for secrets): the system's
// secure generator, or the source a test installed. False when the system's generator failed.
bool APMIdentifierRandomBytes(void* out, size_t count);
// Replaces the source of APMIdentifierRandomBytes (null puts the system's generator back), so
// that two runs of one test draw the same identifiers. Tests only.
void APMSetIdentifierRandomSourceForTesting(std::function<void(void* out, size_t count)> source);

// `value` truncated toward zero, clamped to the int64 range; NaN gives 0.
int64_t APMSaturatingInt64FromDouble(double value);

// `value` truncated toward zero when the result is a 64-bit integer; nullopt for NaN, infinities
// and values outside the int64 range (the caller leaves such a value out and says so).
std::optional<int64_t> APMCheckedInt64FromDouble(double value);

// Seconds since 1970 as whole milliseconds: trunc(seconds * 1000), clamped as above.
int64_t APMMillisecondsFromSeconds(double seconds);

#endif  // MEASUREMENT_FOUNDATION_NUMERIC_UTIL_H_
