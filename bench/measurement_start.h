// Benchmarks that measure the library's own road start it once per process as the app does:
// a main bundle with an identifier, the library's registration and a configured host, then a
// wait for the controller to finish its start-up.
#ifndef BENCH_MEASUREMENT_START_H_
#define BENCH_MEASUREMENT_START_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "measurement/core/analytics.h"
#include "measurement/core/library_state_test_support.h"
#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
#include "measurement/storage/persisted_config.h"
#include "platform/foundation/bundle_info.h"
#include "platform/host/host_app.h"

namespace bench_support {

// The started controller, or null with `error` saying what failed.
inline std::shared_ptr<APMMeasurement> startMeasurementLibrary(const std::string& appID,
                                                               std::string& error) {
  platform::BundleInfo::setMain(
      platform::BundleInfo("/", {{"CFBundleIdentifier", platform::Value("com.example.vault")}}));
  ZOZOvuzadudiRegisterLibrary();
  VUROptions options;
  options.duruziAppID = appID;
  if (!VURApp::configureWithOptions(options)) {
    error = "the library did not start";
    return nullptr;
  }
  std::shared_ptr<APMMeasurement> controller;
  for (int i = 0; i < 500; ++i) {
    controller = APMMeasurement::sharedInstance();
    if (controller && controller->didInitializeComponents()) return controller;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error = "the controller did not initialise";
  return nullptr;
}

// The app's next launch over the same files, in this process: the started library ends as its
// process would (the work queued before finished, the persisted configuration written to disk),
// its controller switched off so that nothing of it runs on (its alarms, its reporters), every
// process-wide object of the library is let go, and a new library starts on the same container.
// `beforeStart` runs once the old one is gone and before the new one starts (what a program
// registers or observes at launch). `controller` is let go here; the new one is given back, or
// null with `error` saying what failed.
inline std::shared_ptr<APMMeasurement> restartMeasurementLibrary(
    std::shared_ptr<APMMeasurement>& controller, const std::string& appID, std::string& error,
    const std::function<void()>& beforeStart = {}) {
  APMAnalytics::finishQueuedWork(absl::Seconds(60));
  controller->scheduler().dispatchSyncOnWorkerQueueBlockID(
      "bench", [&] { controller->setEnabledOnWorkerQueue(false); });
  APMPersistedConfig::sharedInstance()->synchronizeToDisk();
  controller.reset();
  core_testing::resetLibraryState();
  if (beforeStart) beforeStart();
  return startMeasurementLibrary(appID, error);
}

}  // namespace bench_support

#endif  // BENCH_MEASUREMENT_START_H_
