/*
 * Converts the runtime clock's monotonic reading into seconds and clamps a non-positive reading to
 * zero.
 */
#include "measurement/foundation/boot_time.h"

#include <chrono>

#include "platform/dispatch/queue.h"

double APMTimeIntervalSinceBoot() {
  const auto sinceEpoch = platform::dispatch::runtimeClock()->monotonicNow().time_since_epoch();
  const double seconds = std::chrono::duration<double>(sinceEpoch).count();
  return seconds > 0 ? seconds : 0;
}
