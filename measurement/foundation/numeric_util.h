// Numeric helpers shared by the library: random numbers and the saturating conversions used
// wherever a double becomes a 64-bit integer (timestamps in milliseconds above all).
#ifndef MEASUREMENT_FOUNDATION_NUMERIC_UTIL_H_
#define MEASUREMENT_FOUNDATION_NUMERIC_UTIL_H_

#include <cstdint>

class APMNumericUtil {
 public:
  // 8 bytes from the system's secure random generator; 0 (with message 26004) when it fails.
  static int64_t randomInt64();
};

// `value` truncated toward zero, clamped to the int64 range; NaN gives 0.
int64_t APMSaturatingInt64FromDouble(double value);

// Seconds since 1970 as whole milliseconds: trunc(seconds * 1000), clamped as above.
int64_t APMMillisecondsFromSeconds(double seconds);

#endif  // MEASUREMENT_FOUNDATION_NUMERIC_UTIL_H_
