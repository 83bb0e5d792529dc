/*
 * Holds the process-wide limits in one mutex-guarded slot. setCurrent replaces the shared object,
 * and current hands back a shared reference to it, or to a default-constructed set while the slot
 * is empty.
 */
#include "measurement/foundation/config_limits.h"

#include <algorithm>
#include <utility>

#include "absl/synchronization/mutex.h"

namespace {

absl::Mutex& limitsMutex() {
  // Heap-allocated and never freed, so it stays usable during static destruction.
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

std::shared_ptr<const APMConfigLimits>& limitsSlot() {
  static auto* slot = new std::shared_ptr<const APMConfigLimits>;
  return *slot;
}

}  // namespace

int32_t APMConfigLimits::maxInternalEventParameterValueLength() const {
  // Internal parameter values may be at least 256 long, even when the public limit is lower.
  return std::max(maxPublicEventParameterValueLength(), 256);
}

std::shared_ptr<const APMConfigLimits> APMConfigLimits::current() {
  static const std::shared_ptr<const APMConfigLimits> defaults =
      std::make_shared<const APMConfigLimits>();
  absl::MutexLock lock(&limitsMutex());
  return limitsSlot() ? limitsSlot() : defaults;
}

void APMConfigLimits::setCurrent(std::shared_ptr<const APMConfigLimits> limits) {
  absl::MutexLock lock(&limitsMutex());
  // Passing nullptr empties the slot, so current() returns the defaults again.
  limitsSlot() = std::move(limits);
}
