/*
 * Holds per-event-name counters and timestamps. initWithName checks the name and rejects negative
 * counts before it builds the record. The three increment methods share one helper that wraps a
 * count back to zero at the int32 maximum and logs the wrap instead of overflowing.
 */
#include "measurement/foundation/event_aggregates.h"

#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/monitor.h"

namespace {

// Adding one to INT32_MAX would be signed overflow, so a count at the maximum restarts at 0 and
// logs at level 5 under the caller's code. For example, 2147483647 becomes 0, while 5 becomes 6.
void increment(int32_t& count, int64_t code, std::string_view message) {
  if (count == INT32_MAX) {
    count = 0;
    APMLog(5, code, message);
    return;
  }
  ++count;
}

}  // namespace

std::shared_ptr<APMEventAggregates> APMEventAggregates::initWithName(std::string_view name,
                                                                     int32_t lifetimeCount,
                                                                     int32_t currentBundleCount,
                                                                     int32_t currentSessionCount,
                                                                     double lastFireTimestamp) {
  if (!APMDataTypeValidator::isValidInternalEventName(name, nullptr)) return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    APMLog(5, 17000, "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  // Built with new rather than std::make_shared because the default constructor is private and
  // make_shared cannot reach it.
  std::shared_ptr<APMEventAggregates> aggregates(new APMEventAggregates());
  aggregates->name_ = std::string(name);
  aggregates->lifetimeCount_ = lifetimeCount;
  aggregates->currentBundleCount_ = currentBundleCount;
  aggregates->currentSessionCount_ = currentSessionCount;
  aggregates->lastFireTimestamp_ = lastFireTimestamp;
  return aggregates;
}

void APMEventAggregates::incrementLifetimeCount() {
  increment(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  increment(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
  increment(currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}
