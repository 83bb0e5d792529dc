/*
 * Supplies identifier randomness through one process-wide slot that a test may fill, and otherwise
 * uses the platform's secure generator. randomInt64 fills an int64 from that source and logs on
 * failure. The double-to-int64 helpers clamp or refuse values instead of casting out-of-range
 * doubles.
 */
#include "measurement/foundation/numeric_util.h"

#include <cmath>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "measurement/foundation/monitor.h"
#include "platform/security/secure_random.h"

namespace {

struct IdentifierRandomSource {
  absl::Mutex mu;
  std::function<void(void*, size_t)> source ABSL_GUARDED_BY(mu);
};

IdentifierRandomSource& identifierRandomSource() {
  // Allocated once and never freed, so the mutex stays valid at exit.
  static auto* slot = new IdentifierRandomSource;
  return *slot;
}

absl::Status identifierRandomBytes(void* out, size_t count) {
  IdentifierRandomSource& slot = identifierRandomSource();
  // The lock is held across the call. A concurrent APMSetIdentifierRandomSourceForTesting
  // therefore cannot destroy the source while it runs, and all draws are serialised.
  absl::MutexLock lock(&slot.mu);
  if (slot.source) {
    slot.source(out, count);
    // The installed source has no way to fail, so a test source always returns OK.
    return absl::OkStatus();
  }
  return platform::security::secureRandomBytes(out, count);
}

}  // namespace

bool APMIdentifierRandomBytes(void* out, size_t count) {
  return identifierRandomBytes(out, count).ok();
}

void APMSetIdentifierRandomSourceForTesting(std::function<void(void* out, size_t count)> source) {
  IdentifierRandomSource& slot = identifierRandomSource();
  absl::MutexLock lock(&slot.mu);
  slot.source = std::move(source);
}

int64_t APMNumericUtil::randomInt64() {
  int64_t value = 0;
  // All 8 bytes of the int64 are filled, so every value, including negative ones, is possible.
  absl::Status status = identifierRandomBytes(&value, sizeof value);
  if (!status.ok()) {
    APMLog(5, 26004, "Unable to generate random integer", std::string(status.message()));
    // Returns 0 on failure, after logging code 26004 at level 5 with the status message.
    return 0;
  }
  return value;
}

int64_t APMSaturatingInt64FromDouble(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  // -2^63 is exactly INT64_MIN, so the <= test covers that value and everything below it,
  // including -infinity.
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

std::optional<int64_t> APMCheckedInt64FromDouble(double value) {
  // -2^63 is representable and in range; 2^63 is the first double above the range. NaN fails
  // both comparisons.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(value);
}

int64_t APMMillisecondsFromSeconds(double seconds) {
  // Truncation happens after scaling. For example, 1.9999 s becomes 1999.9, which truncates to
  // 1999 ms. Infinities and huge values then saturate.
  return APMSaturatingInt64FromDouble(std::trunc(seconds * 1000.0));
}
