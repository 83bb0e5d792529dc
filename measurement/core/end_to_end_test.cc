// The whole road of an event, from the facade to a collector on 127.0.0.1: logged, written,
// bundled on the upload alarm, posted in a batch and deleted once the collector took it. The
// collector is a real HTTP server; what it received is read with the independent protocol-buffer
// reader. Time runs on the manual clock, so retry and back-off waits pass in an instant.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measurement/core/collector_test_support.h"
#include "measurement/foundation/library_version.h"
#include "measurement/rules/testing/program_text.h"
#include "measurement/storage/persisted_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/utilities/network.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::ProtoMessage;
using testing_support::Reply;

constexpr char kEndToEndAppID[] = "1:1024:ios:cafe";
constexpr char kBundleID[] = "com.example.vault";

// Wire tags of the bundle, from the message definitions.
namespace tag {
constexpr uint32_t kUploadTime = 4;
constexpr uint32_t kStartTime = 5;
constexpr uint32_t kEndTime = 6;
constexpr uint32_t kPlatform = 8;
constexpr uint32_t kAppID = 14;
constexpr uint32_t kResettableDeviceID = 19;
constexpr uint32_t kZmpAppID = 25;
constexpr uint32_t kLibraryVersion = 17;
constexpr uint32_t kUploadLibraryVersion = 18;
constexpr uint32_t kBundleIndex = 23;
constexpr uint32_t kRetryCount = 39;
constexpr uint32_t kConsentSignals = 52;
constexpr uint32_t kConsentDiagnostics = 71;
constexpr uint32_t kDmaRegion = 72;
constexpr uint32_t kCorePlatformServices = 73;
constexpr uint32_t kDeliveryIndex = 77;
}  // namespace tag

class EndToEndTest : public CollectorTest {
 protected:
  // Every event of the uploads the collector accepted (those it answered 2xx), in upload order.
  std::vector<SeenEvent> acceptedEvents(const std::set<size_t>& refused = {}) {
    std::vector<SeenEvent> all;
    auto posts = uploads();
    for (size_t i = 0; i < posts.size(); ++i) {
      if (refused.count(i)) continue;
      for (const auto& b : bundlesOf(posts[i])) {
        for (auto& e : eventsOf(b)) all.push_back(std::move(e));
      }
    }
    return all;
  }
  static std::vector<std::string> appEvents(const std::vector<SeenEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) {
      if (e.name.rfind("_", 0) != 0) names.push_back(e.name);
    }
    return names;
  }
  void logApp(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      ZOZOvuzadudi::logEventWithName(name, {{"n", platform::Value(int64_t{1})}});
      runtime_->runUntilIdle();
      runtime_->advance(1s);
    }
  }
};

TEST_F(EndToEndTest, AFreshInstallFetchesItsConfigurationThenEveryEventArrivesOnceInOrder) {
  collector_->setReply("/a", Reply(204));
  configure();
  logApp({"opened_vault", "imported_file", "locked_vault"});
  ASSERT_TRUE(runFor(
      2h, [&] { return appEvents(acceptedEvents()).size() >= 3 && queueAndRawEventsEmpty(); }));

  // The configuration comes first, and its 404 is taken as "use the defaults".
  auto requests = collector_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, configPath());
  EXPECT_TRUE(monitor_.logged(23130));
  EXPECT_FALSE(monitor_.logged(23128));

  const std::vector<SeenEvent> events = acceptedEvents();
  EXPECT_EQ(appEvents(events),
            (std::vector<std::string>{"opened_vault", "imported_file", "locked_vault"}));
  EXPECT_EQ(std::set<SeenEvent>(events.begin(), events.end()).size(), events.size())
      << "an event arrived twice";
  EXPECT_EQ(events.front().name, "_f") << "first open leads";

  const int64_t libraryVersion = APMRudAvidereruziLibraryVersion();
  int64_t previousIndex = 0;
  int64_t previousDelivery = 0;
  for (const auto& post : uploads()) {
    for (const auto& b : bundlesOf(post)) {
      EXPECT_EQ(b.string(tag::kPlatform).value_or(""), "ios");
      EXPECT_EQ(b.string(tag::kAppID).value_or(""), kBundleID);
      EXPECT_EQ(b.string(tag::kZmpAppID).value_or(""), kEndToEndAppID);
      EXPECT_EQ(b.int64(tag::kLibraryVersion).value_or(0), libraryVersion);
      EXPECT_EQ(b.int64(tag::kUploadLibraryVersion).value_or(0), libraryVersion);
      const int64_t start = b.int64(tag::kStartTime).value_or(-1);
      const int64_t end = b.int64(tag::kEndTime).value_or(-1);
      const int64_t uploaded = b.int64(tag::kUploadTime).value_or(-1);
      EXPECT_GT(start, 0);
      EXPECT_LE(start, end);
      EXPECT_LE(end, uploaded);
      const int64_t index = b.int32(tag::kBundleIndex).value_or(0);
      EXPECT_GT(index, previousIndex) << "bundle indexes rise";
      // The bundle index counts events (the last event's number); the delivery index counts
      // bundles. A first bundle of one event and a second of three are 1 and 4, delivered 1 and 2.
      EXPECT_EQ(index, previousIndex + static_cast<int64_t>(eventsOf(b).size()));
      previousIndex = index;
      EXPECT_TRUE(b.has(tag::kDeliveryIndex));
      EXPECT_EQ(b.int32(tag::kDeliveryIndex).value_or(0), ++previousDelivery);
      EXPECT_TRUE(b.has(tag::kConsentDiagnostics));
    }
  }
}

TEST_F(EndToEndTest, TheConsentTheAppGaveTravelsWithTheEventsLoggedAfterIt) {
  collector_->setReply("/a", Reply(204));
  configure();
  ASSERT_TRUE(runFor(2h, [&] { return !uploads().empty() && queueAndRawEventsEmpty(); }));
  ZOZOvuzadudi::setConsent({{"ad_storage", platform::Value("denied")},
                            {"analytics_storage", platform::Value("granted")},
                            {"ad_user_data", platform::Value("denied")}});
  runtime_->runUntilIdle();
  const size_t before = uploads().size();
  logApp({"shared_file", "locked_vault"});
  ASSERT_TRUE(runFor(
      2h, [&] { return appEvents(acceptedEvents()).size() >= 2 && queueAndRawEventsEmpty(); }));

  std::vector<std::string> seen;
  for (const auto& b : uploadedBundles(before)) {
    for (auto& name : appEvents(eventsOf(b))) seen.push_back(std::move(name));
    // Signals: ad storage denied, analytics storage granted. Diagnostics: the three types the app
    // set (5 each), ad personalisation never set (9). The server gave no configuration, so the
    // app counts as in the region and the denied ad-user-data consent shows as "-".
    EXPECT_EQ(b.string(tag::kConsentSignals).value_or(""), "G101");
    EXPECT_EQ(b.string(tag::kConsentDiagnostics).value_or(""), "15559");
    EXPECT_TRUE(b.boolean(tag::kDmaRegion).value_or(false));
    EXPECT_EQ(b.string(tag::kCorePlatformServices).value_or(""), "-");
    EXPECT_FALSE(b.has(tag::kResettableDeviceID)) << "ad storage is denied";
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"shared_file", "locked_vault"}));
}

TEST_F(EndToEndTest, RefusedOrBrokenUploadsLoseNothingAndWaitAsTheReplyAsks) {
  struct Case {
    const char* name;
    Reply first;
    std::chrono::seconds quietFor;  // no upload may follow within this time
    std::chrono::seconds retryBy;   // the retry has come by then
  };
  // Defaults: a retry waits at least 1800 s (more while the last success is recent), a back-off
  // 12 h after a 503 or 429.
  const std::vector<Case> cases = {
      {"server error", Reply(500), 1790s, 3h},
      {"unavailable", Reply(503), 11h, 12h + 100s},
      {"too many requests", Reply(429), 11h, 12h + 100s},
      {"dropped connection", Reply::dropConnection(), 1790s, 3h},
      {"error cut off", Reply::cutOff(500, std::string(4096, 'x'), 100), 1790s, 3h},
      // Redirects are not followed: the bundles go nowhere but to the configured address.
      {"redirect elsewhere", Reply(307).header("Location", collector_->url("/moved")), 1790s, 3h},
  };
  collector_->setReply("/a", Reply(204));
  configure();
  // Fetch the configuration and send first open, so that each case starts from an empty queue.
  ASSERT_TRUE(runFor(2h, [&] { return !uploads().empty() && queueAndRawEventsEmpty(); }));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = uploads().size();
    collector_->enqueueReply("/a", c.first);
    logApp({std::string("kept_") + std::to_string(before)});
    ASSERT_TRUE(runFor(2h, [&] { return uploads().size() == before + 1; }));
    runtime_->runUntil(
        [&] { return !APMMeasurement::sharedInstance()->isNetworkRequestPending(); });
    EXPECT_FALSE(queueAndRawEventsEmpty()) << "the refused bundle stays queued";

    EXPECT_FALSE(runFor(c.quietFor, [&] { return uploads().size() > before + 1; }));
    ASSERT_TRUE(runFor(c.retryBy - c.quietFor, [&] { return uploads().size() > before + 1; }));
    ASSERT_TRUE(runFor(1h, [&] { return queueAndRawEventsEmpty(); }));

    auto posts = uploads();
    auto refused = bundlesOf(posts[before]);
    auto resent = bundlesOf(posts[before + 1]);
    // The refused bundles lead the resend; bundles made while it waited may follow them.
    ASSERT_GE(resent.size(), refused.size());
    for (size_t i = 0; i < refused.size(); ++i) {
      EXPECT_EQ(resent[i].int32(tag::kRetryCount).value_or(0), 1);
      EXPECT_EQ(appEvents(eventsOf(resent[i])), appEvents(eventsOf(refused[i])));
    }
    std::vector<std::string> resentNames;
    for (const auto& b : resent) {
      for (auto& name : appEvents(eventsOf(b))) resentNames.push_back(std::move(name));
    }
    EXPECT_EQ(resentNames, std::vector<std::string>{"kept_" + std::to_string(before)});
  }
  for (const auto& request : collector_->requests()) EXPECT_NE(request.path, "/moved");
}

// Bundles are recorded for the app's bundle identifier and the store keeps none without one: an
// app whose bundle has no identifier cannot send anything. The library says so once, at start,
// and stays off, instead of storing events that no upload pass could ever bundle.
TEST_F(EndToEndTest, AnAppWithoutABundleIdentifierStaysOffAndSaysWhy) {
  platform::BundleInfo::setMain(platform::BundleInfo(
      "/nonexistent-bundle", {{platform::kBundleShortVersionKey, platform::Value("1.0")}}));
  collector_->setReply("/a", Reply(204));
  configure();
  logApp({"opened_vault", "imported_file"});
  runFor(3h, [] { return false; });

  EXPECT_TRUE(monitor_.logged(23316)) << "the reason is given at start";
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  EXPECT_FALSE(monitor_.logged(23115)) << "no bundling pass fails over it";
  EXPECT_TRUE(collector_->requests().empty());
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
}

// A configuration whose program renames one event and turns another into a name the same
// configuration blocklists: the next upload shows the one renamed, the other gone, the third as
// it was logged.
TEST_F(EndToEndTest, TheServersEventEditingProgramRenamesAndDropsEvents) {
  auto program = rules_testing::ParseProgram(R"(
      (41 "register")
      (3 "register" (require "internal.registerCallback"))
      (50 "edit" (46 "e")
        (22 (12 (2 (15 "e") "getEventName" (7)) "imported_file")
            (46 (2 (15 "e") "setEventName" (7 "file_added"))))
        (22 (12 (2 (15 "e") "getEventName" (7)) "locked_vault")
            (46 (2 (15 "e") "setEventName" (7 "blocked_by_rules"))))
        0)
      (50 "rules" (46 "rule") (register "x" (15 (16 (15 "rule") "fn")) (15 "rule")))
      (@activity "rules" (8 "fn" "edit" "type" "edit")))");
  ASSERT_TRUE(program.ok()) << program.status();
  APMPBEventConfig blocked;
  APMPBMessageSetString(blocked, APMPBEventConfig::kName, "blocked_by_rules");
  APMPBMessageSetBool(blocked, APMPBEventConfig::kBlocklisted, true);
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kEndToEndAppID);
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kEventConfig,
                       std::vector<APMPBEventConfig>{blocked});
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kDynamicEventEditing,
                       std::vector<APMPBProgram>{*program});
  collector_->setReply(configPath(), Reply(200, *config.protoBuffer()).header("ETag", "\"v1\""));
  collector_->setReply("/a", Reply(204));

  configure();
  // The first upload pass fetches the configuration (first open goes out unedited).
  ASSERT_TRUE(runFor(2h, [&] { return !uploads().empty() && queueAndRawEventsEmpty(); }));
  ASSERT_TRUE(monitor_.logged(23133));
  const size_t before = uploads().size();

  logApp({"opened_vault", "imported_file", "locked_vault"});
  ASSERT_TRUE(runFor(3h, [&] { return uploads().size() > before && queueAndRawEventsEmpty(); }));
  std::vector<std::string> names;
  auto posts = uploads();
  for (size_t i = before; i < posts.size(); ++i) {
    for (const auto& b : bundlesOf(posts[i])) {
      for (auto& name : appEvents(eventsOf(b))) names.push_back(std::move(name));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"opened_vault", "file_added"}));
}

}  // namespace
}  // namespace core_testing
