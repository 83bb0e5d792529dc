#include "measurement/foundation/numeric_util.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "measurement/foundation/monitor.h"

int64_t APMNumericUtil::randomInt64() {
  int64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t n = getrandom(bytes + filled, sizeof value - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      APMLog(5, 26004, "Unable to generate random integer", std::string(std::strerror(errno)));
      return 0;
    }
    filled += static_cast<size_t>(n);
  }
  return value;
}

int64_t APMSaturatingInt64FromDouble(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int64_t APMMillisecondsFromSeconds(double seconds) {
  return APMSaturatingInt64FromDouble(std::trunc(seconds * 1000.0));
}
