#include "measurement/foundation/kept_answers.h"

#include <atomic>

namespace {
std::atomic<bool> gKeptAnswersEnabled{true};
}  // namespace

bool APMKeptAnswersEnabled() { return gKeptAnswersEnabled.load(std::memory_order_relaxed); }

void APMSetKeptAnswersEnabledForTesting(bool enabled) {
  gKeptAnswersEnabled.store(enabled, std::memory_order_relaxed);
}
