/*
 * Keeps the process-wide current store in a never-freed shared_ptr slot behind a never-freed
 * mutex. currentStore returns a copy, so a caller keeps its store alive even if setCurrentStore
 * replaces it meanwhile.
 */
#include "platform/storekit/store.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace platform::storekit {

namespace {

absl::Mutex& storeMutex() {
  static auto* mu = new absl::Mutex;
  return *mu;
}

std::shared_ptr<Store>& storeSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(storeMutex()) {
  static auto* slot = new std::shared_ptr<Store>;
  return *slot;
}

}  // namespace

std::shared_ptr<Store> currentStore() {
  absl::MutexLock lock(&storeMutex());
  return storeSlot();
}

void setCurrentStore(std::shared_ptr<Store> store) {
  absl::MutexLock lock(&storeMutex());
  storeSlot() = std::move(store);
}

}  // namespace platform::storekit
