// Test support for the controller's attribution flows (ad-network conversion values, on-device
// measurement): a started controller on the manual runtime whose services point at a loopback
// server, with helpers to set configuration settings, run worker items and wait for replies that
// arrive from the server's threads.
#ifndef MEASUREMENT_CORE_ATTRIBUTION_TEST_SUPPORT_H_
#define MEASUREMENT_CORE_ATTRIBUTION_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/bundle_info.h"
#include "platform/utilities/network.h"
#include "testing/loopback_server.h"
#include "testing/scoped_main_bundle.h"

namespace core_testing {

inline constexpr int64_t kHourMillis = 3'600'000;
inline constexpr int64_t kDayMillis = 24 * kHourMillis;

inline constexpr char kAttributionAppID[] = "com.example.vault";

class AttributionTest : public CoreTest {
 protected:
  AttributionTest() {
    setMainBundle({});
    server_ = testing_support::LoopbackServer::start().value();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server_->baseUrl()));
    VUZAvavodu::setNetworkConnectedOverride(true);
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
  }
  ~AttributionTest() override {
    server_->stop();
    VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
    APMServiceEndpoints::setCurrent(std::nullopt);
  }

  // The app's main bundle: its identifier (the app ID of requests and bundles) and `extra` entries.
  void setMainBundle(platform::Value::Dictionary extra) {
    extra[platform::kBundleIdentifierKey] = platform::Value(std::string(kAttributionAppID));
    bundle_.set(platform::BundleInfo("/nonexistent-bundle", std::move(extra)));
  }

  // Configures the host (starting the controller) and keeps the controller.
  void start() {
    configure();
    controller_ = APMMeasurement::sharedInstance();
    ASSERT_NE(controller_, nullptr);
  }

  // Replaces the remote configuration by one holding these "measurement." settings.
  void setSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<APMPBSetting> list;
    for (const auto& [name, value] : settings) {
      APMPBSetting s;
      APMPBMessageSetString(s, APMPBSetting::kName, name);
      APMPBMessageSetString(s, APMPBSetting::kValue, value);
      list.push_back(s);
    }
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, controller_->appID());
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, list);
    bool updated = false;
    onWorker(
        [&] { updated = controller_->remoteConfigInstance()->updateMeasurementConfig(config); });
    ASSERT_TRUE(updated);
  }

  double nowSeconds() const { return runtime_->manualClock()->nowSeconds(); }
  int64_t nowMillis() const { return static_cast<int64_t>(nowSeconds() * 1000); }
  void setFirstOpenAgo(int64_t millis) {
    controller_->persistedConfig()->setFirstOpenTimestampMilliseconds(nowMillis() - millis);
  }

  // Runs `work` as a worker item, then everything it queued.
  template <typename F>
  void onWorker(F work) {
    controller_->scheduler().workerQueue()->async([&] { work(); });
    runtime_->runUntilIdle();
  }
  // Drains the queues until `done` holds (replies come from the server's threads); the clock does
  // not move. False only after the hang limit of real time.
  template <typename F>
  bool waitFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + platform::dispatch::kTestHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      runtime_->runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Runs one upload pass and answers it 204; the uploaded batch as the server received it.
  std::optional<std::string> uploadBatch() {
    server_->setReply("/a", testing_support::Reply(204));
    const size_t before = server_->requestCount();
    onWorker([&] { controller_->uploadData(); });
    if (!waitFor([&] {
          return server_->requestCount() > before && !controller_->isNetworkRequestPending();
        })) {
      return std::nullopt;
    }
    for (const auto& request : server_->requests()) {
      if (request.path == "/a" && request.index >= before) return request.body;
    }
    return std::nullopt;
  }

  // Requests that reached `path` (uploads and configuration fetches also reach the server).
  std::vector<testing_support::RecordedRequest> requestsAt(const std::string& path) const {
    std::vector<testing_support::RecordedRequest> found;
    for (const auto& request : server_->requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }
  size_t requestsTo(const std::string& path) const { return requestsAt(path).size(); }

  std::shared_ptr<APMEvent> handled(const std::string& name) const {
    for (const auto& e : handled_) {
      if (e->name() == name) return e;
    }
    return nullptr;
  }

  testing_support::ScopedMainBundle bundle_{platform::BundleInfo("/nonexistent-bundle", {})};
  std::unique_ptr<testing_support::LoopbackServer> server_;
  std::shared_ptr<APMMeasurement> controller_;
  std::vector<std::shared_ptr<APMEvent>> handled_;
};

}  // namespace core_testing

#endif  // MEASUREMENT_CORE_ATTRIBUTION_TEST_SUPPORT_H_
