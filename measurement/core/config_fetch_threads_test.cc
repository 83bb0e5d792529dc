// The remote-configuration fetch against a real HTTP server on 127.0.0.1: the conditional request,
// the reply table (what each status does to the stored configuration, its validators and the
// failure and back-off times) and a refused configuration leaving everything as it was. The
// configurations the server sends are written by hand from the message definitions.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/data/identity.h"
#include "measurement/foundation/event_editing_placeholder.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/rules/runtime.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/foundation/notification_center.h"
#include "platform/storekit/scripted_ad_network.h"
#include "platform/uikit/application.h"
#include "platform/utilities/network.h"
#include "testing/bytes.h"
#include "testing/loopback_server.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::Reply;

// Wire form by hand: a length-delimited field (tags below 16, lengths below 128).
std::string field(int tag, const std::string& bytes) {
  return std::string(1, static_cast<char>(tag << 3 | 2)) +
         std::string(1, static_cast<char>(bytes.size())) + bytes;
}
// A configuration: app_id (tag 2), one setting (tag 4: name 1, value 2) and, when given, one
// audience (tag 6: audience_id 1, one event filter 3 with filter_id 1 and event_name 2).
std::string configuration(const std::string& appID, const std::string& maxEventsPerBundle,
                          bool withAudience = false) {
  std::string body =
      field(2, appID) +
      field(4, field(1, "measurement.upload.max_events_per_bundle") + field(2, maxEventsPerBundle));
  if (withAudience) {
    body += field(6, std::string("\x08\x05", 2) +
                         field(3, std::string("\x08\x01", 2) + field(2, "level_up")));
  }
  return body;
}

constexpr char kAppID[] = "1:1024:ios:cafe";

std::string repeated(const std::string& unit, size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}
// Experiment ids (tag 20) as one packed run of `count` one-byte values: one key, `count` fields.
std::string packedExperimentIDs(size_t count) {
  return testing_support::delimitedBytes(20, std::string(count, '\x01'));
}
// A configuration whose settings are exactly `fields` fields as the decoder counts them: the app
// id (one), the setting (an item, and its two texts) and a flag written again and again (one each,
// a field the message defines) to make up the rest.
std::string withFields(const std::string& maxEventsPerBundle, size_t fields) {
  const size_t rest = fields - (1 + measurement_messages::kDecodeFieldsPerItem + 2);
  return configuration(kAppID, maxEventsPerBundle) + repeated(std::string("\x40\x00", 2), rest);
}
// A configuration whose settings' values hold more text than a configuration may: values of 1 MiB,
// the longest a text may be.
std::string withLongTexts(const std::string& maxEventsPerBundle) {
  const size_t values = kAPMConfigurationSettingsLimits.maxTextBytes / (size_t{1} << 20) + 1;
  return configuration(kAppID, maxEventsPerBundle) +
         repeated(testing_support::delimitedBytes(
                      4, testing_support::delimitedBytes(2, std::string(size_t{1} << 20, 'v'))),
                  values);
}

class ConfigFetchTest : public CoreTest {
 protected:
  ConfigFetchTest() {
    VUZAvavodu::setNetworkConnectedOverride(true);
    server_ = testing_support::LoopbackServer::start().value();
    // Configuration requests get the scripted replies; anything else (an upload that follows an
    // accepted fetch) is taken.
    server_->setFallback([this](const testing_support::RecordedRequest& request) {
      if (request.path.rfind("/config/app/", 0) != 0) return Reply(204);
      absl::MutexLock lock(&mu_);
      if (replies_.empty()) return Reply(500);
      Reply reply = replies_.front();
      replies_.pop_front();
      return reply;
    });
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server_->baseUrl()));
  }
  ~ConfigFetchTest() override {
    // The server's threads answer from replies_ until the server is gone: stopped first, before
    // the members it reads are destroyed (members go in reverse order, the server last).
    server_.reset();
    APMServiceEndpoints::setCurrent(std::nullopt);
    VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
  }
  void SetUp() override {
    configure();
    controller_ = APMMeasurement::sharedInstance();
    ASSERT_NE(controller_, nullptr);
    ASSERT_NE(controller_->network(), nullptr);
    persisted_ = APMPersistedConfig::sharedInstance();
  }

  // Drains the queues until the fetch on its way has completed (its reply comes from the
  // server's threads); false only after the hang limit of real time.
  bool settled() {
    const auto deadline = std::chrono::steady_clock::now() + platform::dispatch::kTestHangLimit;
    while (controller_->isNetworkRequestPending()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
      runtime_->runUntilIdle();
    }
    return true;
  }

  // One fetch answered with `reply`; waits for its completion on the worker queue.
  testing_support::RecordedRequest fetch(Reply reply) {
    {
      absl::MutexLock lock(&mu_);
      replies_.push_back(std::move(reply));
    }
    const size_t before = configRequests().size();
    controller_->fetchRemoteConfig();
    EXPECT_TRUE(controller_->isNetworkRequestPending());
    EXPECT_TRUE(settled()) << "no completion";
    std::vector<testing_support::RecordedRequest> requests = configRequests();
    EXPECT_EQ(requests.size(), before + 1);
    return requests.empty() ? testing_support::RecordedRequest() : requests.back();
  }
  std::vector<testing_support::RecordedRequest> configRequests() const {
    std::vector<testing_support::RecordedRequest> requests;
    for (auto& request : server_->requests()) {
      if (request.path.rfind("/config/app/", 0) == 0) requests.push_back(request);
    }
    return requests;
  }
  double now() const { return platform::dispatch::runtimeClock()->nowSeconds(); }
  int64_t maxEventsPerBundle() const {
    return controller_->remoteConfigInstance()->uploadMaxEventsPerBundle();
  }
  void exec(const std::string& sql) {
    testing_support::RawDatabase raw(controller_->database()->databasePath(),
                                     testing_support::RawDatabase::Access::kReadWrite);
    ASSERT_EQ(raw.exec(sql), SQLITE_OK) << sqlite3_errmsg(raw.handle());
  }

  std::unique_ptr<testing_support::LoopbackServer> server_;
  absl::Mutex mu_;
  std::deque<Reply> replies_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<APMMeasurement> controller_;
  std::shared_ptr<APMPersistedConfig> persisted_;
};

TEST_F(ConfigFetchTest, AsksConditionallyForThisAppsConfiguration) {
  // Nothing stored yet: no validators.
  testing_support::RecordedRequest first = fetch(Reply(200, configuration(kAppID, "7"))
                                                     .header("ETag", "\"v1\"")
                                                     .header("Last-Modified", "Sat, 12 Dec 2026"));
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/config/app/1:1024:ios:cafe");
  for (const std::string& pair :
       {std::string("platform=ios"),
        "zmp_version=" + std::to_string(APMIdentity::rudAvidereruziLibraryVersion()),
        "runtime_version=" + std::to_string(APMPRuntime::runtimeVersion())}) {
    EXPECT_NE(first.query.find(pair), std::string::npos) << first.query;
  }
  EXPECT_FALSE(first.header("If-None-Match").has_value());
  EXPECT_FALSE(first.header("If-Modified-Since").has_value());

  // The validators of the accepted configuration go with the next request.
  testing_support::RecordedRequest second = fetch(Reply(304));
  EXPECT_EQ(second.header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(second.header("If-Modified-Since"), "Sat, 12 Dec 2026");

  // Fetched by another library version: asked for afresh.
  persisted_->setConfigZMPVersion(APMIdentity::rudAvidereruziLibraryVersion() - 1);
  testing_support::RecordedRequest third = fetch(Reply(304));
  EXPECT_FALSE(third.header("If-None-Match").has_value());
  EXPECT_FALSE(third.header("If-Modified-Since").has_value());
}

TEST_F(ConfigFetchTest, EachReplyKeepsOrReplacesTheConfigurationAsItShould) {
  struct Case {
    std::string label;
    Reply reply;
    int64_t maxEvents;           // the setting in force afterwards
    std::string etag;            // the stored validator afterwards
    bool failed;                 // failure time set to now
    bool backOff;                // back-off time set to now
    std::vector<int64_t> codes;  // logged
    bool trigger = false;        // the audience store refuses new definitions
  };
  const std::vector<Case> cases = {
      {"200 applies",
       Reply(200, configuration(kAppID, "7", true)).header("ETag", "\"v1\""),
       7,
       "\"v1\"",
       false,
       false,
       {23127, 23133}},
      {"304 keeps", Reply(304).header("ETag", "\"v2\""), 7, "\"v1\"", false, false, {23131}},
      {"404 is accepted and keeps", Reply(404), 7, "\"v1\"", false, false, {23130}},
      {"204 without a body keeps", Reply(204), 7, "\"v1\"", false, false, {23133}},
      {"500 fails", Reply(500), 7, "\"v1\"", true, false, {23128, 23129}},
      {"503 backs off", Reply(503), 7, "\"v1\"", true, true, {23128, 23129}},
      {"429 backs off", Reply(429), 7, "\"v1\"", true, true, {23128, 23129}},
      {"a dropped connection fails", Reply::dropConnection(), 7, "\"v1\"", true, false, {23128}},
      // A body refused for its size keeps its status: an error page past the reply's cap backs
      // off as its status says; a success past it is a failed fetch.
      {"503 past the cap backs off",
       Reply(503, std::string(kAPMConfigurationMaxReplyBytes + 1, 'u')),
       7,
       "\"v1\"",
       true,
       true,
       {23128, 23129}},
      {"429 declaring past the cap backs off",
       Reply::cutOff(429, std::string(kAPMConfigurationMaxReplyBytes + 1, 'h'), 1000),
       7,
       "\"v1\"",
       true,
       true,
       {23128, 23129}},
      {"404 past the cap is accepted and keeps",
       Reply(404, std::string(kAPMConfigurationMaxReplyBytes + 1, 'n')),
       7,
       "\"v1\"",
       false,
       false,
       {23130}},
      {"200 past the cap fails",
       Reply(200, std::string(kAPMConfigurationMaxReplyBytes + 1, 'a')),
       7,
       "\"v1\"",
       true,
       false,
       {23128, 23129}},
      {"another app's configuration is refused",
       Reply(200, configuration("1:9:ios:other", "9")).header("ETag", "\"v9\""),
       7,
       "\"v1\"",
       false,
       false,
       {23136}},
      {"bytes that do not decode are refused",
       Reply(200, std::string("\x12\x7f\xff", 3)).header("ETag", "\"v9\""),
       7,
       "\"v1\"",
       false,
       false,
       {23135}},
      // What a reply's settings may become is bounded before they are built: one field or byte
      // past the limits and the whole reply is refused; at the limit it is read. Its audiences
      // are decoded one at a time, each within its own limits: one that does not decode refuses
      // the whole reply too.
      {"fields at the limit are read",
       Reply(200, withFields("13", kAPMConfigurationSettingsLimits.maxFields)),
       13,
       "",
       false,
       false,
       {23133}},
      {"an audience that does not decode is refused",
       Reply(200, configuration(kAppID, "9", true) +
                      testing_support::delimitedBytes(6, std::string("\x12\x7f\xff", 3)))
           .header("ETag", "\"v9\""),
       13,
       "",
       false,
       false,
       {23135}},
      {"one field past the limit is refused",
       Reply(200, withFields("9", kAPMConfigurationSettingsLimits.maxFields + 1)),
       13,
       "",
       false,
       false,
       {23135}},
      {"5,000 event configurations are read",
       Reply(200,
             configuration(kAppID, "13") +
                 repeated(testing_support::delimitedBytes(5, std::string("\x0a\x01x", 3)), 5000)),
       13,
       "",
       false,
       false,
       {23133}},
      {"5,001 event configurations are refused",
       Reply(200,
             configuration(kAppID, "9") +
                 repeated(testing_support::delimitedBytes(5, std::string("\x0a\x01x", 3)), 5001)),
       13,
       "",
       false,
       false,
       {23135}},
      {"a packed run past the limit is refused",
       Reply(200, configuration(kAppID, "9") +
                      packedExperimentIDs(kAPMConfigurationSettingsLimits.maxFields)),
       13,
       "",
       false,
       false,
       {23135}},
      {"texts past the limit are refused",
       Reply(200, withLongTexts("9")),
       13,
       "",
       false,
       false,
       {23135}},
      {"a 200 restores the validator",
       Reply(200, configuration(kAppID, "7", true)).header("ETag", "\"v1\""),
       7,
       "\"v1\"",
       false,
       false,
       {23133}},
      {"audiences that cannot be stored undo the whole configuration",
       Reply(200, configuration(kAppID, "9", true)).header("ETag", "\"v9\""),
       7,
       "\"v1\"",
       false,
       false,
       {23137},
       true},
      // A hostile or broken server: a body too large to take in, a body cut off, a 200 with
      // nothing in it.
      {"a body beyond the response cap fails",
       Reply(200, std::string(kAPMConfigurationMaxReplyBytes + 1, 'x')).header("ETag", "\"v9\""),
       7,
       "\"v1\"",
       true,
       false,
       {23128, 23129}},
      {"a body cut off fails",
       Reply::cutOff(200, configuration(kAppID, "9"), 5).header("ETag", "\"v9\""),
       7,
       "\"v1\"",
       true,
       false,
       {23128, 23129}},
      {"a redirect is not followed",
       Reply(302).header("Location", server_->url("/moved")),
       7,
       "\"v1\"",
       true,
       false,
       {23128, 23129}},
      {"200 without a body keeps",
       Reply(200).header("ETag", "\"v9\""),
       7,
       "\"v1\"",
       false,
       false,
       {23133}},
      {"a later 200 replaces it",
       Reply(200, configuration(kAppID, "11")).header("ETag", "\"v3\""),
       11,
       "\"v3\"",
       false,
       false,
       {23133}},
      {"a 200 applied without an ETag clears the stored one",
       Reply(200, configuration(kAppID, "12")),
       12,
       "",
       false,
       false,
       {23133}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runtime_->advance(10s);
    persisted_->setLastFailedUploadTimestamp(1);
    persisted_->setLastBackoffTimestamp(c.failed ? 0 : 1);
    // A view that names the stored filters keeps the new ones from taking their place.
    if (c.trigger) {
      exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON event_filters BEGIN SELECT RAISE(ABORT, "
          "'refused'); END");
    }
    monitor_.clear();
    fetch(c.reply);
    if (c.trigger) exec("DROP TRIGGER refuse");

    EXPECT_EQ(maxEventsPerBundle(), c.maxEvents);
    EXPECT_EQ(persisted_->configServerETag().value_or(""), c.etag);
    for (int64_t code : c.codes) EXPECT_TRUE(monitor_.logged(code)) << code;
    if (c.failed) {
      EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), now());
      EXPECT_EQ(persisted_->lastBackoffTimestamp(), c.backOff ? now() : 0);
    } else {
      // Accepted (refused configurations included): the failure and back-off times are cleared and
      // the configuration counts as fresh.
      EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
      EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
      EXPECT_EQ(controller_->remoteConfigInstance()->lastRemoteConfigUpdateTimestamp(), now());
    }
  }
  for (const auto& request : server_->requests()) EXPECT_NE(request.path, "/moved");
  // The stored configuration is the last one accepted, and its audience is stored.
  auto stored = controller_->database()->queryMeasurementConfigWithError(nullptr);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(APMPBMessageGetString(*stored, APMPBMeasurementConfig::kAppId), kAppID);
  auto audiences = controller_->database()->allAudienceIDs(nullptr);
  ASSERT_TRUE(audiences.has_value());
  EXPECT_EQ(*audiences, std::vector<int32_t>{});  // the last configuration has none
}

// The audiences are read apart from the rest of the reply, wherever they stand in it: between and
// after other fields, each stored as sent, byte for byte, and the settings around them applied.
TEST_F(ConfigFetchTest, AudiencesAreReadWhereverTheyStandInTheReply) {
  // Names no renaming map knows; fields in tag order, as the store writes them again.
  const std::string firstFilter = std::string("\x08\x01", 2) + field(2, "quest_done");
  const std::string secondFilter =
      std::string("\x08\x02", 2) + field(2, "quest_done") + std::string("\x30\x01", 2);
  const std::string body =
      field(6, std::string("\x08\x05", 2) + field(3, firstFilter)) + field(2, kAppID) +
      field(4, field(1, "measurement.upload.max_events_per_bundle") + field(2, "15")) +
      field(6, std::string("\x08\x06", 2) + field(3, secondFilter)) +
      field(4, field(1, "measurement.upload.max_events_per_bundle") + field(2, "16"));
  fetch(Reply(200, body));
  EXPECT_EQ(maxEventsPerBundle(), 16);  // the last setting of a name, as the message keeps it
  auto audiences = controller_->database()->allAudienceIDs(nullptr);
  ASSERT_TRUE(audiences.has_value());
  EXPECT_EQ(*audiences, (std::vector<int32_t>{5, 6}));
  auto filters = controller_->database()->eventFiltersForEventName("quest_done", nullptr);
  ASSERT_TRUE(filters.has_value());
  ASSERT_EQ(filters->size(), 2u);
  std::map<int32_t, std::string> stored;
  for (const APMEventFilter& filter : *filters) stored[filter.audienceID()] = filter.data();
  EXPECT_EQ(stored[5], firstFilter);
  EXPECT_EQ(stored[6], secondFilter);
  // Nothing of the audiences stays in the stored configuration.
  auto config = controller_->database()->queryMeasurementConfigWithError(nullptr);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(
      APMPBMessageGetArray<APMPBAudience>(*config, APMPBMeasurementConfig::kAudiences)->empty());
}

// The largest limits a reply may set (500 audiences of 100 filters), with as many audiences of as
// many filters as they allow, each holding its event's name: the reply is read whole, its
// audiences are validated against the limits it sets (not those in force) and staged over worker
// turns (each reading of the clock uses up 2 ms of a step's 20), and the settings, the audiences
// and the validators are kept together once the last turn ends. One filter more in each audience is
// past the limit it sets: each audience is invalid, and the settings are still kept.
TEST_F(ConfigFetchTest, TheLargestLimitsConfigurationArrivesOverWorkerTurnsWithItsSettings) {
  auto body = [](const std::string& maxEventsPerBundle, int filters) {
    std::string out =
        configuration(kAppID, maxEventsPerBundle) +
        field(4, field(1, "measurement.audience.max_count") + field(2, "500")) +
        field(4, field(1, "measurement.audience.filter_max_count_per_audience") + field(2, "100"));
    for (const APMPBAudience& one : audience_test::servedManyFilters(500, filters, 0)) {
      out += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
    }
    return out;
  };
  auto rows = [&] {
    return controller_->database()
        ->store()
        ->numberForQuery("SELECT COUNT(*) FROM event_filters", {}, nullptr)
        .value_or(platform::Value())
        .toInt64()
        .value_or(-1);
  };
  const std::string largest = body("7", 100);
  ASSERT_LE(largest.size(), kAPMConfigurationMaxReplyBytes);
  runtime_->manualClock()->setThreadCpuPerRead(2ms);
  fetch(Reply(200, largest).header("ETag", "\"largest\""));
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  EXPECT_FALSE(monitor_.logged(23135));
  EXPECT_FALSE(monitor_.logged(6009));
  EXPECT_EQ(maxEventsPerBundle(), 7);
  EXPECT_EQ(persisted_->configServerETag().value_or(""), "\"largest\"");
  EXPECT_EQ(rows(), 500 * 100);
  std::unique_ptr<APMScopedMonitor::Record> staged = monitor_.find(23146);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->contexts[0].integerValue(), 500);
  EXPECT_GT(staged->contexts[1].integerValue(), 10) << "steps";

  monitor_.clear();
  fetch(Reply(200, body("8", 101)).header("ETag", "\"past\""));
  EXPECT_TRUE(monitor_.logged(6009));
  EXPECT_EQ(maxEventsPerBundle(), 8);
  EXPECT_EQ(persisted_->configServerETag().value_or(""), "\"past\"");
  EXPECT_EQ(rows(), 0);
}

// An audience is decoded within its own limits, 65,536 fields: one past them is refused alone
// (6009, with the ID it holds), as an invalid one is, and the settings, the other audiences and
// the validators of the reply are kept. An audience of 100 filters of 250 parameter filters (the
// largest lists a reply's settings may allow) is past them.
TEST_F(ConfigFetchTest, AnAudiencePastItsOwnDecodeLimitIsRefusedAlone) {
  // Audience 8 of one event filter (an item: 5 fields, and its 2), its ID (1) and `flags` flags
  // (1 each): 65,536 fields with 65,528 flags.
  auto fieldsAudience = [](size_t flags) {
    return std::string("\x08\x08", 2) +
           field(3, std::string("\x08\x01", 2) + field(2, "quest_done")) +
           repeated(std::string("\x20\x01", 2), flags);
  };
  std::string raisedLimits =
      field(4, field(1, "measurement.audience.filter_max_count_per_audience") + field(2, "100")) +
      field(4, field(1, "measurement.audience.parameter_max_count_filter") + field(2, "250"));
  std::vector<APMPBAudience> many = audience_test::servedManyFilters(1, 100, 250);
  APMPBMessageSetInt32(many.at(0), APMPBAudience::kAudienceId, 9);
  const std::string manyParameters = many[0].protoBuffer().value_or("");
  struct Case {
    const char* name;
    std::string audience;
    std::vector<int32_t> stored;
  };
  const std::vector<Case> cases = {
      {"at its limit", fieldsAudience(65536 - 8), {5, 8}},
      {"one field past it", fieldsAudience(65536 - 8 + 1), {5}},
      {"100 filters of 250 parameter filters", manyParameters, {5}},
  };
  int version = 20;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    monitor_.clear();
    const std::string value = std::to_string(++version);
    const std::string etag = "\"" + value + "\"";
    fetch(Reply(200, configuration(kAppID, value, true) + raisedLimits +
                         testing_support::delimitedBytes(6, row.audience))
              .header("ETag", etag));
    EXPECT_FALSE(monitor_.logged(23135));
    EXPECT_FALSE(monitor_.logged(23137));
    EXPECT_EQ(monitor_.logged(6009), row.stored.size() == 1);
    if (std::unique_ptr<APMScopedMonitor::Record> refused = monitor_.find(6009)) {
      EXPECT_EQ(refused->contexts[0].integerValue(), row.name[0] == '1' ? 9 : 8);
    }
    EXPECT_EQ(maxEventsPerBundle(), version);
    EXPECT_EQ(persisted_->configServerETag().value_or(""), etag);
    EXPECT_EQ(controller_->database()->allAudienceIDs(nullptr), row.stored);
  }
}

// The reply is read in a worker turn after its completion's, each step of its audiences takes a
// turn, and the settings are stored with the audiences' switch in a turn of its own: never in the
// turn that staged the last audiences, even when one step stages them all.
TEST_F(ConfigFetchTest, TheSettingsAndTheAudiencesAreStoredInATurnOfTheirOwn) {
  // A configuration before them: the arrivals' generations are kept from the first.
  fetch(Reply(200, configuration(kAppID, "7", true)));
  for (int audiences : {1, 30}) {
    SCOPED_TRACE(audiences);
    const std::string value = std::to_string(20 + audiences);
    std::string body = configuration(kAppID, value);
    for (const APMPBAudience& one : audience_test::purchaseAudiences(audiences, {}, false)) {
      body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
    }
    auto generation = [&] {
      testing_support::RawDatabase raw(controller_->database()->databasePath());
      return raw.scalar("SELECT MAX(generation) FROM filter_arrival");
    };
    auto rows = [&] {
      testing_support::RawDatabase raw(controller_->database()->databasePath());
      return raw.scalar("SELECT COUNT(*) FROM event_filters WHERE event_name = 'purchase'");
    };
    runtime_->runUntilIdle();
    const std::string before = generation();
    // Each reading of the clock uses up 5 ms of a step's 20: the 30 audiences take several steps.
    runtime_->manualClock()->setThreadCpuPerRead(5ms);
    VUZHTTPResponse response;
    response.statusCode = 200;
    controller_->scheduler().workerQueue()->async([&] {
      controller_->networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
    });
    ASSERT_TRUE(runtime_->runOne());
    // The completion's turn reads nothing of the reply.
    EXPECT_EQ(generation(), before);
    EXPECT_NE(std::to_string(maxEventsPerBundle()), value);
    int stagedOnly = 0;
    bool applied = false;
    while (runtime_->runOne()) {
      const bool settings = std::to_string(maxEventsPerBundle()) == value;
      const bool stored = rows() == std::to_string(audiences);
      // The settings and the audiences go in together.
      EXPECT_EQ(settings, stored);
      if (generation() != before && !settings) ++stagedOnly;
      applied = applied || settings;
    }
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
    EXPECT_TRUE(applied);
    EXPECT_GE(stagedOnly, 1) << "a turn staged and stored nothing";
  }
}

// Each part of an arrival is a worker turn of its own, seen where it happens: the completion
// reads nothing of the reply (another app's reply is refused, 23136, by the next turn); the read
// takes no generation (the first step does, in the next turn); every step stages audiences
// without parsing or applying the settings (the last logs them staged, 23146); the settings are
// parsed once (29014, the version logged) in a turn that applies nothing; and the switch applies
// them without parsing them again.
TEST_F(ConfigFetchTest, TheCompletionTheReadEachStepTheParseAndTheSwitchAreTurnsOfTheirOwn) {
  fetch(Reply(200, configuration(kAppID, "7", true)));
  runtime_->runUntilIdle();
  VUZHTTPResponse response;
  response.statusCode = 200;
  auto complete = [&](const std::string& body) {
    controller_->scheduler().workerQueue()->async([&, body] {
      controller_->networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
    });
  };
  {
    SCOPED_TRACE("the completion and the read");
    monitor_.clear();
    complete(configuration("1:9:ios:other", "9"));
    ASSERT_TRUE(runtime_->runOne());
    EXPECT_FALSE(monitor_.logged(23136)) << "the completion's turn read the reply";
    ASSERT_TRUE(runtime_->runOne());
    EXPECT_TRUE(monitor_.logged(23136));
    runtime_->runUntilIdle();
  }
  SCOPED_TRACE("the read, the steps, the parse and the switch");
  auto generation = [&] {
    testing_support::RawDatabase raw(controller_->database()->databasePath());
    return raw.scalar("SELECT MAX(generation) FROM filter_arrival");
  };
  std::string body = std::string("\x08\x2a", 2) + configuration(kAppID, "31");
  for (const APMPBAudience& one : audience_test::purchaseAudiences(30, {}, false)) {
    body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
  }
  monitor_.clear();
  const std::string before = generation();
  // Each reading of the clock uses up 5 ms of a step's 20: the 30 audiences take several steps.
  runtime_->manualClock()->setThreadCpuPerRead(5ms);
  complete(body);
  ASSERT_TRUE(runtime_->runOne());  // the completion
  ASSERT_TRUE(runtime_->runOne());  // the read
  EXPECT_EQ(generation(), before) << "the first step ran in the read's turn";
  std::vector<std::string> turns;
  for (bool staged = false; runtime_->runOne(); staged = monitor_.logged(23146)) {
    // The last step logs the audiences staged (23146): a turn that parses stages nothing.
    const bool parsed = monitor_.count(29014) > 0;
    const bool applied = maxEventsPerBundle() == 31;
    turns.push_back(applied                  ? "switch"
                    : parsed && staged       ? "parse"
                    : parsed                 ? "step and parse"
                    : generation() != before ? "step"
                                             : "?");
    EXPECT_LE(monitor_.count(29014), 1u) << "parsed again";
  }
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  // Turns the fetch's end schedules may follow the switch.
  const size_t applied = std::find(turns.begin(), turns.end(), "switch") - turns.begin();
  ASSERT_LT(applied, turns.size());
  ASSERT_GE(applied, 3u) << "the audiences took one step";
  EXPECT_EQ(turns[applied - 1], "parse");
  for (size_t i = 0; i + 1 < applied; ++i) EXPECT_EQ(turns[i], "step") << i;
}

// The fetch ends (its validators stored) in a turn of its own after the switch, and the upload it
// sets off starts in another and bundles the queued events over turns of their own, each ending
// once its bundles have spent the upload's turn budget: one event a bundle, each reading of the
// clock 5 ms of the budget's 20, so no turn makes more than four bundles.
TEST_F(ConfigFetchTest, TheFetchEndsAndItsUploadBundlesInTurnsOfTheirOwnAfterTheSwitch) {
  fetch(Reply(200, configuration(kAppID, "1", true)));
  runtime_->runUntilIdle();
  constexpr int kEvents = 12;
  for (int i = 0; i < kEvents; ++i) ZOZOvuzadudi::logEventWithName("level_up", {});
  runtime_->runUntilIdle();
  auto rawEvents = [&] {
    testing_support::RawDatabase raw(controller_->database()->databasePath());
    return std::stoi(raw.scalar("SELECT COUNT(*) FROM raw_events"));
  };
  ASSERT_GE(rawEvents(), kEvents);
  std::string body = configuration(kAppID, "1");
  for (const APMPBAudience& one : audience_test::purchaseAudiences(30, {}, false)) {
    body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
  }
  absl::Mutex mu;
  std::vector<std::string> ids;
  APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
    absl::MutexLock lock(&mu);
    ids.emplace_back(id);
  });
  runtime_->manualClock()->setThreadCpuPerRead(5ms);
  VUZHTTPResponse response;
  response.statusCode = 200;
  response.allHeaderFields["ETag"] = "\"arrived\"";
  controller_->scheduler().workerQueue()->async([&] {
    controller_->networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
  });
  ASSERT_TRUE(runtime_->runOne());  // the completion, which the observer does not see
  struct Turn {
    std::string id;
    int bundled = 0;
    bool validators = false;
    bool uploadStarted = false;  // the pass began here ("Starting data upload")
  };
  std::vector<Turn> turns;
  int raw = rawEvents();
  size_t uploadsStarted = monitor_.count(23033);
  while (runtime_->runOne() && raw > 0) {
    absl::MutexLock lock(&mu);
    if (ids.empty()) continue;  // a turn the scheduler did not run
    const int now = rawEvents();
    const size_t started = monitor_.count(23033);
    turns.push_back({ids.back(), raw - now, persisted_->configServerETag() == "\"arrived\"",
                     started > uploadsStarted});
    ids.clear();
    raw = now;
    uploadsStarted = started;
  }
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  APMScheduler::setTurnObserverForTesting(nullptr);
  EXPECT_EQ(raw, 0) << "the queued events were not all bundled";
  const auto switched = std::find_if(turns.begin(), turns.end(), [](const Turn& turn) {
    return turn.id == "remoteConfigArrival:switch";
  });
  ASSERT_NE(switched, turns.end());
  EXPECT_FALSE(switched->validators) << "the fetch ended in the switch's turn";
  EXPECT_EQ(switched->bundled, 0);
  const auto ended = std::find_if(
      switched, turns.end(), [](const Turn& turn) { return turn.id == "remoteConfigArrival:end"; });
  ASSERT_NE(ended, turns.end());
  EXPECT_TRUE(ended->validators);
  EXPECT_EQ(ended->bundled, 0) << "the upload began in the fetch's end";
  EXPECT_FALSE(ended->uploadStarted) << "the upload began in the fetch's end";
  // The upload the fetch sets off begins in the turn the fetch's end queued for it.
  const auto began =
      std::find_if(ended, turns.end(), [](const Turn& turn) { return turn.uploadStarted; });
  ASSERT_NE(began, turns.end());
  EXPECT_EQ(began->id, "APMMeasurement:uploadAfterFetch");
  int bundlingTurns = 0;
  for (const Turn& turn : turns) {
    if (turn.bundled == 0) continue;
    ++bundlingTurns;
    EXPECT_LE(turn.bundled, 4) << turn.id;
    EXPECT_TRUE(turn.id.starts_with("APMMeasurement:upload")) << turn.id;
  }
  EXPECT_GE(bundlingTurns, 3);
  // The last turn posts the batch.
  EXPECT_TRUE(runtime_->runUntil(
      [&] {
        for (const auto& request : server_->requests()) {
          if (request.path.rfind("/config/app/", 0) != 0) return true;
        }
        return false;
      },
      std::chrono::hours(1)));
}

// A configuration on its way in holds back uploads (and fetches) until its own fetch ends, whatever
// else completes meanwhile: a request's completion clears the request's flag (a membership reply's,
// a conversion value's do), and another arrival may end first (here a reply of another app, refused
// at its read, completed after this one's). An upload asked for meanwhile is ignored (23034) and
// bundles nothing; once the arrival's fetch ends, the upload it sets off takes the events.
TEST_F(ConfigFetchTest, NoOtherCompletionEndsAnArrivalsHoldOnUploads) {
  fetch(Reply(200, configuration(kAppID, "7", true)));
  runtime_->runUntilIdle();
  std::string body = configuration(kAppID, "8");
  for (const APMPBAudience& one : audience_test::purchaseAudiences(30, {}, false)) {
    body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
  }
  const std::string refused = configuration("1:9:ios:other", "9");
  VUZHTTPResponse response;
  response.statusCode = 200;
  auto complete = [&](const std::string& reply) {
    controller_->scheduler().workerQueue()->async([&, reply] {
      controller_->networkRemoteConfigFetchCompletionHandler(response, reply, absl::OkStatus());
    });
  };
  auto rawEvents = [&] {
    testing_support::RawDatabase raw(controller_->database()->databasePath());
    return raw.scalar("SELECT COUNT(*) FROM raw_events");
  };
  struct Case {
    const char* label;
    std::function<void()> meanwhile;
  } cases[] = {
      {"a request's completion", [&] { controller_->setIsNetworkRequestPending(false); }},
      {"another arrival's end",
       [&] {
         complete(refused);
         // Its completion, its read (which refuses it) and its end.
         while (!monitor_.logged(23136)) ASSERT_TRUE(runtime_->runOne());
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime_->runOne());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZOZOvuzadudi::logEventWithName("level_up", {});
    runtime_->runUntilIdle();
    const std::string queued = rawEvents();
    ASSERT_NE(queued, "0");
    monitor_.clear();
    // Each reading of the clock uses up 5 ms of a step's 20: the 30 audiences take several steps.
    runtime_->manualClock()->setThreadCpuPerRead(5ms);
    complete(body);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime_->runOne());  // completion, read, a step
    ASSERT_EQ(controller_->configurationArrivals(), 1);
    c.meanwhile();
    ASSERT_GE(controller_->configurationArrivals(), 1) << "the arrival ended early";
    controller_->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test",
                                                              [&] { controller_->uploadData(); });
    EXPECT_TRUE(monitor_.logged(23034)) << "an upload started while the configuration arrived";
    EXPECT_EQ(rawEvents(), queued);
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
    ASSERT_TRUE(settled());
    runtime_->runUntilIdle();
    EXPECT_EQ(controller_->configurationArrivals(), 0);
    EXPECT_EQ(maxEventsPerBundle(), 8);
    EXPECT_EQ(rawEvents(), "0") << "the fetch's upload did not take the events";
    // The next case arrives afresh.
    body = configuration(kAppID, "7", true);
    fetch(Reply(200, body));
    body = configuration(kAppID, "8");
    for (const APMPBAudience& one : audience_test::purchaseAudiences(30, {}, false)) {
      body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
    }
  }
}

// The other callers of the readiness check wait for an arrival as an upload does: the
// configuration fetch and the conversion-value fetch of an app becoming active, their turns
// queued between the arrival's steps, are put off (23143, 23240) and start nothing; once the
// arrival has ended, nothing of theirs is left to run.
TEST_F(ConfigFetchTest, AnArrivalPutsOffBothFetchesOfBecomingActive) {
  platform::storekit::ScriptedAdNetwork adNetwork;
  // In force before and after: the internal blocklist (becoming active then fetches a
  // configuration a week old) and the conversion-value fetch.
  const std::string settings =
      field(4, field(1, "measurement.upload.blacklist_internal") + field(2, "1")) +
      field(4, field(1, "measurement.skan.update_conversion_value_enabled") + field(2, "1"));
  fetch(Reply(200, configuration(kAppID, "7", true) + settings));
  runtime_->runUntilIdle();
  ASSERT_TRUE(controller_->remoteConfigInstance()->blocklistInternal());
  persisted_->setFirstOpenTimestampMilliseconds(static_cast<int64_t>(now() * 1000) - 3'600'000);
  std::string body = configuration(kAppID, "8") + settings;
  for (const APMPBAudience& one : audience_test::purchaseAudiences(30, {}, false)) {
    body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
  }
  VUZHTTPResponse response;
  response.statusCode = 200;
  monitor_.clear();
  const size_t fetchesBefore = configRequests().size();
  // Each reading of the clock uses up 5 ms of a step's 20: the 30 audiences take several steps.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(5));
  controller_->scheduler().workerQueue()->async([&] {
    controller_->networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime_->runOne());  // completion, read, a step
  ASSERT_EQ(controller_->configurationArrivals(), 1);
  // The configuration in force was stored a week ago.
  platform::Error error;
  ASSERT_TRUE(
      controller_->database()->updateRemoteConfigSuccessfulTimestamp(now() - 8 * 86400, &error));
  // Read at the end of the second of the two turns.
  struct {
    bool ended = false;
    int arrivals = 0;
    bool fetchStarted = false;
    bool conversionValueFetched = false;
  } seen;
  int asked = 0;
  APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
    if (id != "APMMeasurement:4069" && id != "APMMeasurement:4076") return;
    if (++asked < 2) return;
    seen.ended = true;
    seen.arrivals = controller_->configurationArrivals();
    seen.fetchStarted = monitor_.logged(23126);
    seen.conversionValueFetched = controller_->isSKANRequestInProgress();
  });
  platform::NotificationCenter::defaultCenter()->postNotificationName(
      platform::uikit::UIApplicationDidBecomeActiveNotification);
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  const bool settledNow = settled();
  runtime_->runUntilIdle();
  APMScheduler::setTurnObserverForTesting(nullptr);
  ASSERT_TRUE(settledNow);
  ASSERT_TRUE(seen.ended);
  EXPECT_GE(seen.arrivals, 1) << "the arrival ended before the two turns ran";
  EXPECT_TRUE(monitor_.logged(23143));
  EXPECT_TRUE(monitor_.logged(23240));
  EXPECT_FALSE(seen.fetchStarted) << "a configuration fetch started while one arrived";
  EXPECT_FALSE(seen.conversionValueFetched);
  EXPECT_EQ(configRequests().size(), fetchesBefore);
  EXPECT_EQ(controller_->configurationArrivals(), 0);
  EXPECT_EQ(maxEventsPerBundle(), 8);
}

// A program runtime that counts its ends, and fails its loads while told to.
class CountedEditing : public APMPPlaceholderEventEditing {
 public:
  struct Seen {
    int loads = 0;
    int ended = 0;
    bool fail = false;
  };
  explicit CountedEditing(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~CountedEditing() override { ++seen_->ended; }
  bool loadProgram(const APMPBProgram& program, platform::Error* error) override {
    ++seen_->loads;
    if (!seen_->fail) return APMPPlaceholderEventEditing::loadProgram(program, error);
    if (error) *error = platform::Error("rules", 19);
    return false;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// A configuration's program is loaded in a turn of its own, after the turn that parses the
// settings (29014, the version logged) and before the one that parses the rest; the switch comes
// after that. The runtime the configuration replaces, and one that failed to load, end in turns
// after the switch's, never in the turns that load, parse or switch.
TEST_F(ConfigFetchTest, AProgramLoadsInATurnOfItsOwnAndTheRuntimesLetGoEndAfterTheSwitch) {
  // Shared with the runtimes, which may outlive the test's frame.
  auto counted = std::make_shared<CountedEditing::Seen>();
  CountedEditing::Seen& seen = *counted;
  APMPEventEditing::Factory previous =
      APMPEventEditing::setFactory([counted] { return std::make_shared<CountedEditing>(counted); });
  // An empty program (tag 9) after the version (tag 1) and the settings.
  auto withProgram = [](const std::string& value) {
    return std::string("\x08\x2a", 2) + configuration(kAppID, value) + std::string("\x4a\x00", 2);
  };
  fetch(Reply(200, withProgram("7")));
  runtime_->runUntilIdle();
  ASSERT_EQ(seen.loads, 1);
  ASSERT_EQ(seen.ended, 0);
  VUZHTTPResponse response;
  response.statusCode = 200;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a load that fails" : "a load");
    seen.fail = fails;
    const std::string value = fails ? "41" : "31";
    monitor_.clear();
    const int loadsBefore = seen.loads;
    const int endedBefore = seen.ended;
    // What each worker turn did, as the scheduler's turn observer sees it end.
    std::vector<std::string> turns;
    size_t parsed = 0;
    int loads = seen.loads;
    int ended = seen.ended;
    bool applied = false;
    APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
      // The arrival's turns and those that let go of what it held, not the fetch's other work.
      if (!id.starts_with("remoteConfigArrival:") && !id.starts_with("releaseConfiguration")) {
        return;
      }
      std::string did;
      if (monitor_.count(29014) > parsed) did += "settings ";
      if (seen.loads > loads) did += "load ";
      if (!applied && std::to_string(maxEventsPerBundle()) == value) did += "switch ";
      if (seen.ended > ended) did += "end" + std::to_string(seen.ended - ended) + " ";
      parsed = monitor_.count(29014);
      loads = seen.loads;
      ended = seen.ended;
      applied = std::to_string(maxEventsPerBundle()) == value;
      turns.push_back(did.empty() ? "-" : did.substr(0, did.size() - 1));
    });
    controller_->scheduler().workerQueue()->async([&, body = withProgram(value)] {
      controller_->networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
    });
    runtime_->runUntilIdle();
    APMScheduler::setTurnObserverForTesting(nullptr);
    const std::string all = absl::StrJoin(turns, ", ");
    auto at = [&](const std::string& did) {
      return std::find(turns.begin(), turns.end(), did) - turns.begin();
    };
    const auto settings = at("settings");
    const auto load = at("load");
    const auto switched = at("switch");
    ASSERT_LT(switched, turns.size()) << all;
    EXPECT_LT(settings, load) << all;
    // The rest of the parse takes a turn of its own after a load, none after one that failed.
    EXPECT_EQ(switched - load, fails ? 1 : 2) << all;
    // Each runtime let go ends in a turn of its own after the switch: the one replaced, and the
    // one that failed to load.
    EXPECT_EQ(std::count(turns.begin(), turns.end(), "end1"), fails ? 2 : 1) << all;
    EXPECT_EQ(seen.ended - endedBefore, fails ? 2 : 1) << all;
    EXPECT_LT(switched, at("end1")) << all;
    EXPECT_EQ(seen.loads, loadsBefore + 1);
  }
  APMPEventEditing::setFactory(std::move(previous));
}

TEST_F(ConfigFetchTest, ARefusedConfigurationKeepsTheStoredOneInMemoryAndOnDisk) {
  fetch(Reply(200, configuration(kAppID, "7", true)).header("ETag", "\"v1\""));
  auto audiences = controller_->database()->allAudienceIDs(nullptr);
  ASSERT_TRUE(audiences.has_value());
  EXPECT_EQ(*audiences, std::vector<int32_t>{5});
  // A trigger refuses the new filters: the switch, in the transaction that applies the settings,
  // fails.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON event_filters BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  fetch(Reply(200, configuration(kAppID, "9", true)).header("ETag", "\"v9\""));
  // In memory and on disk, the first configuration stays.
  EXPECT_EQ(maxEventsPerBundle(), 7);
  auto stored = controller_->database()->queryMeasurementConfigWithError(nullptr);
  ASSERT_TRUE(stored.has_value());
  auto settings = APMPBMessageGetArray<APMPBSetting>(*stored, APMPBMeasurementConfig::kSettings);
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ(APMPBMessageGetString(settings->at(0), APMPBSetting::kValue), "7");
  EXPECT_EQ(controller_->database()->allAudienceIDs(nullptr), std::vector<int32_t>{5});
}

TEST_F(ConfigFetchTest, ADefaultThatChangesAdPersonalisationRefreshesNPAAtTheNextBundle) {
  // Consent defaults (tag 15, its defaults 1: consent type 1, value 2), written by hand; type 1 is
  // ad storage, 4 ad personalisation; value 2 is denied.
  auto withDefault = [](char type) {
    return field(2, kAppID) + field(15, field(1, std::string{0x08, type, 0x10, 0x02}));
  };
  auto npa = [&]() -> std::optional<APMValue> {
    platform::Error error;
    auto attribute = controller_->database()->userAttributeWithName("_npa", &error);
    if (!attribute) return std::nullopt;
    return attribute->value();
  };
  // Nothing decides ad personalisation at first; a stored event would let the upload that follows
  // each accepted fetch do the bundling this test does itself.
  exec("DELETE FROM raw_events");
  ASSERT_FALSE(npa().has_value());

  fetch(Reply(200, withDefault(0x01)));
  EXPECT_FALSE(controller_->shouldUpdateNPAUserProperty()) << "ad storage only";

  fetch(Reply(200, withDefault(0x04)));
  EXPECT_TRUE(controller_->shouldUpdateNPAUserProperty());
  EXPECT_FALSE(npa().has_value()) << "the bundling refreshes it, not the fetch";

  ZOZOvuzadudi::logEventWithName("level_up", {});
  runtime_->runUntilIdle();
  controller_->scheduler().dispatchSyncOnWorkerQueueBlockID(
      "APMMeasurement:test", [&] { controller_->bundleRawEvents(platform::Duration::max()); });
  EXPECT_EQ(npa(), APMValue(int64_t{1}));
  EXPECT_FALSE(controller_->shouldUpdateNPAUserProperty());

  // The same default again changes nothing.
  fetch(Reply(200, withDefault(0x04)));
  EXPECT_FALSE(controller_->shouldUpdateNPAUserProperty());
}

TEST_F(ConfigFetchTest, BecomingActiveFetchesAWeekOldConfigurationUnderTheInternalBlocklist) {
  // The blocklist switch comes with a configuration.
  std::string body = field(2, kAppID) +
                     field(4, field(1, "measurement.upload.blacklist_internal") + field(2, "1"));
  fetch(Reply(200, body));
  ASSERT_TRUE(controller_->remoteConfigInstance()->blocklistInternal());
  const size_t before = configRequests().size();
  auto becomeActive = [&] {
    platform::NotificationCenter::defaultCenter()->postNotificationName(
        platform::uikit::UIApplicationDidBecomeActiveNotification);
    runtime_->runUntilIdle();
  };
  // Six days old: nothing is fetched.
  runtime_->advance(std::chrono::hours(24 * 6));
  becomeActive();
  EXPECT_FALSE(controller_->isNetworkRequestPending());
  // Seven days old: fetched.
  runtime_->advance(std::chrono::hours(24));
  {
    absl::MutexLock lock(&mu_);
    replies_.push_back(Reply(304));
  }
  becomeActive();
  EXPECT_TRUE(settled());
  EXPECT_EQ(configRequests().size(), before + 1);
  EXPECT_TRUE(monitor_.logged(23131));
}

// A reply that trickles a byte just often enough never to stand still holds the fetch, and the
// uploads waiting behind its pending flag, only until the bound on its whole transfer: twice the
// timeout and the reply's cap at the slowest honest pace (64 kbit/s). Once the request has reached
// the server, a thread moves the runtime's manual clock (the one the bound is kept on) past the
// bound; the next byte ends the transfer. (Left to arrive, the 200 bytes would end in 4 s as a
// configuration that does not decode.)
TEST_F(ConfigFetchTest, ATricklingReplyReleasesTheFetchAtTheTransferBound) {
  {
    absl::MutexLock lock(&mu_);
    replies_.push_back(Reply(200, std::string(200, 'x')).trickled(1, 20ms));
  }
  const double timeout = controller_->remoteConfigInstance()->networkTimeout();
  const auto bound = std::chrono::milliseconds(static_cast<int64_t>(
      (2 * timeout + static_cast<double>(kAPMConfigurationMaxReplyBytes) / (8 << 10)) * 1000));
  ASSERT_LT(bound, std::chrono::minutes(15));
  platform::ManualClock& clock = *runtime_->manualClock();
  const size_t arrived = server_->requestCount() + 1;
  std::thread mover([&] {
    if (server_->waitForRequests(arrived, std::chrono::seconds(30))) clock.advance(bound + 1s);
  });
  controller_->fetchRemoteConfig();
  EXPECT_TRUE(controller_->isNetworkRequestPending());
  const bool released = settled();
  mover.join();
  ASSERT_TRUE(released) << "no completion";
  EXPECT_FALSE(controller_->isNetworkRequestPending());
  EXPECT_FALSE(monitor_.logged(23135));
  std::unique_ptr<APMScopedMonitor::Record> line = monitor_.find(23128);
  ASSERT_NE(line, nullptr);
  ASSERT_FALSE(line->contexts.empty());
  EXPECT_EQ(line->contexts.back().text(),
            absl::StrCat("DEADLINE_EXCEEDED: Timeout was reached: the transfer took longer than ",
                         bound.count(), " milliseconds"));
}

TEST_F(ConfigFetchTest, AnUpdateTimeThatCannotBeRecordedSuspendsUploadsForAnHour) {
  struct Case {
    std::string label;
    Reply reply;
    int64_t code;
    int64_t maxEvents;  // the setting in force afterwards
  };
  const std::vector<Case> cases = {
      {"304", Reply(304), 23132, 0},
      {"404", Reply(404), 23132, 0},
      {"200 still applies its configuration", Reply(200, configuration(kAppID, "7")), 23134, 7},
  };
  const int64_t defaultMaxEvents = maxEventsPerBundle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the time alone is refused: storing a configuration (which also sets the time) works.
    exec(
        "CREATE TRIGGER keep_time BEFORE UPDATE OF remote_config_timestamp ON app_metadata "
        "WHEN NEW.remote_config_data IS OLD.remote_config_data "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    runtime_->advance(10s);
    controller_->setSuspendedUploadTimestamp(0);
    monitor_.clear();
    fetch(c.reply);
    EXPECT_TRUE(monitor_.logged(c.code));
    EXPECT_EQ(monitor_.find(c.code)->level, 1);
    EXPECT_GT(controller_->suspendedUploadTimestamp(), 0);
    EXPECT_EQ(maxEventsPerBundle(), c.maxEvents ? c.maxEvents : defaultMaxEvents);
    // Uploads stay off: a pass only reschedules, and the schedule is suspended.
    monitor_.clear();
    controller_->uploadData();
    runtime_->runUntilIdle();
    EXPECT_TRUE(monitor_.logged(23023));
    EXPECT_FALSE(monitor_.logged(23033));

    // The next fetch that records its time lifts the suspension.
    exec("DROP TRIGGER keep_time");
    fetch(Reply(304));
    EXPECT_EQ(controller_->suspendedUploadTimestamp(), 0);
    EXPECT_EQ(controller_->remoteConfigInstance()->lastRemoteConfigUpdateTimestamp(), now());
  }
}

}  // namespace
}  // namespace core_testing
