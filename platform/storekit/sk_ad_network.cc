/*
 * Routes each static SKAdNetwork call to the backend installed through setBackend, or to a
 * built-in system backend when none is installed. The system backend reports the update as
 * unavailable, does nothing on registration and answers each update with an SKANErrorUnsupported
 * error posted to the global queue. One mutex guards the installed pointer, so setBackend and the
 * lookups may run on any thread.
 */
#include "platform/storekit/sk_ad_network.h"

#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"

namespace platform::storekit {

namespace {

absl::Mutex& backendMutex() {
  // Allocated and never freed, so the mutex still exists for calls made while static objects are
  // destroyed at exit.
  static absl::Mutex& mu = *new absl::Mutex;  // never destroyed: used until exit
  return mu;
}
SKAdNetwork::Backend* installed ABSL_GUARDED_BY(backendMutex()) = nullptr;

// This machine's side: no ad network, so nothing is available and every update fails.
class SystemAdNetwork : public SKAdNetwork::Backend {
 public:
  bool isPostbackConversionValueUpdateAvailable() override { return false; }
  void registerAppForAdNetworkAttribution() override {}
  void updatePostbackConversionValue(int64_t, std::string_view, bool,
                                     SKAdNetwork::Completion completion) override {
    // An empty completion has nothing to hear the error, so no work is posted.
    if (!completion) return;
    // Posted to the global queue rather than called here, so the completion never runs inside the
    // caller's call.
    platform::dispatch::globalQueue()->async([completion = std::move(completion)] {
      completion(platform::Error::withDescription(SKANErrorDomain, SKANErrorUnsupported,
                                                  "No ad network on this system"));
    });
  }
};

SKAdNetwork::Backend& backend() {
  // Made once and never freed; it serves whenever no backend is installed, including after
  // setBackend(nullptr).
  static SystemAdNetwork* system = new SystemAdNetwork;
  absl::MutexLock lock(&backendMutex());
  return installed ? *installed : *system;
}

}  // namespace

bool SKAdNetwork::isPostbackConversionValueUpdateAvailable() {
  return backend().isPostbackConversionValueUpdateAvailable();
}

void SKAdNetwork::registerAppForAdNetworkAttribution() {
  backend().registerAppForAdNetworkAttribution();
}

void SKAdNetwork::updatePostbackConversionValue(int64_t fineValue, std::string_view coarseValue,
                                                bool lockWindow, Completion completion) {
  backend().updatePostbackConversionValue(fineValue, coarseValue, lockWindow,
                                          std::move(completion));
}

void SKAdNetwork::setBackend(Backend* backend) {
  absl::MutexLock lock(&backendMutex());
  installed = backend;
}

}  // namespace platform::storekit
