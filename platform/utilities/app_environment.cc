/*
 * Answers each environment fact from a test override when one is set, else from the platform's
 * process information or from compile-time build flags. All four getters read one mutex-guarded
 * Overrides value, which setOverrides() replaces whole.
 */
#include "platform/utilities/app_environment.h"

#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/foundation/process_info.h"

namespace {

// Heap-allocated and never destroyed, like the overrides below, so calls made late in process exit
// still find them.
absl::Mutex& overridesMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

// Callers must hold overridesMutex(); the annotation lets thread-safety analysis check that.
DOZAppEnvironmentUtil::Overrides& overrides() ABSL_EXCLUSIVE_LOCKS_REQUIRED(overridesMutex()) {
  static auto* value = new DOZAppEnvironmentUtil::Overrides;
  return *value;
}

}  // namespace

std::string DOZAppEnvironmentUtil::deviceModel() {
  {
    // The lock covers only the override check; the block releases it before the fallback read.
    absl::MutexLock lock(&overridesMutex());
    if (overrides().deviceModel) return *overrides().deviceModel;
  }
  return platform::ProcessInfo::current().machine;
}

std::string DOZAppEnvironmentUtil::systemVersion() {
  {
    absl::MutexLock lock(&overridesMutex());
    if (overrides().systemVersion) return *overrides().systemVersion;
  }
  return platform::ProcessInfo::operatingSystemVersionString();
}

bool DOZAppEnvironmentUtil::isFromAppStore() {
  {
    absl::MutexLock lock(&overridesMutex());
    if (overrides().isFromAppStore) return *overrides().isFromAppStore;
  }
#if defined(VELLUM_STORE_BUILD) && VELLUM_STORE_BUILD
  return true;
#else
  return false;
#endif
}

bool DOZAppEnvironmentUtil::isDevelopmentMachine() {
  {
    absl::MutexLock lock(&overridesMutex());
    if (overrides().isDevelopmentMachine) return *overrides().isDevelopmentMachine;
  }
#if defined(VELLUM_DEVELOPMENT_MACHINE) && VELLUM_DEVELOPMENT_MACHINE
  return true;
#else
  return false;
#endif
}

void DOZAppEnvironmentUtil::setOverrides(Overrides value) {
  absl::MutexLock lock(&overridesMutex());
  overrides() = std::move(value);
}
