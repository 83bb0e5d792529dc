/*
 * Keeps a process-wide registry of class names that are present, plus the switch an older library
 * registered. Both sit behind one mutex. A scoped registration adds a name for its lifetime and
 * removes it only if it added it.
 */
#include "measurement/foundation/runtime_classes.h"

#include <memory>
#include <set>
#include <utility>

#include "absl/synchronization/mutex.h"

namespace {

struct Registry {
  absl::Mutex mu;
  std::set<std::string, std::less<>> classes ABSL_GUARDED_BY(mu);
  std::shared_ptr<APMBackwardCompatibilityUtil::EnableSwitch> olderLibrary ABSL_GUARDED_BY(mu);
};

Registry& registry() {
  // Never deleted, so registrations and lookups stay valid during exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void APMRegisterRuntimeClass(std::string_view className) {
  absl::MutexLock lock(&registry().mu);
  registry().classes.insert(std::string(className));
}

void APMUnregisterRuntimeClass(std::string_view className) {
  absl::MutexLock lock(&registry().mu);
  auto it = registry().classes.find(className);
  // Unregistering a name that is not present does nothing.
  if (it != registry().classes.end()) registry().classes.erase(it);
}

bool APMClassExists(std::string_view className) {
  absl::MutexLock lock(&registry().mu);
  return registry().classes.find(className) != registry().classes.end();
}

APMScopedRuntimeClass::APMScopedRuntimeClass(std::string className)
    : className_(std::move(className)), wasRegistered_(APMClassExists(className_)) {
  APMRegisterRuntimeClass(className_);
}

APMScopedRuntimeClass::~APMScopedRuntimeClass() {
  // A name that was already registered when the scope began survives the scope's end.
  if (!wasRegistered_) APMUnregisterRuntimeClass(className_);
}

void APMBackwardCompatibilityUtil::registerVAVAvavavudavo(EnableSwitch setIsEnabled) {
  std::shared_ptr<EnableSwitch> next;
  // An empty switch is stored as a null pointer, so a later disable returns false.
  if (setIsEnabled) next = std::make_shared<EnableSwitch>(std::move(setIsEnabled));
  absl::MutexLock lock(&registry().mu);
  registry().olderLibrary = std::move(next);
}

bool APMBackwardCompatibilityUtil::disableVAVAvavavudavo() {
  std::shared_ptr<EnableSwitch> olderLibrary;
  {
    absl::MutexLock lock(&registry().mu);
    // The switch is copied under the lock and called outside it. The callback may therefore
    // re-register without deadlocking, and it stays alive even if it is replaced during the call.
    olderLibrary = registry().olderLibrary;
  }
  if (!olderLibrary) return false;
  (*olderLibrary)(false);
  return true;
}
