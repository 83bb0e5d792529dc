// Benchmarks that measure the library's own road start it once per process as the app does:
// a main bundle with an identifier, the library's registration and a configured host, then a
// wait for the controller to finish its start-up.
#ifndef BENCH_MEASUREMENT_START_H_
#define BENCH_MEASUREMENT_START_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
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

}  // namespace bench_support

#endif  // BENCH_MEASUREMENT_START_H_
