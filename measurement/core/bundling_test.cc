// Bundling of stored raw events into upload bundles, and event sampling, on a started controller
// over a real database file. Raw events and their metadata are written through the database; the
// queue is read back with SQLite, zlib and the independent wire reader, never with the library's
// own decoder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/audience.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "testing/bytes.h"
#include "testing/proto_reader.h"
#include "testing/raw_database.h"
#include "testing/scoped_main_bundle.h"

namespace core_testing {
namespace {

using testing_support::delimitedBytes;
using testing_support::keyBytes;
using testing_support::ProtoMessage;
using testing_support::RawDatabase;
using testing_support::varintBytes;

// Bundle tags (wire form).
constexpr uint32_t kEventsTag = 2;
constexpr uint32_t kUserAttributesTag = 3;
constexpr uint32_t kStartTag = 5;
constexpr uint32_t kEndTag = 6;
constexpr uint32_t kPreviousEndTag = 7;
constexpr uint32_t kAppIdTag = 14;
constexpr uint32_t kBundleIndexTag = 23;
constexpr uint32_t kPreviousStartTag = 26;
constexpr uint32_t kAudienceResultsTag = 29;
constexpr uint32_t kSessionStitchingTokenTag = 63;
constexpr uint32_t kDeliveryIndexTag = 77;

// An hour boundary on the manual clock's day.
constexpr double kHour = 1'699'999'200;

std::string paramName(const ProtoMessage& param) { return param.string(1).value_or(""); }

std::optional<ProtoMessage> findParam(const ProtoMessage& event, const std::string& name) {
  const std::vector<ProtoMessage> params = event.messages(1).value();
  for (const ProtoMessage& param : params) {
    if (paramName(param) == name) return param;
  }
  return std::nullopt;
}

std::optional<ProtoMessage> findAttribute(const ProtoMessage& bundle, const std::string& name) {
  const std::vector<ProtoMessage> attributes = bundle.messages(kUserAttributesTag).value();
  for (const ProtoMessage& attribute : attributes) {
    if (attribute.string(2).value_or("") == name) return attribute;
  }
  return std::nullopt;
}

class BundlingTest : public CoreTest {
 protected:
  void SetUp() override {
    configure();
    controller_ = APMMeasurement::sharedInstance();
    ASSERT_NE(controller_, nullptr);
    database_ = controller_->database();
    ASSERT_NE(database_, nullptr);
    emptyTables();
    applyConfig({});
  }
  // Start from empty tables: start-up may have stored events of its own.
  void emptyTables() {
    for (const char* table : {"raw_events", "raw_events_metadata", "queue", "events"}) {
      platform::Error error;
      ASSERT_TRUE(database_->store()->deleteAllRecordsFromTableWithName(table, &error));
    }
  }
  void TearDown() override { APMMeasurement::setSamplingRollForTesting(nullptr); }

  void onWorker(std::function<void()> work) {
    controller_->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test",
                                                              std::move(work));
  }
  bool bundleOnce() {
    bool made = false;
    onWorker([&] { made = controller_->bundleRawEvents(platform::Duration::max()); });
    return made;
  }
  int bundleAll() {
    int calls = 0;
    while (bundleOnce() && calls < 100) ++calls;
    return calls;
  }

  // A server configuration with these settings and per-event settings.
  void applyConfig(const std::map<std::string, std::string>& settings,
                   const std::vector<APMPBEventConfig>& events = {}) {
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "1:1024:ios:cafe");
    APMPBMessageSetInt64(config, APMPBMeasurementConfig::kVersion, 7);
    std::vector<APMPBSetting> list;
    for (const auto& [name, value] : settings) {
      APMPBSetting setting;
      APMPBMessageSetString(setting, APMPBSetting::kName, name);
      APMPBMessageSetString(setting, APMPBSetting::kValue, value);
      list.push_back(setting);
    }
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, list);
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kEventConfig, events);
    onWorker(
        [&] { ASSERT_TRUE(controller_->remoteConfigInstance()->updateMeasurementConfig(config)); });
  }
  static APMPBEventConfig eventConfig(const std::string& name, std::optional<int32_t> samplingRate,
                                      bool blocklisted = false) {
    APMPBEventConfig config;
    APMPBMessageSetString(config, APMPBEventConfig::kName, name);
    if (samplingRate) APMPBMessageSetInt32(config, APMPBEventConfig::kSamplingRate, *samplingRate);
    if (blocklisted) APMPBMessageSetBool(config, APMPBEventConfig::kBlocklisted, true);
    return config;
  }

  // Stored metadata (the device part of future bundles); its fingerprint.
  int64_t storeMetadata(const std::string& language,
                        std::optional<std::string> stitchingToken = std::nullopt) {
    APMPBMeasurementBundle metadata;
    APMPBMessageSetString(metadata, APMPBMeasurementBundle::kPlatform, "ios");
    APMPBMessageSetString(metadata, APMPBMeasurementBundle::kUserDefaultLanguage, language);
    if (stitchingToken) {
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kSessionStitchingToken,
                            *stitchingToken);
    }
    platform::Error error;
    EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata, &error));
    return APMDatabase::metadataFingerprint(metadata.protoBuffer().value());
  }
  void storeEvent(int64_t fingerprint, const std::string& name, double timestamp,
                  const APMParameters& parameters = {}, double previousTimestamp = 0) {
    auto event =
        APMEvent::initWithOrigin("app", false, name, timestamp, previousTimestamp, parameters);
    ASSERT_NE(event, nullptr) << name;
    platform::Error error;
    ASSERT_TRUE(database_->insertRawEvent(*event, fingerprint, event->isRealtime(), &error));
  }
  void storeUndecodableEvent(int64_t fingerprint, double timestamp) {
    platform::Error error;
    const std::string garbage = "\x0a\xff\xff\xff";
    ASSERT_TRUE(database_->insertDataType(
        {{"name", platform::Value("broken")},
         {"timestamp", platform::Value(timestamp)},
         {"metadata_fingerprint", platform::Value(fingerprint)},
         {"data", platform::Value(platform::Value::Data(garbage.begin(), garbage.end()))},
         {"is_realtime", platform::Value(0)}},
        APMDatabase::kRawEventsTable, &error));
  }

  // Plain SQLite on the database file, a connection of its own for each look.
  std::vector<std::string> column(const std::string& sql) {
    return RawDatabase(database_->databasePath(), RawDatabase::Access::kReadWrite).blobs(sql);
  }
  void exec(const std::string& sql) {
    RawDatabase raw(database_->databasePath(), RawDatabase::Access::kReadWrite);
    ASSERT_EQ(raw.exec(sql), SQLITE_OK) << sqlite3_errmsg(raw.handle());
  }
  int64_t count(const std::string& table) {
    return std::stoll(column("SELECT count(*) FROM " + table).at(0));
  }
  // Every queued bundle, decompressed with zlib and read with the independent reader.
  std::vector<ProtoMessage> queuedBundles() {
    RawDatabase raw(database_->databasePath(), RawDatabase::Access::kReadOnly);
    return testing_support::gzippedMessages(raw, "SELECT data FROM queue ORDER BY rowid");
  }
  // The event messages of the one queued bundle, as they stand in it.
  std::vector<std::string> onlyBundleEventBytes() {
    std::vector<std::string> bytes;
    const std::vector<ProtoMessage> bundles = queuedBundles();
    EXPECT_EQ(bundles.size(), 1u);
    if (bundles.size() != 1) return bytes;
    for (const testing_support::ProtoField* field : bundles[0].all(kEventsTag)) {
      bytes.push_back(field->bytes);
    }
    return bytes;
  }
  static std::vector<std::string> eventNames(const ProtoMessage& bundle) {
    std::vector<std::string> names;
    const std::vector<ProtoMessage> events = bundle.messages(kEventsTag).value();
    for (const ProtoMessage& event : events) {
      names.push_back(event.string(2).value_or(""));
    }
    return names;
  }
  std::vector<std::vector<std::string>> bundledNames() {
    std::vector<std::vector<std::string>> all;
    for (const ProtoMessage& bundle : queuedBundles()) all.push_back(eventNames(bundle));
    return all;
  }
  std::shared_ptr<APMEventAggregates> aggregates(const std::string& name) {
    platform::Error error;
    return database_->eventAggregatesWithName(name, &error);
  }

  // The app's bundle identifier goes into bundles as their app ID.
  testing_support::ScopedMainBundle mainBundle_{
      platform::BundleInfo("/", {{"CFBundleIdentifier", platform::Value("com.example.vault")}})};
  std::shared_ptr<APMMeasurement> controller_;
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(BundlingTest, GroupsConsecutiveRowsOfOneMetadataAndOneHourWithinTheLimits) {
  struct Row {
    char metadata;
    double timestamp;
    std::string name;
    size_t padding = 0;  // bytes of an extra string parameter
  };
  struct Case {
    std::string label;
    std::map<std::string, std::string> settings;
    std::vector<Row> rows;
    std::vector<std::vector<std::string>> bundles;
  };
  const std::vector<Case> cases = {
      {"one hour, one metadata",
       {},
       {{'A', kHour + 1, "a"}, {'A', kHour + 2, "b"}, {'A', kHour + 3, "c"}},
       {{"a", "b", "c"}}},
      {"an hour boundary splits",
       {},
       {{'A', kHour + 3599, "a"}, {'A', kHour + 3600, "b"}},
       {{"a"}, {"b"}}},
      {"another metadata in between ends the group",
       {},
       {{'A', kHour + 1, "a"}, {'B', kHour + 2, "b"}, {'A', kHour + 3, "c"}},
       {{"a"}, {"b"}, {"c"}}},
      {"the count limit",
       {{"measurement.upload.max_events_per_bundle", "2"}},
       {{'A', kHour + 1, "a"}, {'A', kHour + 2, "b"}, {'A', kHour + 3, "c"}},
       {{"a", "b"}, {"c"}}},
      {"a first event over the size limit goes alone",
       {{"measurement.upload.max_batch_size", "200"}},
       {{'A', kHour + 1, "big", 300}, {'A', kHour + 2, "b"}, {'A', kHour + 3, "c"}},
       {{"big"}, {"b", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    emptyTables();
    applyConfig(c.settings);
    std::map<char, int64_t> fingerprints;
    for (const Row& row : c.rows) {
      if (!fingerprints.count(row.metadata)) {
        fingerprints[row.metadata] = storeMetadata(row.metadata == 'A' ? "en-US" : "de-DE");
      }
      APMParameters parameters;
      if (row.padding) parameters.insert_or_assign("text", APMValue(std::string(row.padding, 'x')));
      storeEvent(fingerprints[row.metadata], row.name, row.timestamp, parameters);
    }
    EXPECT_EQ(bundleAll(), static_cast<int>(c.bundles.size()));
    EXPECT_EQ(bundledNames(), c.bundles);
    EXPECT_EQ(count("raw_events"), 0);
    EXPECT_EQ(count("raw_events_metadata"), 0);
  }
}

// The size limit is reached when the events' stored size (data, name and their framing) comes to
// it exactly: a limit of that sum splits the two events, one byte more keeps them together.
TEST_F(BundlingTest, EventsWhoseSizeComesExactlyToTheLimitAreSplit) {
  for (const int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    emptyTables();
    applyConfig({});
    const int64_t fingerprint = storeMetadata("en-US");
    storeEvent(fingerprint, "a", kHour + 1, {{"text", APMValue(std::string(300, 'x'))}});
    storeEvent(fingerprint, "b", kHour + 2, {{"text", APMValue(std::string(300, 'y'))}});
    int64_t total = 0;
    for (const std::string& length : column("SELECT length(data) FROM raw_events")) {
      total += std::stoll(length) + 3;  // the name's tag, its length and its one letter
    }
    applyConfig({{"measurement.upload.max_batch_size", std::to_string(total + extra)}});
    bundleAll();
    EXPECT_EQ(bundledNames(), extra == 0 ? (std::vector<std::vector<std::string>>{{"a"}, {"b"}})
                                         : (std::vector<std::vector<std::string>>{{"a", "b"}}));
  }
}

TEST_F(BundlingTest, FillsTimesIndexesEngagementAndCounters) {
  // The cached campaign (written by hand: zclid, tag 1) goes into every bundle.
  const std::string campaign =
      "\x0a\x03"
      "abc";
  APMPersistedConfig::sharedInstance()->setAdCampaignInfoBuffer(
      platform::Value(platform::Value::Data(campaign.begin(), campaign.end())));
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "_f", kHour + 1, {{"_elt", APMValue(500)}});
  storeEvent(a, "_e", kHour + 2, {{"_et", APMValue(1500)}});
  storeEvent(a, "level_up", kHour + 3);
  EXPECT_TRUE(bundleOnce());
  // Metadata lives while raw events use it; the pipeline stores it again with each event.
  ASSERT_EQ(storeMetadata("en-US"), a);
  storeEvent(a, "_s", kHour + 3601);
  storeEvent(a, "_e", kHour + 3602, {{"_et", APMValue(200)}});
  storeEvent(a, "level_up", kHour + 3603);
  EXPECT_TRUE(bundleOnce());
  EXPECT_FALSE(bundleOnce());

  std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 2u);
  const ProtoMessage& first = bundles[0];
  const ProtoMessage& second = bundles[1];
  EXPECT_EQ(eventNames(first), (std::vector<std::string>{"_f", "_e", "level_up"}));
  EXPECT_EQ(first.int64(kStartTag).value(), (kHour + 1) * 1000);
  EXPECT_EQ(first.int64(kEndTag).value(), (kHour + 3) * 1000);
  EXPECT_FALSE(first.has(kPreviousStartTag));
  EXPECT_FALSE(first.has(kPreviousEndTag));
  EXPECT_EQ(first.int32(kBundleIndexTag).value(), 3);
  EXPECT_EQ(first.int32(kDeliveryIndexTag).value(), 1);
  EXPECT_EQ(first.string(kAppIdTag).value_or(""), "com.example.vault");
  EXPECT_EQ(first.int64(35).value(), 7);  // the configuration's version
  EXPECT_EQ(first.message(79).value().string(1).value(), "abc");
  // The first open's engagement before launch travels in its own field.
  const ProtoMessage firstOpen = first.messages(kEventsTag).value()[0];
  EXPECT_EQ(firstOpen.int64(6).value(), 500);
  EXPECT_FALSE(findParam(firstOpen, "_elt").has_value());
  ASSERT_TRUE(findAttribute(first, "_lte").has_value());
  EXPECT_EQ(findAttribute(first, "_lte")->int64(4).value(), 1500);

  EXPECT_EQ(eventNames(second), (std::vector<std::string>{"_s", "_e", "level_up"}));
  EXPECT_EQ(second.int64(kPreviousStartTag).value(), (kHour + 1) * 1000);
  EXPECT_EQ(second.int64(kPreviousEndTag).value(), (kHour + 3) * 1000);
  EXPECT_EQ(second.int32(kBundleIndexTag).value(), 6);
  EXPECT_EQ(second.int32(kDeliveryIndexTag).value(), 2);
  EXPECT_EQ(findAttribute(second, "_lte")->int64(4).value(), 1700);
  EXPECT_EQ(findAttribute(second, "_se")->int64(4).value(), 200);
  // The second "level_up" carries the first one's time as its previous time.
  EXPECT_EQ(second.messages(kEventsTag).value()[2].int64(4).value(), (kHour + 3) * 1000);

  auto levelUp = aggregates("level_up");
  ASSERT_NE(levelUp, nullptr);
  EXPECT_EQ(levelUp->lifetimeCount(), 2);
  EXPECT_EQ(levelUp->currentBundleCount(), 2);
  EXPECT_EQ(levelUp->currentSessionCount(), 1);  // the session start cleared it
  EXPECT_EQ(levelUp->lastFireTimestamp(), kHour + 3603);
  platform::Error error;
  EXPECT_EQ(database_->userAttributeWithName("_lte", &error)->value().int64Value(), 1700);
}

TEST_F(BundlingTest, RejectsBlocklistedEventsAndTakesFlagsOffOverTheDaysLimits) {
  applyConfig({}, {eventConfig("spam", std::nullopt, /*blocklisted=*/true)});
  platform::Error error;
  ASSERT_TRUE(database_->updateDailyCounts(
      APMDailyCounts(database_->currentDay(), 10000, 10001, 10001, 0, 10, 0), &error));
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "spam", kHour + 1);
  storeEvent(a, "purchase", kHour + 2,
             {{"_c", APMValue(1)}, {"value", APMValue(1.5)}, {"currency", APMValue("EUR")}});
  storeEvent(a, "level_up", kHour + 3, {{"_r", APMValue(1)}});
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(monitor_.logged(23099));
  EXPECT_TRUE(monitor_.logged(23102));
  EXPECT_TRUE(monitor_.logged(23104));
  std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(eventNames(bundles[0]), (std::vector<std::string>{"purchase", "level_up"}));
  EXPECT_FALSE(findParam(bundles[0].messages(kEventsTag).value()[0], "_c").has_value());
  EXPECT_FALSE(findParam(bundles[0].messages(kEventsTag).value()[1], "_r").has_value());

  // A group of nothing but rejected events goes, and bundling stops for this pass.
  storeMetadata("en-US");
  storeEvent(a, "spam", kHour + 4);
  storeEvent(storeMetadata("de-DE"), "level_up", kHour + 5);
  EXPECT_FALSE(bundleOnce());
  EXPECT_TRUE(monitor_.logged(23100));
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("queue"), 1);
}

TEST_F(BundlingTest, AdUserDataChangesHaveADailyRealTimeLimitOfTheirOwn) {
  // The day's real-time events are used up; "_dcu" events are counted apart, one a day by default.
  platform::Error error;
  ASSERT_TRUE(database_->updateDailyCounts(
      APMDailyCounts(database_->currentDay(), 0, 10, 10, 0, 10, 0), &error));
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "_dcu", kHour + 1, {{"_r", APMValue(1)}});
  storeEvent(a, "_dcu", kHour + 2, {{"_r", APMValue(1)}});
  storeEvent(a, "level_up", kHour + 3, {{"_r", APMValue(1)}});
  EXPECT_TRUE(bundleOnce());
  std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  const std::vector<ProtoMessage> events = bundles[0].messages(kEventsTag).value();
  ASSERT_EQ(eventNames(bundles[0]), (std::vector<std::string>{"_dcu", "_dcu", "level_up"}));
  EXPECT_TRUE(findParam(events[0], "_r").has_value()) << "under its own limit";
  EXPECT_FALSE(findParam(events[1], "_r").has_value()) << "over its own limit";
  EXPECT_FALSE(findParam(events[2], "_r").has_value()) << "over the day's limit";
  std::optional<APMDailyCounts> counts = database_->dailyCounts(&error);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->dcuRealtimeCount(), 1);
  EXPECT_EQ(counts->realtimeCount(), 10);
}

// A conversion moves the day's conversion count only: the event was counted among all events when
// it was logged.
TEST_F(BundlingTest, AConversionCountsAsAConversionButNotAgainAsAnEvent) {
  APMPBEventConfig conversion = eventConfig("signed_up", std::nullopt);
  APMPBMessageSetBool(conversion, APMPBEventConfig::kCustomConversion, true);
  applyConfig({}, {conversion});
  platform::Error error;
  ASSERT_TRUE(database_->updateDailyCounts(
      APMDailyCounts(database_->currentDay(), 0, 5, 5, 0, 0, 0), &error));
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "signed_up", kHour + 1);
  EXPECT_TRUE(bundleOnce());
  std::optional<APMDailyCounts> counts = database_->dailyCounts(&error);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(counts->allEventsCount(), 5);
}

TEST_F(BundlingTest, PurchasesGetTheirCustomerTypeFromTheCountersBeforeThem) {
  applyConfig({{"measurement.customer_type_enabled", "1"}});
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "purchase", kHour + 1, {{"value", APMValue(1.5)}, {"currency", APMValue("EUR")}});
  storeEvent(a, "purchase", kHour + 2, {{"value", APMValue(2.5)}, {"currency", APMValue("EUR")}});
  EXPECT_TRUE(bundleOnce());
  std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  const std::vector<ProtoMessage> events = bundles[0].messages(kEventsTag).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(findParam(events[0], "_ct")->string(2).value(), "new");
  EXPECT_EQ(findParam(events[1], "_ct")->string(2).value(), "returning");
}

TEST_F(BundlingTest, AudienceResultsAndStitchingTokenFollowAnalyticsConsent) {
  using namespace audience_test;
  applyConfig({{"measurement.session_stitching_token_enabled", "1"}});
  onWorker([&] {
    ASSERT_TRUE(
        controller_->audience()->updateAudiences({audience(1, {eventFilter(0, "level_up")})}));
  });
  const int64_t a = storeMetadata("en-US", "token");
  storeEvent(a, "level_up", kHour + 1);
  EXPECT_TRUE(bundleOnce());

  APMConsentSettingsUtil::setConsentSettings(
      APMConsentSettingsUtil::Settings{{"analytics_storage", platform::Value("denied")}});
  runtime_->runUntilIdle();
  storeMetadata("en-US", "token");
  storeEvent(a, "level_up", kHour + 3601);
  EXPECT_TRUE(bundleOnce());

  std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 2u);
  ASSERT_EQ(bundles[0].count(kAudienceResultsTag), 1u);
  EXPECT_EQ(bundles[0].messages(kAudienceResultsTag).value()[0].int32(1).value(), 1);
  EXPECT_EQ(bundles[0].string(kSessionStitchingTokenTag).value(), "token");
  EXPECT_FALSE(bundles[1].has(kAudienceResultsTag));
  EXPECT_FALSE(bundles[1].has(kSessionStitchingTokenTag));
}

// A bundle whose evaluation has spent the pass's processor time takes no more events: the rest
// stay raw and later passes bundle them. Cut after every event, after a few or not at all, one
// group sends the same events, each once and with the same bytes, and leaves the same counters,
// day's counts, engagement, audience results and lines logged. The session start comes after the
// first cut: the pass that began its session does not make a later one begin it again. A row that
// no longer decodes goes (and is logged) with the bundle that takes the rows around it.
TEST_F(BundlingTest, ABundleCutShortLeavesTheRestForLaterPassesCountedOnce) {
  using namespace audience_test;
  using std::chrono::milliseconds;
  APMPBEventConfig conversion = eventConfig("signed_up", std::nullopt);
  APMPBMessageSetBool(conversion, APMPBEventConfig::kCustomConversion, true);
  applyConfig({{"measurement.customer_type_enabled", "1"},
               {"measurement.upload.max_conversions_per_day", "1"},
               {"measurement.upload.max_realtime_events_per_day", "2"}},
              {conversion, eventConfig("spam", std::nullopt, /*blocklisted=*/true)});
  struct Outcome {
    size_t bundles = 0;
    size_t firstBundleEvents = 0;
    std::vector<std::string> eventBytes;
    std::vector<std::string> state;
  };
  struct Run {
    std::string label;
    bool cut;
    platform::Duration budget;
    platform::Duration perRead;
  };
  const std::vector<Run> runs = {{"uncut", false, {}, {}},
                                 {"one event a pass", true, milliseconds(0), milliseconds(0)},
                                 {"a few events a pass", true, milliseconds(3), milliseconds(1)}};
  std::vector<Outcome> outcomes;
  int32_t base = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    emptyTables();
    exec("DELETE FROM user_attributes; DELETE FROM audience_filter_values");
    base += 10;
    onWorker([&] {
      ASSERT_TRUE(controller_->audience()->updateAudiences(
          {audience(base + 1, {eventFilter(0, "level_up", {}, numberFilter(2, "2"))}),
           audience(base + 2, {eventFilter(0, "level_up", {}, numberFilter(2, "1"),
                                           Flags{.sessionScoped = true})}),
           audience(base + 3, {eventFilter(0, "purchase", {}, numberFilter(2, "0"))})}));
    });
    platform::Error error;
    ASSERT_TRUE(database_->updateDailyCounts(
        APMDailyCounts(database_->currentDay(), 0, 10, 10, 0, 0, 0), &error));
    const int64_t a = storeMetadata("en-US");
    storeEvent(a, "level_up", kHour + 1, {{"_et", APMValue(100)}});
    storeEvent(a, "spam", kHour + 2);
    storeEvent(a, "signed_up", kHour + 3, {{"_r", APMValue(1)}});
    storeEvent(a, "level_up", kHour + 4, {{"_et", APMValue(200)}, {"_r", APMValue(1)}});
    storeEvent(a, "purchase", kHour + 5, {{"value", APMValue(1.5)}, {"currency", APMValue("EUR")}});
    storeEvent(a, "_s", kHour + 6);
    storeUndecodableEvent(a, kHour + 6.5);
    storeEvent(a, "signed_up", kHour + 7, {{"_r", APMValue(1)}});
    storeEvent(a, "level_up", kHour + 8, {{"_et", APMValue(50)}});
    storeEvent(a, "spam", kHour + 9);
    storeEvent(a, "purchase", kHour + 10,
               {{"value", APMValue(2.5)}, {"currency", APMValue("EUR")}});
    storeEvent(a, "level_up", kHour + 11, {{"_r", APMValue(1)}});
    monitor_.clear();

    runtime_->manualClock()->setThreadCpuPerRead(run.perRead);
    int passes = 0;
    bool made = true;
    while (made && passes < 100) {
      onWorker([&] {
        const platform::Duration now = platform::dispatch::runtimeClock()->threadCpuTime();
        made = controller_->bundleRawEvents(run.cut ? now + run.budget : platform::Duration::max());
      });
      if (made) ++passes;
    }
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration::zero());
    EXPECT_EQ(count("raw_events"), 0);
    EXPECT_EQ(count("raw_events_metadata"), 0);

    Outcome outcome;
    const std::vector<ProtoMessage> bundles = queuedBundles();
    outcome.bundles = bundles.size();
    ASSERT_FALSE(bundles.empty());
    outcome.firstBundleEvents = bundles[0].count(kEventsTag);
    int64_t previousEnd = 0;
    for (const ProtoMessage& bundle : bundles) {
      for (const testing_support::ProtoField* field : bundle.all(kEventsTag)) {
        outcome.eventBytes.push_back(field->bytes);
      }
      // The bundle's times span the rows it took (a rejected one among them), and no other's.
      const std::vector<ProtoMessage> events = bundle.messages(kEventsTag).value();
      const int64_t start = bundle.int64(kStartTag).value();
      const int64_t end = bundle.int64(kEndTag).value();
      EXPECT_LE(start, events.front().int64(3).value());
      EXPECT_GE(end, events.back().int64(3).value());
      EXPECT_LE(end - start,
                events.back().int64(3).value() - events.front().int64(3).value() + 1000);
      EXPECT_GT(start, previousEnd);
      previousEnd = end;
    }
    EXPECT_EQ(bundles.front().int64(kStartTag).value(), (kHour + 1) * 1000);
    EXPECT_EQ(bundles.back().int64(kEndTag).value(), (kHour + 11) * 1000);
    for (const std::string name : {"level_up", "signed_up", "purchase", "_s"}) {
      std::shared_ptr<APMEventAggregates> counters = aggregates(name);
      ASSERT_NE(counters, nullptr) << name;
      outcome.state.push_back(
          absl::StrCat(name, " ", counters->lifetimeCount(), " ", counters->currentBundleCount(),
                       " ", counters->currentSessionCount(), " ",
                       static_cast<int64_t>(counters->lastFireTimestamp() * 1000)));
    }
    std::optional<APMDailyCounts> counts = database_->dailyCounts(&error);
    ASSERT_TRUE(counts.has_value());
    outcome.state.push_back(absl::StrCat("day ", counts->conversionsCount(), " ",
                                         counts->allEventsCount(), " ", counts->realtimeCount()));
    for (const std::string name : {"_lte", "_se"}) {
      std::optional<APMUserAttribute> attribute = database_->userAttributeWithName(name, &error);
      outcome.state.push_back(
          absl::StrCat(name, " ", attribute ? attribute->value().int64Value() : -1));
    }
    for (const std::string& row :
         column(absl::StrCat("SELECT (audience_id - ", base,
                             ") || ':' || hex(current_results) FROM audience_filter_values "
                             "ORDER BY audience_id"))) {
      outcome.state.push_back(row);
    }
    for (int64_t code : {23099, 23102, 23103, 23104, 23109}) {
      outcome.state.push_back(absl::StrCat(code, " x", monitor_.count(code)));
    }
    outcomes.push_back(std::move(outcome));
  }
  ASSERT_EQ(outcomes.size(), 3u);
  const Outcome& uncut = outcomes[0];
  EXPECT_EQ(uncut.bundles, 1u);
  EXPECT_EQ(uncut.eventBytes.size(), 9u);
  // The runs reached what they compare: results stored, limits met, a rejection logged.
  EXPECT_GE(uncut.state.size(), 15u);
  EXPECT_EQ(outcomes[1].bundles, 9u) << "one event a pass";
  EXPECT_EQ(outcomes[1].firstBundleEvents, 1u);
  EXPECT_GT(outcomes[2].bundles, 1u);
  EXPECT_LT(outcomes[2].bundles, 9u);
  for (size_t i = 1; i < outcomes.size(); ++i) {
    SCOPED_TRACE(runs[i].label);
    EXPECT_EQ(outcomes[i].eventBytes, uncut.eventBytes);
    EXPECT_EQ(outcomes[i].state, uncut.state);
  }
}

// A session start left raw by a cut bundle is not begun again by the pass that bundles it; once
// no raw event is stored the note goes, so rows that later take the same row IDs (and times) begin
// their session.
TEST_F(BundlingTest, ASessionStartLeftRawIsForgottenOnceNoRawEventIsStored) {
  auto bundleOneEventAPass = [&] {
    bool made = false;
    onWorker([&] {
      made = controller_->bundleRawEvents(platform::dispatch::runtimeClock()->threadCpuTime());
    });
    return made;
  };
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "level_up", kHour + 1);
  storeEvent(a, "_s", kHour + 2);
  ASSERT_TRUE(bundleOneEventAPass());
  EXPECT_EQ(count("raw_events"), 1);
  exec("DELETE FROM raw_events");
  EXPECT_FALSE(bundleOneEventAPass());
  storeMetadata("en-US");
  storeEvent(a, "level_up", kHour + 1);
  storeEvent(a, "_s", kHour + 2);
  EXPECT_EQ(column("SELECT max(rowid) FROM raw_events").at(0), "2") << "the row IDs are reused";
  EXPECT_EQ(bundleAll(), 1);
  // The second group's session start began the session again before its "level_up" was counted.
  EXPECT_EQ(aggregates("level_up")->lifetimeCount(), 2);
  EXPECT_EQ(aggregates("level_up")->currentSessionCount(), 1);
}

// The clock of a pass's time budget: a manual clock that counts its processor-clock readings and,
// when told to, arms alarms (raised at once, or never) as the real clock's watcher does.
class AlarmingClock : public platform::ManualClock {
 public:
  AlarmingClock(platform::WallTime start, bool alarms, bool raised)
      : platform::ManualClock(start), alarms_(alarms), raised_(raised) {}
  platform::Duration threadCpuTime() const override {
    ++reads;
    return platform::ManualClock::threadCpuTime();
  }
  std::shared_ptr<const std::atomic<bool>> armThreadCpuAlarm(platform::Duration) const override {
    if (!alarms_) return nullptr;
    ++armed;
    return std::make_shared<std::atomic<bool>>(raised_);
  }
  mutable int reads = 0;
  mutable int armed = 0;

 private:
  const bool alarms_;
  const bool raised_;
};

// The fixture's runtime with another clock.
class ClockedRuntime : public platform::dispatch::Runtime {
 public:
  ClockedRuntime(std::shared_ptr<platform::dispatch::Runtime> runtime,
                 std::shared_ptr<platform::Clock> clock)
      : runtime_(std::move(runtime)), clock_(std::move(clock)) {}
  platform::dispatch::QueuePtr mainQueue() override { return runtime_->mainQueue(); }
  platform::dispatch::QueuePtr globalQueue(platform::dispatch::QoS qos) override {
    return runtime_->globalQueue(qos);
  }
  platform::dispatch::QueuePtr makeSerialQueue(std::string label,
                                               platform::dispatch::QoS qos) override {
    return runtime_->makeSerialQueue(std::move(label), qos);
  }
  platform::dispatch::QueuePtr makeConcurrentQueue(std::string label,
                                                   platform::dispatch::QoS qos) override {
    return runtime_->makeConcurrentQueue(std::move(label), qos);
  }
  std::shared_ptr<platform::Clock> clock() override { return clock_; }

 private:
  const std::shared_ptr<platform::dispatch::Runtime> runtime_;
  const std::shared_ptr<platform::Clock> clock_;
};

// A pass reads the worker's processor clock at its first check of the time left; where the clock
// can raise an alarm when the time is spent, the later checks read that alarm and not the clock
// (a system call each), and the pass stops at the first check that finds it raised. A clock
// without alarms is read at every check, as before.
TEST_F(BundlingTest, APassReadsTheProcessorClockOnceWhereAnAlarmMarksItsBudget) {
  struct Case {
    const char* shape;
    bool alarms, raised, spentBefore;
    size_t events;
    int reads, armed;  // readings of the processor clock (at least, without alarms)
  };
  const Case cases[] = {
      {"no alarm: every check reads", false, false, false, 5, 4, 0},
      {"an alarm never raised", true, false, false, 5, 1, 1},
      {"an alarm raised at once", true, true, false, 2, 1, 1},
      {"the time spent before the first check", true, false, true, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    emptyTables();
    const int64_t a = storeMetadata("en-US");
    for (int i = 1; i <= 5; ++i) storeEvent(a, "level_up", kHour + i);
    auto clock =
        std::make_shared<AlarmingClock>(runtime_->manualClock()->now(), c.alarms, c.raised);
    clock->advanceThreadCpu(std::chrono::seconds(10));
    const platform::Duration until =
        c.spentBefore ? std::chrono::seconds(10) : std::chrono::seconds(3600);
    bool made = false;
    onWorker([&] {
      platform::dispatch::ScopedRuntime scope(std::make_shared<ClockedRuntime>(runtime_, clock));
      clock->reads = 0;
      made = controller_->bundleRawEvents(until);
    });
    ASSERT_TRUE(made);
    const std::vector<ProtoMessage> bundles = queuedBundles();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(bundles[0].count(kEventsTag)), c.events);
    // Without alarms the pass may read the clock for other work too.
    if (c.alarms) {
      EXPECT_EQ(clock->reads, c.reads);
    } else {
      EXPECT_GE(clock->reads, c.reads);
    }
    EXPECT_EQ(clock->armed, c.armed);
    EXPECT_EQ(count("raw_events"), static_cast<int64_t>(5 - c.events));
  }
}

TEST_F(BundlingTest, AFailedInsertLeavesEverythingForTheNextPass) {
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "level_up", kHour + 1, {{"_et", APMValue(100)}});
  exec("CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_FALSE(bundleOnce());
  EXPECT_TRUE(monitor_.logged(23115));
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("raw_events_metadata"), 1);
  EXPECT_EQ(aggregates("level_up"), nullptr);
  platform::Error error;
  EXPECT_FALSE(database_->userAttributeWithName("_lte", &error).has_value());
  EXPECT_EQ(database_->queryAppMetadata(&error)->lastBundleIndex(), 0);

  exec("DROP TRIGGER refuse");
  EXPECT_TRUE(bundleOnce());
  ASSERT_EQ(queuedBundles().size(), 1u);
  EXPECT_EQ(queuedBundles()[0].int32(kBundleIndexTag).value(), 1);
}

// The pass changes three things outside SQLite: the consent signals it last bundled (which decide
// the counter snapshot), the "_npa" refresh flag and the monitor's health sample. A refused insert
// rolls the database back, and these must stay as they were, so the next pass does it all.
TEST_F(BundlingTest, ARefusedInsertChangesNothingOutsideTheDatabase) {
  constexpr uint32_t kMonitoringDataTag = 24;
  applyConfig({{"measurement.monitoring.sample_period_millis", "0"}});
  auto config = controller_->persistedConfig();
  config->setPreviousBundledConsentSignals("G111");
  const double lastSampled = platform::dispatch::runtimeClock()->nowSeconds() - 3600;
  config->setLastMonitorDataSampledTimestamp(lastSampled);
  controller_->setShouldUpdateNPAUserProperty(true);
  APMMonitor::shared()->clearMonitoringData();
  APMLog(1, 23998, "A sampled failure");
  ASSERT_TRUE(APMMonitor::shared()->sampledData().has_value());
  runtime_->manualClock()->advance(std::chrono::milliseconds(1));

  // Analytics storage denied in the bundle's signals: the counters are snapshotted.
  APMPBMeasurementBundle metadata;
  APMPBMessageSetString(metadata, APMPBMeasurementBundle::kPlatform, "ios");
  APMPBMessageSetString(metadata, APMPBMeasurementBundle::kConsentSignals, "G100");
  platform::Error error;
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata, &error));
  const int64_t fingerprint = APMDatabase::metadataFingerprint(metadata.protoBuffer().value());
  storeEvent(fingerprint, "level_up", kHour + 1);

  // Stale data is due for deletion: a bundle queued long ago. The refused pass deletes it and
  // rolls the deletion back, so the deletion must stay due.
  APMPBMeasurementBundle stale;
  APMPBMessageSetString(stale, APMPBMeasurementBundle::kAppId, "1:1024:ios:cafe");
  APMPBMessageSetInt64(stale, APMPBMeasurementBundle::kEndTimestampMillis,
                       static_cast<int64_t>(kHour - 90 * 86400.0) * 1000);
  ASSERT_TRUE(database_->insertBundle(stale, false, &error));
  config->setLastDeleteStaleBundlesTimestamp(0);

  exec("CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_FALSE(bundleOnce());
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), 0);
  EXPECT_EQ(count("queue"), 1);
  EXPECT_EQ(config->previousBundledConsentSignals(), std::optional<std::string>("G111"));
  EXPECT_TRUE(controller_->shouldUpdateNPAUserProperty());
  EXPECT_TRUE(APMMonitor::shared()->sampledData().has_value()) << "the sample was lost";
  EXPECT_EQ(config->lastMonitorDataSampledTimestamp(), lastSampled);
  EXPECT_TRUE(column("SELECT name FROM sqlite_master WHERE name = 'events_snapshot'").empty());

  exec("DROP TRIGGER refuse");
  EXPECT_TRUE(bundleOnce());
  EXPECT_EQ(config->previousBundledConsentSignals(), std::optional<std::string>("G100"));
  EXPECT_FALSE(controller_->shouldUpdateNPAUserProperty());
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name = 'events_snapshot'").size(), 1u);
  EXPECT_NE(config->lastMonitorDataSampledTimestamp(), lastSampled);
  EXPECT_NE(config->lastDeleteStaleBundlesTimestamp(), 0);
  // The stale bundle went with the pass that committed: only the new one is queued.
  const std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  // The sample the refused pass read is still there to send (the failures logged since compete
  // for it, so its key may be theirs): a population of at least one, not the "0:" of no sample.
  const std::string sample = bundles[0].string(kMonitoringDataTag).value_or("");
  EXPECT_FALSE(sample.empty());
  EXPECT_FALSE(absl::StartsWith(sample, "0:")) << sample;
}

// The bundle carries a copy of the monitor's sample, taken out of the monitor after the commit:
// a line logged between the copy and the commit (here while the bundle is stored) is what the
// monitor's sample holds afterwards, for the next bundle.
TEST_F(BundlingTest, ALineLoggedWhileTheBundleIsStoredStaysForTheNextOne) {
  applyConfig({{"measurement.monitoring.sample_period_millis", "0"}});
  APMMonitor::shared()->clearMonitoringData();
  APMLog(1, 23998, "A sampled failure");
  ASSERT_TRUE(APMMonitor::shared()->sampledData().has_value());
  runtime_->manualClock()->advance(std::chrono::milliseconds(1));
  APMMonitor::Listener previous;
  previous =
      APMMonitor::shared()->setListener([&](int64_t level, int64_t code, std::string_view message,
                                            const std::vector<APMLogContext>& contexts) {
        if (previous) previous(level, code, message, contexts);
        // Saving the bundle: after the copy, before the commit.
        if (code == 12018) APMLog(1, 23997, "A failure while storing");
      });
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "level_up", kHour + 1);
  const bool made = bundleOnce();
  APMMonitor::shared()->setListener(previous);
  ASSERT_TRUE(made);
  const std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(bundles[0].string(24).value_or(""), "1:")) << "the first line";
  std::optional<APMMonitoringSample> left = APMMonitor::shared()->sampledData();
  ASSERT_TRUE(left.has_value()) << "the line logged while storing was dropped";
  EXPECT_EQ(left->population, 1);
  EXPECT_NE(left->key.find("A failure while storing"), std::string::npos) << left->key;
}

// SQLite may end a transaction by itself (RAISE(ROLLBACK) here; a full disk or an I/O error in the
// field) inside a step whose failure the pass tolerates. The pass must stop there: every statement
// after it would otherwise commit on its own.
TEST_F(BundlingTest, ATransactionEndedBySqliteMidPassCommitsNothingPiecemeal) {
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "level_up", kHour + 1, {{"_et", APMValue(100)}});
  exec(
      "CREATE TRIGGER vanish BEFORE INSERT ON user_attributes WHEN NEW.name = '_lte' "
      "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
  EXPECT_FALSE(bundleOnce());
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(aggregates("level_up"), nullptr);
  platform::Error error;
  EXPECT_EQ(database_->queryAppMetadata(&error)->lastBundleIndex(), 0);
  EXPECT_FALSE(database_->isInTransaction());

  exec("DROP TRIGGER vanish");
  EXPECT_TRUE(bundleOnce());
  EXPECT_EQ(count("queue"), 1);
  EXPECT_EQ(count("raw_events"), 0);
}

TEST_F(BundlingTest, RowsThatNoLongerDecodeAreDeletedInsteadOfBlockingBundling) {
  // A bad row inside a group goes with the group.
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "a", kHour + 1);
  storeUndecodableEvent(a, kHour + 2);
  storeEvent(a, "b", kHour + 3);
  EXPECT_TRUE(bundleOnce());
  EXPECT_EQ(bundledNames(), (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_TRUE(monitor_.logged(23109));
  // Only the bad row is taken for one (one line for each).
  EXPECT_EQ(monitor_.count(23096), 1u);
  EXPECT_EQ(count("raw_events"), 0);

  // A group of nothing but bad rows is deleted; the next group bundles.
  monitor_.clear();
  storeUndecodableEvent(a, kHour + 4);
  storeUndecodableEvent(a, kHour + 5);
  storeEvent(storeMetadata("de-DE"), "c", kHour + 6);
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(monitor_.logged(23109));
  EXPECT_EQ(monitor_.count(23096), 2u);
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_TRUE(bundleOnce());
  EXPECT_EQ(bundledNames().back(), std::vector<std::string>{"c"});

  // Metadata that no longer decodes takes its raw events with it.
  const int64_t b = storeMetadata("fr-FR");
  storeEvent(b, "d", kHour + 7);
  exec("UPDATE raw_events_metadata SET metadata = x'0aff' WHERE metadata_fingerprint = " +
       std::to_string(b));
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(monitor_.logged(23110));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("raw_events_metadata"), 0);
  EXPECT_EQ(count("queue"), 2);

  // A bad row in a group whose other events are all rejected goes with the group, and says so.
  monitor_.clear();
  applyConfig({}, {eventConfig("spam", std::nullopt, /*blocklisted=*/true)});
  const int64_t c = storeMetadata("it-IT");
  storeEvent(c, "spam", kHour + 8);
  storeUndecodableEvent(c, kHour + 9);
  bundleOnce();
  EXPECT_TRUE(monitor_.logged(23100));
  EXPECT_TRUE(monitor_.logged(23109));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("queue"), 2);
}

// The wire form of a bundled event, written out from the message definitions: parameters in
// name order ("_o" first), each with its name and one value field (an array as nested parameter
// lists), then the name and the times in milliseconds.
TEST_F(BundlingTest, BundledEventBytesFollowTheMessageDefinition) {
  const int64_t a = storeMetadata("en-US");
  platform::Value::Dictionary item{{"item_id", platform::Value("sku-1")},
                                   {"quantity", platform::Value(int64_t{2})}};
  storeEvent(a, "view_item", kHour + 1.25,
             {{"count", APMValue(int64_t{300})},
              {"items", APMValue(platform::Value::Array{platform::Value(item)})},
              {"score", APMValue(2.5)},
              {"word", APMValue("héllo")}});
  // The second of a name carries the time of the one before it.
  storeEvent(a, "view_item", kHour + 2, {{"count", APMValue(int64_t{-1})}});
  ASSERT_TRUE(bundleOnce());
  const std::vector<ProtoMessage> bundles = queuedBundles();
  ASSERT_EQ(bundles.size(), 1u);
  const std::vector<const testing_support::ProtoField*> events = bundles[0].all(kEventsTag);
  ASSERT_EQ(events.size(), 2u);

  // EventParam: 1 name, 2 string_value, 3 int_value, 5 double_value, 6 param_value.
  const std::string itemFields =
      delimitedBytes(6, delimitedBytes(1, "item_id") + delimitedBytes(2, "sku-1")) +
      delimitedBytes(6, delimitedBytes(1, "quantity") + keyBytes(3, 0) + varintBytes(2));
  const std::string doubleBits("\x00\x00\x00\x00\x00\x00\x04\x40", 8);  // 2.5, little-endian
  const std::string expected =
      delimitedBytes(1, delimitedBytes(1, "_o") + delimitedBytes(2, "app")) +
      delimitedBytes(1, delimitedBytes(1, "count") + keyBytes(3, 0) + varintBytes(300)) +
      delimitedBytes(1, delimitedBytes(1, "items") + delimitedBytes(6, itemFields)) +
      delimitedBytes(1, delimitedBytes(1, "score") + keyBytes(5, 1) + doubleBits) +
      delimitedBytes(1, delimitedBytes(1, "word") + delimitedBytes(2, "h\xc3\xa9llo")) +
      delimitedBytes(2, "view_item") + keyBytes(3, 0) + varintBytes(1'699'999'201'250);
  EXPECT_EQ(events[0]->bytes, expected)
      << ProtoMessage::Parse(events[0]->bytes).value().DebugString();
  const std::string second =
      delimitedBytes(1, delimitedBytes(1, "_o") + delimitedBytes(2, "app")) +
      delimitedBytes(1, delimitedBytes(1, "count") + keyBytes(3, 0) + varintBytes(~uint64_t{0})) +
      delimitedBytes(2, "view_item") + keyBytes(3, 0) + varintBytes(1'699'999'202'000) +
      keyBytes(4, 0) + varintBytes(1'699'999'201'250);
  EXPECT_EQ(events[1]->bytes, second)
      << ProtoMessage::Parse(events[1]->bytes).value().DebugString();
}

// Without sampling the event messages are written straight into the bundle; with it they are
// built as messages first. Both give the same bytes, for every shape a stored event can have.
TEST_F(BundlingTest, EventBytesAreTheSameWithAndWithoutSampling) {
  auto storeRow = [&](int64_t fingerprint, const std::string& name, double timestamp,
                      const std::string& data) {
    platform::Error error;
    ASSERT_TRUE(database_->insertDataType(
        {{"name", platform::Value(name)},
         {"timestamp", platform::Value(timestamp)},
         {"metadata_fingerprint", platform::Value(fingerprint)},
         {"data", platform::Value(platform::Value::Data(data.begin(), data.end()))},
         {"is_realtime", platform::Value(0)}},
        APMDatabase::kRawEventsTable, &error));
  };
  const std::string origin = delimitedBytes(1, delimitedBytes(1, "_o") + delimitedBytes(2, "app"));
  auto bundledEvents = [&](bool sampling) {
    emptyTables();
    applyConfig(
        sampling ? std::map<std::string, std::string>{{"measurement.event_sampling_enabled", "1"}}
                 : std::map<std::string, std::string>{});
    const int64_t a = storeMetadata("en-US");
    platform::Value::Dictionary item{{"item_id", platform::Value("sku-1")},
                                     {"price", platform::Value(-0.0)},
                                     {"quantity", platform::Value(int64_t{-7})}};
    platform::Value::Dictionary other{{"empty", platform::Value("")},
                                      {"long", platform::Value(std::string(300, 'x'))}};
    storeEvent(
        a, "view_item", kHour + 1.25,
        {{"big", APMValue(std::numeric_limits<int64_t>::max())},
         {"empty", APMValue("")},
         {"items", APMValue(platform::Value::Array{platform::Value(item), platform::Value(other)})},
         {"small", APMValue(std::numeric_limits<int64_t>::min())},
         {"tiny", APMValue(1e-300)},
         {"word", APMValue("h\xc3\xa9llo \xf0\x9f\x98\x80")}});
    storeEvent(a, "view_item", kHour + 2, {{"zero", APMValue(int64_t{0})}});
    // A first open's time goes into its own field, whole or as a double.
    storeEvent(a, "_f", kHour + 3, {{"_elt", APMValue(int64_t{1234})}, {"_r", APMValue(1.0)}});
    storeEvent(a, "_f", kHour + 4, {{"_elt", APMValue(12.7)}});
    // Rows as stored by hand: an array item without fields, a text that is not UTF-8 (a
    // parameter of just its name), an unknown field (skipped), a long event.
    storeRow(a, "odd", kHour + 5,
             origin + delimitedBytes(1, delimitedBytes(1, "items") + delimitedBytes(6, "")));
    storeRow(a, "odd", kHour + 6,
             origin + delimitedBytes(1, delimitedBytes(1, "bad") + delimitedBytes(2, "\xff\xfe")));
    storeRow(a, "odd", kHour + 7, origin + keyBytes(15, 0) + varintBytes(9));
    APMParameters many;
    for (int i = 0; i < 40; ++i) many.emplace(absl::StrCat("p", i), APMValue(int64_t{i}));
    storeEvent(a, "many", kHour + 8, many);
    EXPECT_TRUE(bundleOnce());
    return onlyBundleEventBytes();
  };
  const std::vector<std::string> direct = bundledEvents(false);
  const std::vector<std::string> built = bundledEvents(true);
  ASSERT_EQ(direct.size(), 8u);
  ASSERT_EQ(built.size(), direct.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_EQ(direct[i], built[i]) << "event " << i << "\n"
                                   << ProtoMessage::Parse(direct[i]).value().DebugString() << "\n"
                                   << ProtoMessage::Parse(built[i]).value().DebugString();
  }
  // The first open's time left its parameters.
  const ProtoMessage firstOpen = ProtoMessage::Parse(direct[2]).value();
  EXPECT_EQ(firstOpen.varint(6).value_or(0), 1234u);
  EXPECT_FALSE(findParam(firstOpen, "_elt"));
}

// Raw events read back in the form the store writes keep their parameters as the stored bytes,
// which go into the bundle as they are unless something on the way changes the event. Each kind
// of change made on the way must reach the bundle, and every event's bytes must be those of the
// event decoded and encoded again (the sampling road builds each message from the decoded event).
TEST_F(BundlingTest, KeptEventsCarryEveryChangeMadeOnTheWayIntoTheBundle) {
  auto bundledEvents = [&](bool sampling) {
    emptyTables();
    std::map<std::string, std::string> settings = {{"measurement.customer_type_enabled", "1"}};
    if (sampling) settings.emplace("measurement.event_sampling_enabled", "1");
    APMPBEventConfig conversion = eventConfig("signed_up", std::nullopt);
    APMPBMessageSetBool(conversion, APMPBEventConfig::kCustomConversion, true);
    applyConfig(settings, {conversion});
    platform::Error error;
    // The day's real-time events are used up; conversions are not.
    EXPECT_TRUE(database_->updateDailyCounts(
        APMDailyCounts(database_->currentDay(), 0, 10, 10, 0, 10, 0), &error));
    const int64_t a = storeMetadata("en-US");
    storeEvent(a, "signed_up", kHour + 1, {{"method", APMValue("mail")}});
    storeEvent(a, "level_up", kHour + 2, {{"_r", APMValue(1)}, {"level", APMValue(int64_t{3})}});
    storeEvent(a, "in_app_purchase", kHour + 3, {{"price", APMValue(0.99)}});
    storeEvent(a, "purchase", kHour + 4, {{"value", APMValue(1.5)}, {"currency", APMValue("EUR")}});
    storeEvent(a, "level_up", kHour + 5, {{"level", APMValue(int64_t{4})}});
    storeEvent(a, "_f", kHour + 6, {{"_elt", APMValue(int64_t{77})}, {"_fr", APMValue(1)}});
    storeEvent(a, "untouched", kHour + 7, {{"a", APMValue("x")}, {"b", APMValue(-2.5)}});
    // Every row is kept as its bytes when read.
    std::optional<std::vector<APMRawEventData>> read = database_->rawEventsWithMetadataFingerprint(
        a, &error, [](size_t, const APMDatabase::RawEventColumns&) { return true; });
    EXPECT_TRUE(read);
    for (const APMRawEventData& raw : read.value_or(std::vector<APMRawEventData>())) {
      EXPECT_NE(raw.rawEvent()->storedParameters(), nullptr) << raw.rawEvent()->name();
    }
    EXPECT_TRUE(bundleOnce());
    return onlyBundleEventBytes();
  };
  const std::vector<std::string> direct = bundledEvents(false);
  const std::vector<std::string> built = bundledEvents(true);
  ASSERT_EQ(direct.size(), 7u);
  ASSERT_EQ(built, direct);
  std::vector<ProtoMessage> events;
  for (const std::string& bytes : direct) events.push_back(ProtoMessage::Parse(bytes).value());

  // A custom conversion is marked.
  EXPECT_EQ(findParam(events[0], "_c")->varint(3).value_or(0), 1u);
  // Real time is taken off over the day's limit.
  EXPECT_FALSE(findParam(events[1], "_r").has_value());
  // A purchase logged by the app under its public name goes under the internal one, in
  // micro-units and with a quantity, and gets its customer type.
  EXPECT_EQ(events[2].string(2).value_or(""), "_iap");
  EXPECT_EQ(findParam(events[2], "price")->varint(3).value_or(0), 990000u);
  EXPECT_EQ(findParam(events[2], "quantity")->varint(3).value_or(0), 1u);
  EXPECT_EQ(findParam(events[2], "_ct")->string(2).value_or(""), "new");
  EXPECT_EQ(findParam(events[3], "_ct")->string(2).value_or(""), "returning");
  // The second of a name carries the time of the first.
  EXPECT_FALSE(events[1].varint(4).ok());
  EXPECT_EQ(events[4].varint(4).value_or(0), 1'699'999'202'000u);
  // A first open's time leaves its parameters for a field of its own.
  EXPECT_FALSE(findParam(events[5], "_elt").has_value());
  EXPECT_EQ(events[5].varint(6).value_or(0), 77u);
  // The untouched event is its stored parameters, its name and its time.
  const std::string doubleBits("\x00\x00\x00\x00\x00\x00\x04\xc0", 8);  // -2.5
  EXPECT_EQ(direct[6], delimitedBytes(1, delimitedBytes(1, "_o") + delimitedBytes(2, "app")) +
                           delimitedBytes(1, delimitedBytes(1, "a") + delimitedBytes(2, "x")) +
                           delimitedBytes(1, delimitedBytes(1, "b") + keyBytes(5, 1) + doubleBits) +
                           delimitedBytes(2, "untouched") + keyBytes(3, 0) +
                           varintBytes(1'699'999'207'000));
}

// The sampling of one bundle's event messages, with a scripted roll.
TEST_F(BundlingTest, SamplesByRateExemptsTheFirstOfADayAndKeepsItsStateInTheCounters) {
  applyConfig({{"measurement.event_sampling_enabled", "1"}},
              {eventConfig("sampled", 10), eventConfig("unit", 1)});
  const double day1 = kHour;          // in the manual clock's day
  const double day2 = kHour + 86400;  // the next one
  platform::Error error;
  ASSERT_TRUE(database_->updateEventAggregates(
      *APMEventAggregates::initWithName("sampled", 0, 0, 0, 0), &error));

  struct Step {
    std::string label;
    std::string name;
    double timestamp;
    std::optional<uint32_t> roll;  // the draw in [0, 10); 0 wins
    std::optional<int64_t> eid;
    bool kept;
    std::optional<int64_t> sr;
    std::optional<int64_t> efs;
  };
  const std::vector<Step> steps = {
      {"the first of the day goes even when its roll loses", "sampled", day1, 3, {}, true, 10, 1},
      {"a lost roll drops the rest of the day", "sampled", day1 + 1, 5, 42, false, {}, {}},
      {"a won roll goes with its rate", "sampled", day1 + 2, 0, {}, true, 10, {}},
      {"a new day exempts its first event again", "sampled", day2, 9, {}, true, 10, 1},
      {"a name without a rate is not sampled", "other", day1, {}, {}, true, {}, {}},
      {"a rate of 1 is not sampled", "unit", day1, {}, {}, true, {}, {}},
      {"an event without a name is dropped", "", day1, {}, {}, false, {}, {}},
  };
  std::vector<uint32_t> rolls;
  std::vector<APMPBEvent> events;
  for (const Step& step : steps) {
    if (step.roll) rolls.push_back(*step.roll);
    APMPBEvent event;
    if (!step.name.empty()) APMPBMessageSetString(event, APMPBEvent::kName, step.name);
    APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis,
                         static_cast<int64_t>(step.timestamp * 1000));
    if (step.eid) {
      APMPBEventParam param;
      APMPBMessageSetString(param, APMPBEventParam::kName, "_eid");
      APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, *step.eid);
      APMPBMessageSetArray(event, APMPBEvent::kParams, std::vector<APMPBEventParam>{param});
    }
    events.push_back(event);
  }
  size_t next = 0;
  APMMeasurement::setSamplingRollForTesting([&](uint32_t bound) {
    EXPECT_EQ(bound, 10u);
    return next < rolls.size() ? rolls[next++] : 0;
  });
  std::optional<std::vector<APMPBEvent>> kept;
  onWorker([&] { kept = controller_->sampleEvents(events, &error); });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(next, rolls.size());
  EXPECT_EQ(monitor_.count(23154), 1u);
  EXPECT_EQ(monitor_.count(23155), 1u);

  size_t k = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (!step.kept) continue;
    ASSERT_LT(k, kept->size());
    const ProtoMessage message = ProtoMessage::Parse(kept->at(k++).protoBuffer().value()).value();
    EXPECT_EQ(message.string(2).value_or(""), step.name);
    std::optional<ProtoMessage> sr = findParam(message, "_sr");
    std::optional<ProtoMessage> efs = findParam(message, "_efs");
    EXPECT_EQ(sr ? std::optional<int64_t>(sr->int64(3).value()) : std::nullopt, step.sr);
    EXPECT_EQ(efs ? std::optional<int64_t>(efs->int64(3).value()) : std::nullopt, step.efs);
  }
  EXPECT_EQ(k, kept->size());

  auto state = aggregates("sampled");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->lastSamplingRate(), 10);
  EXPECT_EQ(state->lastBundledTimestamp(), day2);
  EXPECT_EQ(state->lastBundledDay(), static_cast<int32_t>(day2 / 86400));
  EXPECT_TRUE(state->lastExemptFromSampling());
  // The dropped event's complex-event ID stayed until the won roll cleared it.
  EXPECT_FALSE(state->lastSampledComplexEventID().has_value());
}

// Counters that never recorded a bundled day take the day of the event's previous timestamp: an
// event whose previous one was today is sampled, one whose previous one was yesterday goes as the
// first of its day.
TEST_F(BundlingTest, WithoutARecordedDayThePreviousTimestampsDayDecides) {
  applyConfig({{"measurement.event_sampling_enabled", "1"}}, {eventConfig("sampled", 10)});
  APMMeasurement::setSamplingRollForTesting([](uint32_t) { return 5u; });  // a lost roll
  struct Case {
    const char* label;
    double previous;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"previous event an hour earlier, the same day", kHour - 3600, false},
      {"previous event the day before", kHour - 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Error error;
    ASSERT_TRUE(database_->updateEventAggregates(
        *APMEventAggregates::initWithName("sampled", 0, 0, 0, 0), &error));
    APMPBEvent event;
    APMPBMessageSetString(event, APMPBEvent::kName, "sampled");
    APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, static_cast<int64_t>(kHour * 1000));
    APMPBMessageSetInt64(event, APMPBEvent::kPreviousTimestampMillis,
                         static_cast<int64_t>(c.previous * 1000));
    std::optional<std::vector<APMPBEvent>> kept;
    onWorker([&] { kept = controller_->sampleEvents({event}, &error); });
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), c.kept ? 1u : 0u);
  }
}

TEST_F(BundlingTest, AComplexEventIDOfADroppedEventStaysInTheCounters) {
  applyConfig({{"measurement.event_sampling_enabled", "1"}}, {eventConfig("sampled", 10)});
  platform::Error error;
  auto counters = APMEventAggregates::initWithName("sampled", 0, 0, 0, 0);
  counters->setLastBundledDay(static_cast<int32_t>(kHour / 86400));
  ASSERT_TRUE(database_->updateEventAggregates(*counters, &error));
  APMMeasurement::setSamplingRollForTesting([](uint32_t) { return 1u; });
  onWorker([&] {
    using namespace audience_test;
    ASSERT_TRUE(
        controller_->audience()->updateAudiences({audience(7, {eventFilter(0, "sampled")})}));
  });

  // Through bundling: every event sampled away drops the group.
  const int64_t a = storeMetadata("en-US");
  storeEvent(a, "sampled", kHour + 1, {{"_eid", APMValue(42)}});
  storeEvent(a, "sampled", kHour + 2);
  EXPECT_TRUE(bundleOnce());
  EXPECT_TRUE(monitor_.logged(23159));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(aggregates("sampled")->lastSampledComplexEventID(), 42);
  EXPECT_EQ(aggregates("sampled")->lifetimeCount(), 2);
  // The dropped events were evaluated all the same: the audience they met keeps its result.
  std::optional<APMFilterResult> result = database_->filterResultForAudienceID(7, &error);
  ASSERT_TRUE(result && result->currentResults());
  std::optional<APMPBResultData> data = APMPBResultData::initWithBuffer(
      *result->currentResults(), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(data);
  EXPECT_EQ(APMPBMessageGetArray<uint64_t>(*data, APMPBResultData::kResults),
            std::vector<uint64_t>{1});
}

}  // namespace
}  // namespace core_testing
