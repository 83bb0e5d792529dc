// Test support for the whole road of an event: the core fixture with a collector, a real HTTP
// server on 127.0.0.1 that every measurement service points at (the configuration fetch gets 404,
// "use the defaults", until a test says otherwise), and readers of what it received. Uploads are
// read with the independent protocol-buffer reader, never with the library's own message code, so
// a test sees what went over the wire.
#ifndef MEASUREMENT_CORE_COLLECTOR_TEST_SUPPORT_H_
#define MEASUREMENT_CORE_COLLECTOR_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/foundation/bundle_info.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"

namespace core_testing {

// Wire tags of the uploaded messages, from their definitions.
namespace collector_tag {
constexpr uint32_t kBatchBundles = 1;
constexpr uint32_t kBundleEvents = 2;
constexpr uint32_t kEventParams = 1;
constexpr uint32_t kEventName = 2;
constexpr uint32_t kEventTime = 3;
constexpr uint32_t kParamName = 1;
constexpr uint32_t kParamString = 2;
constexpr uint32_t kParamInt = 3;
constexpr uint32_t kParamDouble = 5;
}  // namespace collector_tag

// One event parameter as the collector saw it.
using SeenValue = std::variant<std::string, int64_t, double>;

// One event as the collector saw it.
struct SeenEvent {
  std::string name;
  int64_t timestampMillis = 0;
  std::map<std::string, SeenValue> parameters;
  bool operator<(const SeenEvent& o) const {
    return std::tie(name, timestampMillis) < std::tie(o.name, o.timestampMillis);
  }
};

class CollectorTest : public CoreTest {
 protected:
  static constexpr char kCollectorAppID[] = "1:1024:ios:cafe";
  static constexpr char kCollectorBundleID[] = "com.example.vault";

  CollectorTest() {
    collector_ = testing_support::LoopbackServer::start().value();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(collector_->baseUrl()));
    collector_->setReply(configPath(), testing_support::Reply(404));
    platform::BundleInfo::setMain(
        platform::BundleInfo("/nonexistent-bundle",
                             {{platform::kBundleIdentifierKey, platform::Value(kCollectorBundleID)},
                              {platform::kBundleShortVersionKey, platform::Value("1.0")}}));
  }
  ~CollectorTest() override {
    platform::BundleInfo::setMain(std::nullopt);
    APMServiceEndpoints::setCurrent(std::nullopt);
  }

  static std::string configPath() { return std::string("/config/app/") + kCollectorAppID; }

  std::vector<testing_support::RecordedRequest> uploads() const {
    std::vector<testing_support::RecordedRequest> posts;
    for (auto& r : collector_->requests()) {
      if (r.method == "POST" && r.path == "/a") posts.push_back(std::move(r));
    }
    return posts;
  }
  static std::vector<testing_support::ProtoMessage> bundlesOf(
      const testing_support::RecordedRequest& request) {
    auto batch = testing_support::ProtoMessage::Parse(request.body);
    EXPECT_TRUE(batch.ok()) << batch.status();
    if (!batch.ok()) return {};
    auto bundles = batch->messages(collector_tag::kBatchBundles);
    EXPECT_TRUE(bundles.ok()) << bundles.status();
    return bundles.ok() ? *bundles : std::vector<testing_support::ProtoMessage>{};
  }
  static std::vector<SeenEvent> eventsOf(const testing_support::ProtoMessage& bundle) {
    std::vector<SeenEvent> seen;
    auto events = bundle.messages(collector_tag::kBundleEvents);
    EXPECT_TRUE(events.ok()) << events.status();
    if (!events.ok()) return seen;
    for (const auto& e : *events) {
      SeenEvent event{e.string(collector_tag::kEventName).value_or("?"),
                      e.int64(collector_tag::kEventTime).value_or(0),
                      {}};
      auto params = e.messages(collector_tag::kEventParams);
      EXPECT_TRUE(params.ok()) << params.status();
      if (params.ok()) {
        for (const auto& p : *params) {
          const std::string name = p.string(collector_tag::kParamName).value_or("?");
          if (auto s = p.string(collector_tag::kParamString); s.ok()) {
            event.parameters[name] = *s;
          } else if (auto i = p.int64(collector_tag::kParamInt); i.ok()) {
            event.parameters[name] = *i;
          } else if (auto d = p.doubleValue(collector_tag::kParamDouble); d.ok()) {
            event.parameters[name] = *d;
          }
        }
      }
      seen.push_back(std::move(event));
    }
    return seen;
  }
  // Every bundle of the uploads from the `from`th on, in upload order.
  std::vector<testing_support::ProtoMessage> uploadedBundles(size_t from = 0) const {
    std::vector<testing_support::ProtoMessage> all;
    auto posts = uploads();
    for (size_t i = from; i < posts.size(); ++i) {
      for (auto& b : bundlesOf(posts[i])) all.push_back(std::move(b));
    }
    return all;
  }
  // Lets the manual clock run (alarms firing, uploads going out) until `done` or `limit`.
  bool runFor(std::chrono::seconds limit, const std::function<bool()>& done) {
    return runtime_->runUntil(done, limit);
  }
  bool queueAndRawEventsEmpty() {
    auto controller = APMMeasurement::sharedInstance();
    if (controller == nullptr || controller->isNetworkRequestPending()) return false;
    storage_test::RawDatabase raw(controller->database()->databasePath());
    return raw.scalar("SELECT COUNT(*) FROM queue") == "0" &&
           raw.scalar("SELECT COUNT(*) FROM raw_events") == "0";
  }

  std::unique_ptr<testing_support::LoopbackServer> collector_;
};

}  // namespace core_testing

#endif  // MEASUREMENT_CORE_COLLECTOR_TEST_SUPPORT_H_
