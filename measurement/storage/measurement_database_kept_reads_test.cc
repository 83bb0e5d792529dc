// What the database keeps between events (user properties, on-device measurement values, which
// names have counters, whether conditional properties exist, the queue's schedule answers, the
// last stored metadata fingerprint, the daily counters) must answer as a fresh read would after
// any change: through the database, through its store, by another connection, in a rolled-back
// transaction, a table emptied at once, and a reset that replaces the store.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/storage_test_support.h"

namespace {

using storage_test::RawDatabase;

class DatabaseKeptReadsTest : public storage_test::DatabaseTest {
 protected:
  // One field per kept read. The defaults are the answers of an empty database, and the defaulted
  // == compares all of them at once.
  struct Answers {
    std::vector<std::string> attributes;        // every user property, in row order
    std::vector<std::string> publicAttributes;  // without the library's own
    std::optional<std::string> valueOfB;
    bool hasID = false;
    std::optional<std::string> odmValue;
    bool hasCounters = false;
    bool hasConditional = false;
    bool queueEmpty = true;
    std::optional<double> latestBundle;
    bool realtimeBundle = false;
    std::optional<int32_t> eventsToday = 0;  // the daily events counter
    bool operator==(const Answers&) const = default;
  };

  // Each read runs once per call. value() throws when a read returns nullopt, which fails the test
  // rather than comparing a guess.
  Answers answers() {
    Answers a;
    const std::vector<APMUserAttribute> all =
        database_->userAttributesIncludingInternal(true, nullptr).value();
    for (const APMUserAttribute& attribute : all) a.attributes.push_back(attribute.name());
    const std::vector<APMUserAttribute> publicOnes =
        database_->userAttributesIncludingInternal(false, nullptr).value();
    for (const APMUserAttribute& attribute : publicOnes) {
      a.publicAttributes.push_back(attribute.name());
    }
    if (auto b = database_->userAttributeWithName("b", nullptr)) {
      a.valueOfB = b->value().description();
    }
    a.hasID = database_->containsUserAttributeWithName("_id", nullptr).value();
    if (auto row = database_->ODMValueWithName("odm1_value", nullptr)) {
      a.odmValue = *row->at("value").asString();
    }
    // Goes through hasEventAggregatesWithName, so "e" exercises the kept map of names with
    // counters.
    a.hasCounters = database_->hasEventAggregatesWithName("e", nullptr).value();
    a.hasConditional = database_->hasConditionalUserProperties(nullptr).value();
    a.queueEmpty = database_->isQueuedBundleTableEmpty(nullptr).value();
    a.latestBundle = database_->queryLatestBundleTime(nullptr);
    a.realtimeBundle = database_->containsRealtimeBundlesWithError(nullptr).value();
    // When dailyCounts gives nothing, eventsToday keeps its default of 0.
    if (auto counts = database_->dailyCounts(nullptr)) a.eventsToday = counts->allEventsCount();
    return a;
  }

  // Returns false without writing if initWithOrigin refuses the attribute.
  bool setAttribute(const std::string& name, const std::string& value) {
    auto attribute = APMUserAttribute::initWithOrigin("app", name, APMValue(value), now());
    return attribute && database_->updateUserAttribute(*attribute, nullptr);
  }

  // The change happens on a separate connection, so the database sees it only through what is in
  // the file.
  void otherConnection(const std::string& sql) {
    RawDatabase raw(databasePath());
    ASSERT_EQ(raw.exec(sql), SQLITE_OK) << sql;
  }
};

TEST_F(DatabaseKeptReadsTest, KeptReadsAnswerAsAFreshReadAfterEveryChange) {
  Answers expected;
  // Edits the running expectation and returns a copy. The steps array is brace-initialized, so
  // these calls run in the order listed, and each step's answers build on the step before.
  auto with = [&](const std::function<void(Answers&)>& edit) {
    edit(expected);
    return expected;
  };
  APMConditionalUserProperty conditional;
  conditional.setName("coupon");
  conditional.setOrigin("app");
  conditional.setValue(APMValue("v"));
  conditional.setTriggerEventName("go");
  conditional.setTriggerTimeout(60);
  conditional.setTimeToLive(60);
  struct Step {
    const char* what;
    std::function<void()> change;
    Answers expected;
  } steps[] = {
      {"nothing stored", [] {}, expected},
      {"user properties set",
       [&] {
         ASSERT_TRUE(setAttribute("a", "1"));
         ASSERT_TRUE(setAttribute("_id", "me"));
         ASSERT_TRUE(setAttribute("b", "2"));
       },
       with([](Answers& a) {
         // Row order is insertion order; "_id" is absent from the public list.
         a.attributes = {"a", "_id", "b"};
         a.publicAttributes = {"a", "b"};
         a.valueOfB = "2";
         a.hasID = true;
       })},
      {"a value changed by another connection",
       [&] { otherConnection("UPDATE user_attributes SET value = 'w' WHERE name = 'b'"); },
       with([](Answers& a) { a.valueOfB = "w"; })},
      {"a property that no longer converts (it is still there)",
       [&] { otherConnection("UPDATE user_attributes SET value = x'00' WHERE name = '_id'"); },
       with([](Answers& a) {
         a.attributes = {"a", "b"};
       })},
      {"a delete rolled back",
       [&] {
         // The trailing false rolls the transaction back after the delete has been seen inside it;
         // the answers must match the previous step.
         EXPECT_FALSE(database_->performTransaction([&] {
           return database_->deleteUserAttributeWithName("b", nullptr) &&
                  !database_->userAttributeWithName("b", nullptr) && false;
         }));
       },
       expected},
      {"a delete through the database",
       [&] { ASSERT_TRUE(database_->deleteUserAttributeWithName("_id", nullptr)); },
       with([](Answers& a) { a.hasID = false; })},
      {"the properties emptied at once",
       [&] { ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM user_attributes", nullptr)); },
       with([](Answers& a) {
         a.attributes.clear();
         a.publicAttributes.clear();
         a.valueOfB.reset();
       })},
      {"an on-device value set",
       [&] { ASSERT_TRUE(database_->updateODMValue("7", "odm1_value", now(), nullptr)); },
       with([](Answers& a) { a.odmValue = "7"; })},
      {"the value changed by another connection",
       [&] { otherConnection("UPDATE odm_values SET value = '8'"); },
       with([](Answers& a) { a.odmValue = "8"; })},
      {"the value deleted",
       [&] { ASSERT_TRUE(database_->deleteODMValueWithName("odm1_value", nullptr)); },
       with([](Answers& a) { a.odmValue.reset(); })},
      {"counters for the name",
       [&] {
         ASSERT_TRUE(database_->updateEventAggregates(
             *APMEventAggregates::initWithName("e", 1, 1, 1, 1), nullptr));
       },
       with([](Answers& a) { a.hasCounters = true; })},
      {"the counters deleted", [&] { ASSERT_TRUE(database_->deleteAllEventAggregates(nullptr)); },
       with([](Answers& a) { a.hasCounters = false; })},
      {"counters written by another connection",
       [&] {
         // Written after the database itself answered false for "e", so a kept "no" must give way
         // to the other connection's row.
         otherConnection(
             "INSERT INTO events (name, lifetime_count, current_bundle_count, "
             "last_fire_timestamp) VALUES ('e', 1, 1, 1)");
       },
       with([](Answers& a) { a.hasCounters = true; })},
      {"a conditional property",
       [&] { ASSERT_TRUE(database_->updateConditionalUserProperty(conditional, nullptr)); },
       with([](Answers& a) { a.hasConditional = true; })},
      {"the conditional property deleted by another connection",
       [&] { otherConnection("DELETE FROM conditional_properties"); },
       with([](Answers& a) { a.hasConditional = false; })},
      {"a real-time bundle queued by another connection",
       [&] {
         // The latest bundle time becomes the row's bundle_end_timestamp of 500.
         otherConnection(
             "INSERT INTO queue (data, bundle_end_timestamp, is_realtime) VALUES (x'00', 500, 1)");
       },
       with([](Answers& a) {
         a.queueEmpty = false;
         a.latestBundle = 500;
         a.realtimeBundle = true;
       })},
      {"a later bundle, not real-time",
       [&] {
         // A later non-real-time bundle moves the latest time to 700, while the real-time answer
         // stays true from the earlier row.
         otherConnection(
             "INSERT INTO queue (data, bundle_end_timestamp, is_realtime) VALUES (x'00', 700, 0)");
       },
       with([](Answers& a) { a.latestBundle = 700; })},
      {"the queue emptied at once",
       [&] { ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM queue", nullptr)); },
       with([](Answers& a) {
         a.queueEmpty = true;
         a.latestBundle.reset();
         a.realtimeBundle = false;
       })},
      {"a property set again", [&] { ASSERT_TRUE(setAttribute("b", "3")); }, with([](Answers& a) {
         a.attributes = {"b"};
         a.publicAttributes = {"b"};
         a.valueOfB = "3";
       })},
      {"the daily counts updated",
       [&] {
         ASSERT_TRUE(database_->updateDailyCounts(
             APMDailyCounts(database_->currentDay(), 0, 5, 5, 0, 0, 0), nullptr));
       },
       with([](Answers& a) { a.eventsToday = 5; })},
      {"the counter changed by another connection",
       [&] { otherConnection("UPDATE app_metadata SET daily_events_count = 9"); },
       with([](Answers& a) { a.eventsToday = 9; })},
      {"an update rolled back",
       [&] {
         // Writes 11 and sees it inside the transaction; the forced rollback must leave 5 for the
         // reads that follow.
         EXPECT_FALSE(database_->performTransaction([&] {
           return database_->updateDailyCounts(
                      APMDailyCounts(database_->currentDay(), 0, 11, 11, 0, 0, 0), nullptr) &&
                  database_->dailyCounts(nullptr)->allEventsCount() == 11 && false;
         }));
       },
       expected},
      {"the counter as a real number, by another connection",
       [&] { otherConnection("UPDATE app_metadata SET daily_events_count = 12.0"); },
       with([](Answers& a) { a.eventsToday = 12; })},
      {"the database reset (a new store, its stamps start again)",
       [&] {
         // The reset replaces the store, and every answer returns to the defaults of an empty
         // database.
         platform::Error error;
         ASSERT_TRUE(database_->reset(&error)) << error.description();
       },
       with([](Answers& a) { a = Answers(); })},
  };
  // Each step is checked three times: once, again, and inside performReadsTogether. None of these
  // may leave a transaction open.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(answers(), step.expected) << step.what;
    // Asked again, and asked inside one transaction: the same.
    EXPECT_EQ(answers(), step.expected) << step.what << " (again)";
    Answers together;
    database_->performReadsTogether([&] { together = answers(); });
    EXPECT_EQ(together, step.expected) << step.what << " (together)";
    EXPECT_FALSE(database_->isInTransaction()) << step.what;
  }
}

// A stored metadata fingerprint must not make a later insert skip the row once the row is gone,
// whether it was removed through the database, by another connection, or by a rollback.
TEST_F(DatabaseKeptReadsTest, AMetadataRowRemovedAfterItWasStoredIsStoredAgain) {
  APMPBMeasurementBundle metadata;
  APMPBMessageSetString(metadata, APMPBMeasurementBundle::kAppId, "1:1:ios:kept");
  const std::string encoded = *metadata.protoBuffer();
  const int64_t fingerprint = APMDatabase::metadataFingerprint(encoded);
  // Counts rows for this fingerprint through a separate connection.
  auto rows = [&] {
    RawDatabase raw(databasePath());
    return raw.scalar("SELECT count(*) FROM raw_events_metadata WHERE metadata_fingerprint = " +
                      std::to_string(fingerprint));
  };
  struct Step {
    const char* what;
    std::function<void()> removal;
  } steps[] = {
      {"nothing removed", [] {}},
      {"removed through the database",
       [&] {
         ASSERT_TRUE(
             database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, nullptr));
       }},
      {"removed by another connection",
       [&] {
         RawDatabase raw(databasePath());
         ASSERT_EQ(raw.exec("DELETE FROM raw_events_metadata"), SQLITE_OK);
       }},
      {"removed in a transaction that stored it",
       [&] {
         // Stored and known inside the transaction, then rolled back with it.
         ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events_metadata", nullptr));
         // The row is deleted first so that the insert inside really writes it. The forced false
         // then rolls that write back.
         EXPECT_FALSE(database_->performTransaction([&] {
           return database_->insertIfNotExistsEncodedRawEventMetadata(encoded, fingerprint,
                                                                      nullptr) &&
                  false;
         }));
       }},
  };
  for (const Step& step : steps) {
    step.removal();
    platform::Error error;
    // After every removal the insert must store the row again, giving exactly one row with the
    // same bytes.
    ASSERT_TRUE(database_->insertIfNotExistsEncodedRawEventMetadata(encoded, fingerprint, &error))
        << step.what << ": " << error.description();
    EXPECT_EQ(rows(), "1") << step.what;
    auto stored = database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
    ASSERT_TRUE(stored) << step.what;
    EXPECT_EQ(*stored->protoBuffer(), encoded) << step.what;
  }
  platform::Error error;
  // Empty metadata is refused, and the test pins the error's text.
  EXPECT_FALSE(database_->insertIfNotExistsEncodedRawEventMetadata("", 0, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received empty measurement bundle metadata for getting dictionary representation");
}

// Each call to deleteRawEventsOverAbsoluteLimit returns how many rows it deleted, oldest rowid
// first, leaving two rows when the limit is 3.
TEST_F(DatabaseKeptReadsTest, TrimmingFollowsRowsRemovedOrAddedOutsideTheDatabase) {
  limits_->maxEventsStored_ = 3;  // two kept before an insert
  auto insert = [&](const std::string& name) {
    auto event = APMEvent::initWithOrigin("app", false, name, now(), 0, APMParameters{});
    ASSERT_TRUE(event && database_->insertRawEvent(*event, 1, false, nullptr)) << name;
  };
  auto names = [&] {
    RawDatabase raw(databasePath());
    return raw.scalar(
        "SELECT group_concat(name) FROM (SELECT name FROM raw_events ORDER BY rowid)");
  };
  insert("a");
  insert("b");
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  // Another connection adds one: the kept row-ID span must not hide it.
  {
    RawDatabase raw(databasePath());
    ASSERT_EQ(raw.exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                       "VALUES ('c', 1, 1, x'00')"),
              SQLITE_OK);
  }
  // "a", "b" and the other connection's "c" make 3 rows, so "a" is deleted.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(names(), "b,c");
  insert("d");
  // "b", "c" and "d" make 3 rows, so "b" is deleted.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(names(), "c,d");
  // Emptied at once, then filled again by the database alone.
  ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events", nullptr));
  // After the bulk delete nothing is over the limit.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  insert("e");
  insert("f");
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  insert("g");
  // "e", "f" and "g" make 3 rows, so "e" is deleted, leaving "f,g".
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(names(), "f,g");
}

}  // namespace
