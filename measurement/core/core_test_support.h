// Test support for the measurement core: a fixture on the manual runtime with a temp container,
// a recording monitor, fresh process-wide state of the library (entry object, controller, host,
// identity, screen reporter, persisted configuration) and the library registered with the host,
// as the app's entry does. Events that reach the controller are seen through a log-event
// listener, as sibling libraries see them.
#ifndef MEASUREMENT_CORE_CORE_TEST_SUPPORT_H_
#define MEASUREMENT_CORE_CORE_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/core/ad_exposure_reporter.h"
#include "measurement/core/analytics.h"
#include "measurement/core/library_state_test_support.h"
#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
#include "measurement/core/zozovuzadudi.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/experiment.h"
#include "measurement/storage/experiment_fetcher.h"
#include "measurement/storage/experiment_manager.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/host/host_app.h"
#include "platform/host/installations.h"
#include "platform/uikit/app_delegate.h"
#include "testing/scoped_main_bundle.h"
#include "testing/temp_container.h"

namespace core_testing {

// The "_err" codes among the events, in order.
inline std::vector<int64_t> errorEventCodes(const std::vector<std::shared_ptr<APMEvent>>& events) {
  std::vector<int64_t> codes;
  for (const auto& event : events) {
    auto it = event->parameters().find("_err");
    if (event->name() == "_err" && it != event->parameters().end()) {
      codes.push_back(it->second.int64Value());
    }
  }
  return codes;
}

template <typename RuntimeFixture>
class CoreFixture : public RuntimeFixture {
 protected:
  CoreFixture() {
    // No test talks to a service outside this machine: every service is a closed loopback port
    // unless the test starts a server of its own.
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(kClosedLoopbackService));
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
  }
  ~CoreFixture() override {
    resetLibraryState();
    APMServiceEndpoints::setCurrent(std::nullopt);
  }
  static constexpr char kClosedLoopbackService[] = "http://127.0.0.1:1";
  static constexpr char kTestBundleIdentifier[] = "com.example.vault";

  // The app's bundle, with the identifier the library needs to start; a test may install another.
  testing_support::ScopedMainBundle mainBundle_{platform::BundleInfo(
      "/nonexistent-bundle",
      {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)}})};
  testing_support::TempContainer container_;
  APMScopedMonitor monitor_;
};

class CoreTest : public CoreFixture<platform::dispatch::ManualRuntimeFixture> {
 protected:
  // Records every event the controller hands to the listeners.
  void listen() {
    APMAnalytics::addLogEventListener(
        [this](const std::shared_ptr<APMEvent>& event) { events_.push_back(event); });
  }
  // The same without the library's own events (first open, sessions, engagement: origin "auto").
  void listenToLoggedEvents() {
    APMAnalytics::addLogEventListener([this](const std::shared_ptr<APMEvent>& event) {
      if (event->origin() != "auto") events_.push_back(event);
    });
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e->name());
    return names;
  }
  static VUROptions options(std::string appID = "1:1024:ios:cafe") {
    VUROptions o;
    o.duruziAppID = std::move(appID);
    return o;
  }
  void configure(const VUROptions& o = options()) {
    ASSERT_TRUE(VURApp::configureWithOptions(o));
    runtime_->runUntilIdle();
  }

  // The experiment service brings a snapshot (one experiment with one flag) for the measurement
  // client; it waits until the controller activates it.
  void experimentSnapshotFetched(APMMeasurement& controller, int32_t experimentID) {
    const std::shared_ptr<APMEManager>& manager = controller.experimentManager();
    ASSERT_NE(manager, nullptr);
    // Started as the process-wide manager starts its task manager.
    if (manager->taskManager()->database() == nullptr) {
      manager->taskManager()->startTaskManager();
      this->runtime_->runUntilIdle();
      ASSERT_NE(manager->taskManager()->database(), nullptr);
    }
    APMPBFlag flag;
    APMPBMessageSetString(flag, APMPBFlag::kName, "customer_type_enabled");
    APMPBMessageSetBool(flag, APMPBFlag::kBoolValue, false);
    std::optional<APMESnapshot> snapshot = APMESnapshot::initWithSDKName(
        APMRemoteConfig::kSDKName, {*APMEExperiment::initWithExperimentID(experimentID, {flag})});
    ASSERT_TRUE(snapshot.has_value());
    manager->taskManagerDidFinishFetchingExperimentSnapshots(*manager->taskManager(), {*snapshot},
                                                             {});
    this->runtime_->runUntilIdle();
  }

  std::vector<std::shared_ptr<APMEvent>> events_;
};

}  // namespace core_testing

#endif  // MEASUREMENT_CORE_CORE_TEST_SUPPORT_H_
