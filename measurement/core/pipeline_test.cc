// The event road from the facade to the database on the manual runtime, over a real SQLite file:
// shared metadata rows and their fingerprints, the daily limits, the cardinality of public names,
// the trim, and the rollback of every write step with the side effects that must go with it.
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/core/pipeline_test_support.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/data/session_reporter.h"
#include "measurement/data/testing/scripted_identity_support.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/foundation/keychain_wrapper.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/sqlite_store.h"
#include "platform/dispatch/queue.h"
#include "testing/bytes.h"
#include "testing/scoped_env.h"
#include "testing/sync_counter.h"

namespace core_testing {
namespace {

using testing_support::bytes;

// Wire-format pieces for the hand-written encodings below.
std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}
std::string key(int tag, int wireType) {
  return varint(static_cast<uint64_t>(tag) << 3 | wireType);
}
std::string lengthDelimited(int tag, const std::string& payload) {
  return key(tag, 2) + varint(payload.size()) + payload;
}
std::string varintField(int tag, int64_t value) {
  return key(tag, 0) + varint(static_cast<uint64_t>(value));
}

// The fingerprint of stored metadata: MD5 over the encoding, digest bytes 8 to 15 big-endian.
int64_t fingerprintOf(const std::string& encoding) {
  const std::string digest = apm_MD5Data(encoding);
  uint64_t value = 0;
  for (int i = 8; i < 16; ++i) value = value << 8 | static_cast<uint8_t>(digest[i]);
  return static_cast<int64_t>(value);
}

TEST_F(PipelineTest, LoggedEventsShareOneMetadataRowUnderItsFingerprint) {
  testing_support::ScopedEnv language("LANGUAGE", "de_CH");
  ZOZOvuzadudi::logEventWithName("alpha", {{"n", platform::Value(int64_t{1})}});
  ZOZOvuzadudi::logEventWithName("beta", {});
  runtime_->runUntilIdle();
  language.set("LANGUAGE", "fr_FR");
  ZOZOvuzadudi::logEventWithName("gamma", {});
  runtime_->runUntilIdle();

  std::map<std::string, int64_t> fingerprints;
  for (const auto& raw : rawEvents())
    fingerprints[raw.rawEvent()->name()] = raw.metadataFingerprint();
  ASSERT_TRUE(fingerprints.count("alpha") && fingerprints.count("beta") &&
              fingerprints.count("gamma"));
  EXPECT_EQ(fingerprints["alpha"], fingerprints["beta"]) << "unchanged state shares one row";
  EXPECT_NE(fingerprints["alpha"], fingerprints["gamma"]) << "a new language is a new row";
  for (const char* name : {"alpha", "gamma"}) {
    platform::Error error;
    auto metadata = database().queryRawEventsMetadataWithFingerprint(fingerprints[name], &error);
    ASSERT_TRUE(metadata.has_value()) << name;
    EXPECT_EQ(fingerprintOf(*metadata->protoBuffer()), fingerprints[name]) << name;
  }
  platform::Error error;
  EXPECT_EQ(
      database().queryRawEventsMetadataWithFingerprint(fingerprints["gamma"], &error).has_value(),
      true);
  auto alpha = rawEvents();
  for (const auto& raw : alpha) {
    if (raw.rawEvent()->name() == "alpha") {
      EXPECT_EQ(raw.rawEvent()->origin(), "app");
      EXPECT_EQ(raw.rawEvent()->parameters().at("n").int64Value(), 1);
    }
  }
}

TEST_F(PipelineTest, MetadataEncodingFollowsTheBundleLayout) {
  testing_support::ScopedEnv language("LANGUAGE", "de_CH");
  std::string encoding;
  std::string appInstanceID, token, installationID, zmpAppID, signals, diagnostics, bundleID;
  APMEnvironmentInfo& environment = APMEnvironmentInfo::sharedInstance();
  onWorker([&] {
    auto attribute =
        *APMUserAttribute::initWithOrigin("app", "color", APMValue(int64_t{5}), 1700000000.25);
    encoding = *controller()->createRawEventMetadataWithUserAttributes({attribute}).protoBuffer();
    APMIdentity& identity = *controller()->identity();
    appInstanceID = identity.appInstanceID().value_or("");
    token = identity
                .sessionStitchingTokenWithSessionNumber(
                    APMPersistedConfig::sharedInstance()->sessionNumber(),
                    controller()->sessionReporter()->isSessionExpired(),
                    controller()->hasUserPropertyUserIDOnWorkerQueue())
                .value_or("");
    installationID = identity.zezuvizoInstallationID().value_or("");
    bundleID = identity.appID();
    zmpAppID = identity.appIDFromZMP();
    signals = APMConsentSettingsUtil::consentSignals();
    diagnostics = APMConsentSettingsUtil::consentDiagnostics();
  });
  ASSERT_EQ(appInstanceID.size(), 32u);

  // Tags in the order of the bundle's fields; the identifiers this process drew at random are
  // read from their owners.
  std::string expected;
  expected += bytes({0x08, 0x01});                                        // field_1 = 1
  expected += lengthDelimited(3, bytes({0x08}) + varint(1700000000250) +  // set_timestamp_millis
                                     bytes({0x12, 0x05}) + "color" +      // name
                                     bytes({0x20, 0x05}));                // int_value
  expected += lengthDelimited(8, "ios");
  expected += lengthDelimited(9, environment.deviceOSVersion());
  expected += lengthDelimited(10, environment.deviceModel());
  expected += lengthDelimited(11, "de-ch");
  expected += varintField(12, environment.timeZoneOffsetMinutes());
  expected += lengthDelimited(13, "manual_install");
  expected += lengthDelimited(14, bundleID);  // the app's bundle identifier
  expected += lengthDelimited(16, "");        // no app version in the test bundle
  expected += varintField(17, APMIdentity::rudAvidereruziLibraryVersion());
  expected += lengthDelimited(21, appInstanceID);
  if (!zmpAppID.empty()) expected += lengthDelimited(25, zmpAppID);
  if (!installationID.empty()) expected += lengthDelimited(30, installationID);
  if (!signals.empty()) expected += lengthDelimited(52, signals);
  if (!token.empty()) expected += lengthDelimited(63, token);
  expected += lengthDelimited(71, diagnostics);
  expected += bytes({0xC0, 0x04, 0x01});       // dma_region (tag 72) = true
  expected += bytes({0xCA, 0x04, 0x01, '-'});  // core_platform_services (tag 73) = "-"
  EXPECT_EQ(encoding, expected);
}

TEST_F(PipelineTest, DailyLimitsCountRejectAndLogOnTheFirstAndEveryThousandthExcess) {
  runtime_->runUntilIdle();
  applySettings({{"measurement.upload.max_public_events_per_day", "5"},
                 {"measurement.upload.max_error_events_per_day", "1"}});
  const int32_t before = counts().allEventsCount();
  // One array parameter of three items counts four.
  platform::Value::Array items(
      3, platform::Value(platform::Value::Dictionary{{"item_id", platform::Value("a")}}));
  write("app", "view_item_list", {{"items", platform::Value(items)}}, true);
  EXPECT_EQ(counts().allEventsCount(), before + 4);
  EXPECT_EQ(counts().publicEventsCount(), 4);
  runtime_->runUntilIdle();
  const int64_t countBefore = controller()->storedEventCount();
  const size_t storedBefore = storedNames().size();
  write("app", "second", {}, true);
  EXPECT_EQ(storedCount("second"), 1);
  // The public limit is reached: the next public event is counted, uncounted and not stored, and
  // an error event with code 16 follows.
  write("app", "third", {}, true);
  EXPECT_EQ(storedCount("third"), 0);
  EXPECT_EQ(monitor_.count(23057), 1u);
  EXPECT_EQ(counts().allEventsCount(), before + 5);
  runtime_->runUntilIdle();
  ASSERT_EQ(storedCount("_err"), 1);
  // Only what was stored counts as stored (the refused event does not).
  EXPECT_EQ(controller()->storedEventCount() - countBefore,
            static_cast<int64_t>(storedNames().size() - storedBefore));
  // That error event used the day's one error event: the next is refused.
  write("auto", "_err", {{"_err", APMValue(int64_t{4})}});
  EXPECT_EQ(storedCount("_err"), 1);
  EXPECT_EQ(monitor_.count(23056), 1u);

  // All events: the event that reaches the limit is stored, the next is counted but not stored.
  applySettings(
      {{"measurement.upload.max_events_per_day", std::to_string(counts().allEventsCount() + 1)}});
  const int32_t limit = counts().allEventsCount() + 1;
  write("auto", "_last");
  EXPECT_EQ(storedCount("_last"), 1);
  write("auto", "_over");
  EXPECT_EQ(monitor_.count(23055), 1u);
  EXPECT_EQ(counts().allEventsCount(), limit + 1);
  // 998 more excess events (counted here at once) log nothing; the thousandth logs again.
  onWorker([&] {
    platform::Error error;
    APMDailyCounts jump = *database().dailyCounts(&error);
    jump.incrementCountsForCurrentDay(database().currentDay(), false, false, 998);
    database().updateDailyCounts(jump, &error);
  });
  write("auto", "_over");
  EXPECT_EQ(monitor_.count(23055), 1u);
  write("auto", "_over");
  EXPECT_EQ(monitor_.count(23055), 2u);
  EXPECT_EQ(storedCount("_over"), 0);
}

TEST_F(PipelineTest, NewPublicNamesStopAtTheCardinalityLimit) {
  applySettings({{"measurement.upload.max_event_name_cardinality", "500"}});
  onWorker([&] {
    database().performTransaction([&] {
      platform::Error error;
      for (int i = 0; i < 499; ++i) {
        if (!database().updateEventAggregates(
                *APMEventAggregates::initWithName("name" + std::to_string(i), 0, 0, 0, 0),
                &error)) {
          return false;
        }
      }
      return true;
    });
  });
  write("app", "fresh", {}, true);  // the 500th name
  EXPECT_EQ(storedCount("fresh"), 1);
  write("app", "overflow", {}, true);
  EXPECT_EQ(storedCount("overflow"), 0);
  EXPECT_EQ(monitor_.count(23065), 1u);
  write("app", "name7", {}, true);  // a known name is still stored
  EXPECT_EQ(storedCount("name7"), 1);
  write("auto", "_internal");  // internal names do not count
  EXPECT_EQ(storedCount("_internal"), 1);
  runtime_->runUntilIdle();
  bool errorEvent = false;
  for (const auto& raw : rawEvents()) {
    if (raw.rawEvent()->name() == "_err" &&
        raw.rawEvent()->parameters().at("_err").int64Value() == 8) {
      errorEvent = true;
    }
  }
  EXPECT_TRUE(errorEvent) << "an error event with code 8";
}

TEST_F(PipelineTest, TheTrimKeepsTheNewestEventsAndAFailedTrimKeepsTheEvent) {
  applySettings({{"measurement.store.max_stored_events_per_app", "3"}});
  for (const char* name : {"_a", "_b", "_c", "_d", "_e2"}) write("auto", name);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_c", "_d", "_e2"}));
  EXPECT_TRUE(monitor_.logged(23070));
  // A trim that fails is logged, and the event is stored all the same.
  sql("CREATE TRIGGER no_trim BEFORE DELETE ON raw_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  monitor_.clear();
  write("auto", "_f2");
  EXPECT_TRUE(monitor_.logged(23069));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_c", "_d", "_e2", "_f2"}));
}

// Every step goes through but the commit does not (SQLite's commit hook turns it into a rollback,
// as a full disk at the last moment would): the event is lost, and the controller says so beside
// the storage layer's transaction line.
TEST_F(PipelineTest, AWriteWhoseCommitFailsIsReportedAsLost) {
  const size_t storedBefore = storedNames().size();
  const int64_t countBefore = controller()->storedEventCount();
  onWorker([&] {
    sqlite3_commit_hook(
        database().store()->sqliteHandle(), [](void*) { return 1; }, nullptr);
  });
  monitor_.clear();
  write("auto", "_lost");
  runtime_->runUntilIdle();
  onWorker([&] { sqlite3_commit_hook(database().store()->sqliteHandle(), nullptr, nullptr); });
  EXPECT_TRUE(monitor_.logged(12056));
  EXPECT_TRUE(monitor_.logged(23071));
  EXPECT_EQ(storedNames().size(), storedBefore);
  EXPECT_EQ(controller()->storedEventCount(), countBefore);

  monitor_.clear();
  write("auto", "_kept");
  runtime_->runUntilIdle();
  EXPECT_FALSE(monitor_.logged(23071));
  EXPECT_EQ(storedNames().size(), storedBefore + 1);
}

// Events written back to back (one batch) see what each earlier one did after its commit, as
// when each commits alone: the "_lair" property the first sets, and the unmatched first open the
// first matches (one "_fx", not one per event).
TEST_F(PipelineTest, EventsOfOneBatchSeeTheAfterCommitEffectsOfTheEventsBefore) {
  auto support = std::make_shared<ScriptedIdentitySupport>();
  support->deviceID = "A0A0A0A0-1111-4222-8333-444455556666";
  APMDefaultIdentitySupport::setPlatformIdentitySupport(support);
  runtime_->advance(std::chrono::hours(1));  // past the identity's cache time
  onWorker([&] {
    platform::Error error;
    database().updateUserAttribute(
        *APMUserAttribute::initWithOrigin("app", "_id", APMValue(std::string("someone")), 1),
        &error);
    database().deleteUserAttributeWithName("_lair", &error);
    controller()->identity()->setShouldSetLastAdvertisingIDResetUserProperty(true);
    APMPersistedConfig::sharedInstance()->setUnmatchedFirstOpenWithoutIDFA(true);
  });
  const int64_t fxBefore = storedCount("_fx");
  for (const char* name : {"one", "two", "three"}) {
    std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
        "app", false, std::string(name), runtime_->manualClock()->nowSeconds(), 0, APMParameters{});
    ASSERT_NE(event, nullptr);
    controller()->scheduler().workerQueue()->async(
        [this, event] { controller()->writeEventOnWorkerQueue(event); });
  }
  runtime_->runUntilIdle();
  platform::Error error;
  auto rows = database().store()->recordsForQuery(
      "SELECT r.name AS name, instr(m.metadata, CAST('_lair' AS BLOB)) > 0 AS lair FROM "
      "raw_events r JOIN raw_events_metadata m USING (metadata_fingerprint) WHERE r.name IN "
      "('one', 'two', 'three') ORDER BY r.rowid",
      {}, &error);
  ASSERT_TRUE(rows.has_value()) << error.description();
  std::vector<std::string> seen;
  for (const auto& row : *rows) {
    seen.push_back(*row.at("name").asString() + (row.at("lair").toInt64() == 1 ? "+lair" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two+lair", "three+lair"}));
  EXPECT_EQ(storedCount("_fx"), fxBefore + 1);
  APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
}

// Events written back to back share one commit also while a conditional property is stored: the
// property's step of each event joins the batch instead of committing a transaction of its own
// (which committed the batch too: two commits an event).
class BatchedCommitsTest : public PipelineTest {
 protected:
  // Counted from before the database opens: the counter sees the connections opened while it
  // lives.
  void SetUp() override {
    syncs_.emplace();
    PipelineTest::SetUp();
  }
  // Stores a conditional property "gold" under `name`, waiting for "level_up".
  void setWaitingProperty(const std::string& name) {
    APMConditionalUserProperty property;
    property.setOrigin("app");
    property.setValue(APMValue("gold"));
    property.setTriggerEventName("level_up");
    property.setTriggerTimeout(600);
    property.setTimeToLive(3000);
    APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property,
                                                                                       name);
    runtime_->runUntilIdle();
  }
  std::optional<testing_support::SyncCounter> syncs_;
};

TEST_F(BatchedCommitsTest, EventsBackToBackShareOneCommitWithAConditionalPropertyStored) {
  const std::string path =
      APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName).string();
  for (const bool conditional : {false, true}) {
    SCOPED_TRACE(conditional ? "a conditional property stored" : "none stored");
    if (conditional) {
      setWaitingProperty("tier");
      platform::Error error;
      const auto stored =
          database().store()->recordsForQuery("SELECT 1 FROM conditional_properties", {}, &error);
      ASSERT_TRUE(stored.has_value()) << error.description();
      ASSERT_EQ(stored->size(), 1u);
    }
    const int64_t before = storedCount("tap");
    syncs_->reset();
    for (int i = 0; i < 10; ++i) {
      std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
          "app", false, "tap", runtime_->manualClock()->nowSeconds(), 0, APMParameters{});
      ASSERT_NE(event, nullptr);
      controller()->scheduler().workerQueue()->async(
          [this, event] { controller()->writeEventOnWorkerQueue(event); });
    }
    runtime_->runUntilIdle();
    EXPECT_EQ(storedCount("tap"), before + 10);
    EXPECT_EQ(syncs_->syncsOf(path), 1);
  }
}

// An event the worker handles with nothing queued behind it commits at the end of its own turn:
// stored when the turn ends, with no turn of the commit's. Events back to back still share one
// commit, queued behind them by the first.
TEST_F(BatchedCommitsTest, AnEventHandledAloneCommitsAtTheEndOfItsOwnTurn) {
  const std::string path =
      APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName).string();
  struct Case {
    const char* name;
    int events;
    int otherItems;  // items of the worker queue other than the events' turns: the commit's
  };
  for (const Case& c : {Case{"one event alone", 1, 0}, Case{"three back to back", 3, 1}}) {
    SCOPED_TRACE(c.name);
    const int64_t before = storedCount("tap");
    syncs_->reset();
    std::vector<int64_t> syncsAtTurnEnds;
    APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
      if (id == "test:event") syncsAtTurnEnds.push_back(syncs_->syncsOf(path));
    });
    int otherItems = 0;
    platform::dispatch::setItemObserverForTesting(
        [&](const platform::dispatch::ItemRun& item) {
          if (item.label != "test:event") ++otherItems;
        },
        controller()->scheduler().workerQueue()->label());
    for (int i = 0; i < c.events; ++i) {
      std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
          "app", false, "tap", runtime_->manualClock()->nowSeconds(), 0, APMParameters{});
      ASSERT_NE(event, nullptr);
      controller()->scheduler().scheduleOnWorkerQueueBlockID(
          "test:event", [this, event] { controller()->writeEventOnWorkerQueue(event); });
    }
    runtime_->runUntilIdle();
    APMScheduler::setTurnObserverForTesting(nullptr);
    platform::dispatch::setItemObserverForTesting(nullptr);
    EXPECT_EQ(storedCount("tap"), before + c.events);
    EXPECT_EQ(syncs_->syncsOf(path), 1);
    EXPECT_EQ(otherItems, c.otherItems);
    ASSERT_EQ(syncsAtTurnEnds.size(), static_cast<size_t>(c.events));
    // Alone, the event's turn ended with the event committed; back to back, after the last.
    EXPECT_EQ(syncsAtTurnEnds.back(), c.otherItems == 0 ? 1 : 0);
  }
}

// A trigger event lost with its commit (a deferred foreign key that each stored event breaks):
// its property's step committed on its own before the event's write, as it does when each write
// commits alone, so the property is active and set, batched or one at a time.
TEST_F(BatchedCommitsTest, APropertyWhoseTriggerIsLostWithItsCommitIsActiveBatchedOrNot) {
  for (const bool batched : {true, false}) {
    const std::string name = batched ? "tier_batched" : "tier_alone";
    SCOPED_TRACE(name);
    database().setBatchingEnabled(batched);
    setWaitingProperty(name);
    for (const char* statement :
         {"PRAGMA foreign_keys=ON", "CREATE TABLE test_parent (id INTEGER PRIMARY KEY)",
          "CREATE TABLE test_child (parent INTEGER REFERENCES test_parent(id) DEFERRABLE "
          "INITIALLY DEFERRED)",
          "CREATE TRIGGER test_fail AFTER INSERT ON raw_events BEGIN INSERT INTO test_child "
          "VALUES (-1); END"}) {
      sql(statement);
    }
    for (const char* event : {"tap", "level_up", "tap"}) {
      std::shared_ptr<APMEvent> written = APMEvent::initWithOrigin(
          "app", false, event, runtime_->manualClock()->nowSeconds(), 0, APMParameters{});
      ASSERT_NE(written, nullptr);
      controller()->scheduler().workerQueue()->async(
          [this, written] { controller()->writeEventOnWorkerQueue(written); });
    }
    runtime_->runUntilIdle();
    for (const char* statement : {"DROP TRIGGER test_fail", "DROP TABLE test_child",
                                  "DROP TABLE test_parent", "PRAGMA foreign_keys=OFF"}) {
      sql(statement);
    }
    EXPECT_EQ(storedCount("level_up"), 0);
    platform::Error error;
    const auto active = database().store()->recordsForQuery(
        "SELECT active FROM conditional_properties WHERE name = ?", {platform::Value(name)},
        &error);
    ASSERT_TRUE(active.has_value()) << error.description();
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->at(0).at("active").toInt64(), 1);
    std::optional<APMUserAttribute> set = database().userAttributeWithName(name, &error);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->value(), APMValue("gold"));
  }
}

// A failure injected at each write step: the event, its counts and every side effect outside
// the database are gone; the same write succeeds once the failure is removed.
TEST_F(PipelineTest, AFailureAtAnyWriteStepLeavesNoTraceOfTheEvent) {
  auto support = std::make_shared<ScriptedIdentitySupport>();
  support->deviceID = "A0A0A0A0-1111-4222-8333-444455556666";
  APMDefaultIdentitySupport::setPlatformIdentitySupport(support);
  runtime_->advance(std::chrono::hours(1));  // past the identity's cache time
  struct Step {
    const char* name;
    const char* trigger;
    int64_t code;
  };
  const std::vector<Step> steps = {
      {"daily counts",
       "CREATE TRIGGER fail BEFORE UPDATE ON app_metadata BEGIN SELECT RAISE(ABORT, 'injected'); "
       "END",
       23061},
      {"aggregates",
       "CREATE TRIGGER fail BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'injected'); END",
       23066},
      {"metadata",
       "CREATE TRIGGER fail BEFORE INSERT ON raw_events_metadata BEGIN SELECT RAISE(ABORT, "
       "'injected'); END",
       23068},
      {"raw event",
       "CREATE TRIGGER fail BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'injected'); END",
       23071},
  };
  const std::string keychainID = "_pfo";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The state every side effect starts from: a user ID with a reset advertising ID ("_lair"
    // due), an unmatched first open ("_fx" due), and the keychain's first-open count.
    onWorker([&] {
      platform::Error error;
      database().updateUserAttribute(
          *APMUserAttribute::initWithOrigin("app", "_id", APMValue(std::string(step.name)), 1),
          &error);  // a user ID of its own: new metadata, so that its row is written
      database().deleteUserAttributeWithName("_lair", &error);
      controller()->identity()->setShouldSetLastAdvertisingIDResetUserProperty(true);
      APMPersistedConfig::sharedInstance()->setUnmatchedFirstOpenWithoutIDFA(true);
      controller()->setPreviousFirstOpenCount("4");
      // "_f" is a new name again, so that its aggregates row is written.
      database().store()->executeSQL("DELETE FROM events WHERE name = '_f'", &error);
    });
    const int32_t countedBefore = counts().allEventsCount();
    const size_t storedBefore = storedNames().size();
    sql(step.trigger);
    monitor_.clear();
    write("auto", "_f");
    runtime_->runUntilIdle();
    EXPECT_TRUE(monitor_.logged(step.code));
    EXPECT_EQ(storedNames().size(), storedBefore);
    EXPECT_EQ(counts().allEventsCount(), countedBefore);
    EXPECT_EQ(controller()->previousFirstOpenCount(), "4");
    EXPECT_TRUE(APMPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
    EXPECT_TRUE(controller()->identity()->shouldSetLastAdvertisingIDResetUserProperty());
    platform::Error error;
    EXPECT_FALSE(database().containsUserAttributeWithName("_lair", &error).value_or(true));

    sql("DROP TRIGGER fail");
    write("auto", "_f");
    runtime_->runUntilIdle();
    EXPECT_EQ(controller()->previousFirstOpenCount(), "5");
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
    EXPECT_FALSE(controller()->identity()->shouldSetLastAdvertisingIDResetUserProperty());
    EXPECT_TRUE(database().containsUserAttributeWithName("_lair", &error).value_or(false));
    // "_f" and the one "_fx" it matched.
    EXPECT_EQ(storedNames().size(), storedBefore + 2);
  }
  APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
}

TEST_F(PipelineTest, AFirstOpenWithoutAdvertisingIDIsMatchedOnceByTheFirstEventWithOne) {
  // The launch's first open was stored without an advertising ID.
  EXPECT_TRUE(APMPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
  write("auto", "_before");
  runtime_->runUntilIdle();
  EXPECT_EQ(storedCount("_fx"), 0);

  auto support = std::make_shared<ScriptedIdentitySupport>();
  support->deviceID = "A0A0A0A0-1111-4222-8333-444455556666";
  APMDefaultIdentitySupport::setPlatformIdentitySupport(support);
  runtime_->advance(std::chrono::hours(1));  // past the identity's cache time
  write("auto", "_with_id");
  write("auto", "_again");
  runtime_->runUntilIdle();
  EXPECT_EQ(storedCount("_fx"), 1);
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
  for (const auto& raw : rawEvents()) {
    if (raw.rawEvent()->name() != "_fx") continue;
    EXPECT_TRUE(raw.rawEvent()->isRealtime());
    EXPECT_EQ(raw.rawEvent()->parameters().count("_pfo"), 1u);
  }
  APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
}

TEST_F(PipelineTest, ABlockedEventIsRejectedAndReportedByAnErrorEvent) {
  APMPBEventConfig blocked;
  APMPBMessageSetString(blocked, APMPBEventConfig::kName, "blocked");
  APMPBMessageSetBool(blocked, APMPBEventConfig::kBlocklisted, true);
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, controller()->appID());
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kEventConfig,
                       std::vector<APMPBEventConfig>{blocked});
  onWorker(
      [&] { ASSERT_TRUE(controller()->remoteConfigInstance()->updateMeasurementConfig(config)); });
  write("app", "blocked", {}, true);
  runtime_->runUntilIdle();
  EXPECT_EQ(storedCount("blocked"), 0);
  EXPECT_TRUE(monitor_.logged(23052));
  bool reported = false;
  for (const auto& raw : rawEvents()) {
    const APMParameters& p = raw.rawEvent()->parameters();
    if (raw.rawEvent()->name() == "_err" && p.at("_err").int64Value() == 11) {
      reported = p.count("_ev") && *p.at("_ev").stringValue() == "blocked";
    }
  }
  EXPECT_TRUE(reported) << "an error event with code 11 naming the event";
}

TEST_F(PipelineTest, RealtimeConversionsStopAtTheDailyRealtimeLimit) {
  onWorker([&] {
    platform::Error error;
    APMDailyCounts full = *database().dailyCounts(&error);
    for (int i = 0; i < 10; ++i) full.incrementRealtimeCountsForCurrentDay(database().currentDay());
    database().updateDailyCounts(full, &error);
  });
  write("app", "purchase", {{"value", APMValue(1.5)}, {"currency", APMValue("EUR")}}, true);
  write("auto", "_iap", {{"value", APMValue(1.5)}, {"currency", APMValue("EUR")}});
  std::map<std::string, bool> realtime;
  platform::Error error;
  auto rows =
      database().store()->recordsForQuery("SELECT name, is_realtime FROM raw_events", {}, &error);
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    realtime[*row.at("name").asString()] = row.at("is_realtime").asInt().value_or(0) != 0;
  }
  EXPECT_FALSE(realtime.at("purchase")) << "the eleventh real-time conversion of the day";
  EXPECT_TRUE(realtime.at("_iap")) << "in-app purchases are not held by the limit";
}

}  // namespace
}  // namespace core_testing
