/*
 * Exercises the raw-events table of the measurement database: events are inserted, read back whole
 * or through a per-row filter, counted, trimmed, updated and converted from row dictionaries.
 * Results are checked three ways: against direct SQL through a second connection (RawDatabase),
 * against the message runtime's own decoding, and against bytes spelt field by field. makeEvent
 * builds events, eventBytes builds hand-made event messages, and insertRow stores such bytes
 * unchanged. A splitmix64 generator drives a differential run that compares the bundle bytes of
 * each event read the kept way with the same event read the full way. Within a test, the order of
 * inserts decides row IDs and the oldest-first order the checks expect.
 */
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"
#include "testing/bytes.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

// Builds an event with origin "app" through initWithOrigin. A null result is reported, with the
// name, as a non-fatal failure and is still returned, so a caller that needs the event asserts on
// it first, as the purchase test does.
std::shared_ptr<APMEvent> makeEvent(std::string_view name, double timestamp,
                                    APMParameters parameters = {}, double previous = 0) {
  auto event = APMEvent::initWithOrigin("app", false, name, timestamp, previous, parameters);
  EXPECT_TRUE(event) << name;
  return event;
}

// An event message stored by hand, as an older or damaged file might hold it.
std::string eventBytes(const std::vector<std::pair<std::string, Value>>& params) {
  // Each pair becomes one EventParam carrying its name. Only string and integer values are
  // written, so a Value of any other kind (the empty Value in the refusal cases) leaves a
  // parameter with a name and no value.
  std::vector<APMPBEventParam> list;
  for (const auto& [name, value] : params) {
    APMPBEventParam param;
    APMPBMessageSetString(param, APMPBEventParam::kName, name);
    if (value.isString())
      APMPBMessageSetString(param, APMPBEventParam::kStringValue, *value.asString());
    if (value.isInt()) APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, *value.asInt());
    list.push_back(std::move(param));
  }
  // The message has no name field and a fixed timestamp of 1000 ms; the name is read from the
  // row's name column instead, as it is for rows insertRawEvent writes.
  APMPBEvent event;
  APMPBMessageSetArray(event, APMPBEvent::kParams, list);
  APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 1000);
  return *event.protoBuffer();
}

// Fixture over storage_test::DatabaseTest, which supplies database_, limits_ and databasePath();
// adds a way to put arbitrary bytes in the data column.
class DatabaseRawEventsTest : public storage_test::DatabaseTest {
 protected:
  // Inserts a row around insertRawEvent with fixed name "hand", timestamp 1.0 and fingerprint 5,
  // so the data bytes are stored exactly as given; is_realtime is not set here. ASSERT_TRUE in a
  // void helper ends only the helper on failure, not the calling test.
  void insertRow(const std::string& bytes) {
    ASSERT_TRUE(
        database_->insertDataType({{"name", Value("hand")},
                                   {"timestamp", Value(1.0)},
                                   {"metadata_fingerprint", Value(5)},
                                   {"data", Value(Value::Data(bytes.begin(), bytes.end()))}},
                                  APMDatabase::kRawEventsTable, nullptr));
  }
};

// Round trip: the columns hold what was inserted, the data blob decodes as an Event without a
// name, and the read-back event has the same origin, times and parameters, including an array of
// item dictionaries.
TEST_F(DatabaseRawEventsTest, EventsComeBackAsTheyWereStored) {
  Value::Dictionary item = {
      {"item_id", Value("sku-1")}, {"price", Value(9.99)}, {"quantity", Value(2)}};
  auto purchase = makeEvent("purchase", 1700000000.25,
                            {{"currency", APMValue("EUR")},
                             {"value", APMValue(19.98)},
                             {"count", APMValue(int64_t{3})},
                             {"items", APMValue(Value::Array{Value(item)})}},
                            1699999999.5);
  ASSERT_TRUE(purchase);
  // 77 and 78 are the metadata fingerprints; they come back in the third column, with the realtime
  // flag as 1 or 0 in the fourth.
  ASSERT_TRUE(database_->insertRawEvent(*purchase, 77, /*isRealtime=*/true, nullptr));
  ASSERT_TRUE(database_->insertRawEvent(*makeEvent("level_up", 1700000001.0), 78, false, nullptr));

  RawDatabase raw(databasePath());
  // A second connection on the same file, so this sees only what was committed; values come back
  // as text and rows in insertion order.
  EXPECT_EQ(raw.query("SELECT name, timestamp, metadata_fingerprint, is_realtime FROM raw_events"),
            (std::vector<std::vector<std::string>>{{"purchase", "1700000000.25", "77", "1"},
                                                   {"level_up", "1700000001.0", "78", "0"}}));
  // The stored message leaves the name to its column.
  auto rows =
      database_->store()->recordsForQuery("SELECT data FROM raw_events LIMIT 1", {}, nullptr);
  const Value::Data& bytes = *(*rows)[0].at("data").asData();
  // Decoded with the same limits the later tests use for the runtime's verdict.
  auto stored = APMPBEvent::initWithBuffer(std::string(bytes.begin(), bytes.end()),
                                           measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(APMPBMessageHasField(*stored, APMPBEvent::kName));

  // Rows come back oldest first, so index 0 is the purchase.
  auto events = database_->allRawEventsWithError(nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  const APMRawEventData& first = (*events)[0];
  EXPECT_EQ(first.metadataFingerprint(), 77);
  // SQLite assigns row IDs starting at 1 in an empty table.
  EXPECT_GT(first.rowID(), 0);
  EXPECT_EQ(first.rawEvent()->name(), "purchase");
  EXPECT_EQ(first.rawEvent()->origin(), "app");
  EXPECT_EQ(first.rawEvent()->timestamp(), 1700000000.25);
  EXPECT_EQ(first.rawEvent()->previousTimestamp(), 1699999999.5);
  // Equal parameters show the nested items array survives being stored and read.
  EXPECT_EQ(first.rawEvent()->parameters(), purchase->parameters());
}

// The stored message is the event's message without its name, whether it is written straight
// from the event or, for a shape the direct writer leaves to the message runtime (which drops an
// array inside an array item and a text that is not UTF-8), built as a message.
TEST_F(DatabaseRawEventsTest, TheStoredMessageIsTheEventsMessageWithoutItsNameForEveryShape) {
  // Event 0 carries each value shape the direct writer handles: negative integer, double, UTF-8
  // text and an array of dictionaries. Events 2 and 3 are then given the two shapes it leaves to
  // the message runtime.
  std::vector<std::shared_ptr<APMEvent>> events = {
      makeEvent("level_up", 1700000000.25,
                {{"count", APMValue(int64_t{-3})},
                 {"score", APMValue(2.5)},
                 {"word", APMValue("h\xc3\xa9llo")},
                 {"items", APMValue(Value::Array{Value(Value::Dictionary{{"id", Value("a")}})})}},
                1699999999.5),
      makeEvent("level_up", 1700000001.0), makeEvent("level_up", 1700000002.0),
      makeEvent("level_up", 1700000003.0)};
  ASSERT_TRUE(events[2] && events[3]);
  // An item whose inner value is itself an array, one of the shapes the runtime drops.
  events[2]->setParameter("items",
                          APMValue(Value::Array{Value(Value::Dictionary{
                              {"id", Value("b")}, {"inner", Value(Value::Array{Value(1)})}})}));
  // A single byte that is not valid UTF-8 as a text value.
  events[3]->setParameter("word", APMValue(std::string("\xff")));
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(events[i]);
    ASSERT_TRUE(database_->insertRawEvent(*events[i], 7, false, nullptr)) << i;
  }
  // ORDER BY rowid pairs each stored row with the event at the same index.
  auto rows = database_->store()->recordsForQuery("SELECT data FROM raw_events ORDER BY rowid", {},
                                                  nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // The expected bytes are the event's own message with the name cleared, the form
    // insertRawEvent must store whichever writer produced it.
    APMPBEvent message = events[i]->protoEvent();
    APMPBMessageClearField(message, APMPBEvent::kName);
    const std::string expected = message.protoBuffer().value();
    const Value::Data& data = *(*rows)[i].at("data").asData();
    // Comparing hex strings makes a mismatch print readable bytes, and << i names the event.
    EXPECT_EQ(absl::BytesToHexString(std::string(data.begin(), data.end())),
              absl::BytesToHexString(expected))
        << i;
  }
}

// Five events e0..e4 at times 100..104 alternate fingerprints 0 and 1 (i % 2), so fingerprint 0
// holds e0, e2 and e4 in that order.
TEST_F(DatabaseRawEventsTest, EventsOfOneFingerprintComeOldestFirstThroughTheFilter) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(database_->insertRawEvent(*makeEvent(absl::StrCat("e", i), 100.0 + i), i % 2, false,
                                          nullptr));
  }
  // The filter gets the running index of each row of fingerprint 0 and refuses at index 2 (e4),
  // which ends the read, so only e0 and e2 come back.
  auto even = database_->rawEventsWithMetadataFingerprint(
      0, nullptr, [](size_t index, const APMDatabase::RawEventColumns&) { return index < 2; });
  ASSERT_TRUE(even);
  ASSERT_EQ(even->size(), 2u);
  EXPECT_EQ((*even)[0].rawEvent()->name(), "e0");
  EXPECT_EQ((*even)[1].rawEvent()->name(), "e2");
  // A fingerprint with no rows gives an empty list, not a failure.
  auto none = database_->rawEventsWithMetadataFingerprint(
      9, nullptr, [](size_t, const APMDatabase::RawEventColumns&) { return true; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(1, nullptr), true);
  EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(9, nullptr), false);
  // Every row was inserted with isRealtime false.
  EXPECT_EQ(database_->containsRealtimeRawEventsWithError(nullptr), false);
  // The latest time is the largest stored timestamp, 104 from e4.
  EXPECT_EQ(database_->queryLatestRawEventTime(nullptr), 104.0);
  // The next fingerprint follows the oldest row: e0 gives 0. After deleting up to e0's row ID, e1
  // is oldest and the answer is 1, although rows of fingerprint 0 (e2, e4) remain.
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(nullptr), 0);
  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID((*even)[0].rowID(), nullptr));
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(nullptr), 1);
}

// The answers the upload schedule asks for after each stored event are kept between changes of
// the table; every way the table can change, through this connection or another, in a
// transaction that commits or one that rolls back, gives the answers a scan would give.
TEST_F(DatabaseRawEventsTest, TheScheduleAnswersFollowEveryChangeOfTheTable) {
  // The three answers the schedule reads after each change. The defaulted == compares them in one
  // check, and value_or(false) counts a failed query as false.
  struct Answers {
    bool empty;
    std::optional<double> latest;
    bool realtime;
    bool operator==(const Answers&) const = default;
  };
  auto answers = [&] {
    return Answers{database_->isRawEventsTableEmpty(nullptr).value_or(false),
                   database_->queryLatestRawEventTime(nullptr),
                   database_->containsRealtimeRawEventsWithError(nullptr).value_or(false)};
  };
  auto insert = [&](double timestamp, bool realtime) {
    return database_->insertRawEvent(*makeEvent("e", timestamp), 1, realtime, nullptr);
  };
  // Each step applies its change, then names the answers a full scan would give. Steps run in
  // order, so each expected value depends on the rows left by the earlier steps.
  struct Step {
    const char* what;
    std::function<void()> change;
    Answers expected;
  } steps[] = {
      {"nothing stored", [] {}, {true, std::nullopt, false}},
      {"an insert", [&] { ASSERT_TRUE(insert(200, false)); }, {false, 200.0, false}},
      {"an earlier one", [&] { ASSERT_TRUE(insert(150, false)); }, {false, 200.0, false}},
      {"a real-time one", [&] { ASSERT_TRUE(insert(250, true)); }, {false, 250.0, true}},
      {"a rolled-back insert",
       [&] {
         // The body inserts and then returns false, so the transaction rolls back; the 900 row
         // must not show up as the latest time.
         EXPECT_FALSE(database_->performTransaction([&] { return insert(900, false) && false; }));
       },
       {false, 250.0, true}},
      {"a committed insert in a transaction",
       [&] { ASSERT_TRUE(database_->performTransaction([&] { return insert(300, false); })); },
       {false, 300.0, true}},
      {"a delete by row ID",
       [&] {
         // Rows so far are 200, 150, 250 (realtime) and 300, so the third is the 250 row. Deleting
         // through it removes the only realtime row, so realtime turns false while 300 stays
         // latest.
         RawDatabase raw(databasePath());
         const int64_t third =
             std::stoll(raw.scalar("SELECT rowid FROM raw_events LIMIT 1 OFFSET 2"));
         ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(third, nullptr));
       },
       {false, 300.0, false}},
      {"another connection's insert",
       [&] {
         // A second connection writes without this one knowing; its realtime 400 row must still be
         // seen, so kept answers cannot follow only this connection's own writes.
         RawDatabase raw(databasePath());
         ASSERT_EQ(raw.exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                            "is_realtime) VALUES ('x', 400, 1, x'00', 1)"),
                   SQLITE_OK);
       },
       {false, 400.0, true}},
      {"the table emptied at once",
       [&] { ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events", nullptr)); },
       {true, std::nullopt, false}},
      {"an insert after that", [&] { ASSERT_TRUE(insert(50, false)); }, {false, 50.0, false}},
      // The kept answers are carried over an insert only when that row was the table's one
      // change: here the insert also empties the table.
      {"an insert that changes more than its row",
       [&] {
         RawDatabase raw(databasePath());
         // The trigger deletes every row when a row with timestamp 999 arrives, so that insert
         // itself leaves the table empty.
         ASSERT_EQ(raw.exec("CREATE TRIGGER sweep AFTER INSERT ON raw_events WHEN NEW.timestamp "
                            "= 999 BEGIN DELETE FROM raw_events; END"),
                   SQLITE_OK);
         answers();  // all of them known before the insert
         ASSERT_TRUE(insert(999, true));
       },
       {true, std::nullopt, false}},
  };
  // Each step's answers are read twice: a value kept by the first read must equal what a fresh
  // scan gives.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(answers(), step.expected) << step.what;
    // Asked again without a change: the same.
    EXPECT_EQ(answers(), step.expected) << step.what << " (again)";
  }
}

// The filter sees each row's columns as stored; a column of another SQLite type (or an empty blob)
// is absent, and such a row does not convert while the others still do.
TEST_F(DatabaseRawEventsTest, TheFilterSeesTheStoredColumnsAndOddTypesReadAsAbsent) {
  // good holds only an origin parameter, the least a message needs to make an event.
  const std::string good = eventBytes({{"_o", Value("app")}});
  insertRow(good);
  RawDatabase raw(databasePath());
  // Three more rows of fingerprint 5 with odd column types: a name stored as a blob with text
  // timestamp and text data; an integer timestamp with an empty blob; and good's bytes under the
  // name "whole" with an integer timestamp.
  ASSERT_EQ(raw.exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES "
                     "(x'6e', 'soon', 5, 'text'),"
                     "('e2', 7, 5, x''),"
                     "('whole', 3, 5, x'" +
                     absl::BytesToHexString(good) + "')"),
            SQLITE_OK);
  std::vector<APMDatabase::RawEventColumns> seen;
  std::vector<std::string> names;
  auto events = database_->rawEventsWithMetadataFingerprint(
      5, nullptr, [&](size_t index, const APMDatabase::RawEventColumns& row) {
        // index counts the rows offered to the filter, from 0, so it equals how many were seen
        // before.
        EXPECT_EQ(index, seen.size());
        seen.push_back(row);
        // A name that is not text reads as absent.
        names.push_back(row.name ? std::string(*row.name) : "<none>");
        return true;
      });
  // All four rows reach the filter in row order, including the two that cannot convert.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(names, (std::vector<std::string>{"hand", "<none>", "e2", "whole"}));
  EXPECT_EQ(seen[0].timestamp, 1.0);
  EXPECT_EQ(seen[0].metadataFingerprint, 5);
  ASSERT_TRUE(seen[0].data);
  EXPECT_EQ(seen[0].data->size(), good.size());
  // Consecutive row IDs show the hand-inserted rows follow the first directly.
  EXPECT_EQ(*seen[1].rowID, *seen[0].rowID + 1);
  EXPECT_FALSE(seen[1].timestamp);  // text
  EXPECT_FALSE(seen[1].data);       // text
  // An integer timestamp reads as the number 7.0; only text fails to read.
  EXPECT_EQ(seen[2].timestamp, 7.0);
  EXPECT_FALSE(seen[2].data);  // empty blob
  EXPECT_EQ(seen[3].timestamp, 3.0);
  // The rows with no data are left out; the others convert.
  ASSERT_TRUE(events);
  // Only hand and whole have data and convert. The text-data and empty-blob rows are dropped
  // without failing the whole read.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].rawEvent()->name(), "hand");
  EXPECT_EQ((*events)[1].rawEvent()->name(), "whole");
  EXPECT_EQ((*events)[1].rawEvent()->timestamp(), 3.0);
  // The converted event keeps the row ID the filter saw for that row.
  EXPECT_EQ((*events)[1].rowID(), *seen[3].rowID);

  // The filter ends the read: the rows after the refused one are not seen.
  seen.clear();
  // The filter accepts the first row (seen.size() is 1) and refuses the second, so one event comes
  // back and the filter is not called a third time.
  events = database_->rawEventsWithMetadataFingerprint(
      5, nullptr, [&](size_t, const APMDatabase::RawEventColumns& row) {
        seen.push_back(row);
        return seen.size() < 2;
      });
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  EXPECT_EQ(seen.size(), 2u);
}

// On an empty table both lookups give nullopt without setting the error, so no rows and a failed
// query stay distinct.
TEST_F(DatabaseRawEventsTest, AnEmptyTable) {
  platform::Error error;
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(&error), std::nullopt);
  EXPECT_FALSE(APMStorageErrorIsSet(error));
  EXPECT_EQ(database_->queryLatestRawEventTime(&error), std::nullopt);
  EXPECT_FALSE(APMStorageErrorIsSet(error));
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), true);
}

TEST_F(DatabaseRawEventsTest, TrimmingCountsRowsNotTheSpanOfTheirIDs) {
  limits_->maxEventsStored_ = 3;  // two are kept before an insert
  for (int i = 0; i < 5; ++i) {
    // e0..e4 get row IDs 1..5 and timestamps 0..4.
    ASSERT_TRUE(database_->insertRawEvent(*makeEvent(absl::StrCat("e", i), i), 1, false, nullptr));
  }
  // Rows 1 and 5 are left: two rows far apart are within the limit.
  ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM raw_events WHERE rowid BETWEEN 2 AND 4",
                                             nullptr));
  // Rows 1 and 5 remain. A count based on the ID span (5 - 1 + 1 = 5) would trim; counting the 2
  // rows keeps both.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  ASSERT_TRUE(database_->insertRawEvent(*makeEvent("e5", 5), 1, false, nullptr));
  // The e5 insert makes three rows; keeping two before an insert means one goes, and it is the
  // oldest, e0 at row 1, leaving e4 and e5.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);  // the oldest, row 1
  platform::Error error;
  auto rows =
      database_->store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, &error);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*rows->at(0).at("name").asString(), "e4");
  EXPECT_EQ(*rows->at(1).at("name").asString(), "e5");
}

// Three stored rows is already too many to take another under a limit of 3, so trimming removes e0
// and the next insert lands exactly at the limit.
TEST_F(DatabaseRawEventsTest, TrimmingKeepsRoomForOneMoreWithinTheLimit) {
  limits_->maxEventsStored_ = 3;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(database_->insertRawEvent(*makeEvent(absl::StrCat("e", i), i), 1, false, nullptr));
  }
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  ASSERT_TRUE(database_->insertRawEvent(*makeEvent("e3", 3), 1, false, nullptr));
  RawDatabase raw(databasePath());
  // The ordered subquery fixes the order group_concat joins the names in.
  EXPECT_EQ(
      raw.scalar("SELECT group_concat(name) FROM (SELECT name FROM raw_events ORDER BY rowid)"),
      "e1,e2,e3");
  EXPECT_EQ(database_->allRawEventsWithError(nullptr)->size(), 3u);
}

// Each refusal has code 2 and a message naming its reason.
TEST_F(DatabaseRawEventsTest, RowsThatDoNotMakeAnEventAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::pair<std::string, Value>> params;
    const char* message;
  } cases[] = {
      {{{"k", Value("v")}}, "Cannot create an event from database. Missing origin parameter"},
      {{{"_o", Value(5)}},
       "Cannot create an event from database. Origin parameter is not a string"},
      // A parameter with a name and no value of any kind.
      {{{"_o", Value("app")}, {"empty", Value()}}, "Failed to parse event params from data"},
  };
  for (const Case& c : cases) {
    std::string bytes = eventBytes(c.params);
    platform::Error error;
    // Every column besides data is valid, so only the message bytes decide the outcome.
    auto converted = database_->rawEventDataFromDictionary(
        {{"rowid", Value(1)},
         {"name", Value("n")},
         {"timestamp", Value(1.0)},
         {"metadata_fingerprint", Value(1)},
         {"data", Value(Value::Data(bytes.begin(), bytes.end()))}},
        &error);
    EXPECT_FALSE(converted) << c.message;
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  platform::Error error;
  // With no data column the conversion fails before any decoding.
  EXPECT_FALSE(database_->rawEventDataFromDictionary({{"rowid", Value(1)}}, &error));
  EXPECT_EQ(error.localizedDescription(), "Unable to find event data in the database dictionary");
  // A one-byte blob that is not a valid message gives the parse failure.
  EXPECT_FALSE(database_->rawEventDataFromDictionary(
      {{"rowid", Value(1)}, {"metadata_fingerprint", Value(1)}, {"data", Value(Value::Data{0xff})}},
      &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to parse event from data");

  // A table of such rows: each is left out; only rows, none of which convert, give nothing.
  insertRow(eventBytes({{"k", Value("v")}}));
  // The table holds only one row and it cannot convert, so the read gives no result rather than an
  // empty list.
  auto events = database_->rawEventsWithMetadataFingerprint(
      5, &error, [](size_t, const APMDatabase::RawEventColumns&) { return true; });
  EXPECT_FALSE(events);
  // Once a row that converts is added, the failing row is dropped and the good one returned.
  insertRow(eventBytes({{"_o", Value("app")}}));
  events = database_->rawEventsWithMetadataFingerprint(
      5, nullptr, [](size_t, const APMDatabase::RawEventColumns&) { return true; });
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  EXPECT_EQ(database_->allRawEventsWithError(nullptr)->size(), 1u);
}

// The database reads stored event messages itself; a row must decode there exactly when the
// message runtime decodes it, and give the same parameters. Bytes spelt from the definition:
// Event {1 params, 2 name, 3 timestamp_millis, 4 previous_timestamp_millis},
// EventParam {1 name, 2 string_value, 3 int_value, 4 float_value, 5 double_value, 6 param_value}.
TEST_F(DatabaseRawEventsTest, StoredMessagesDecodeExactlyWhenTheMessageRuntimeDecodesThem) {
  using testing_support::delimitedBytes;
  using testing_support::keyBytes;
  using testing_support::varintBytes;
  // origin is the params entry _o = "app", spelt with the field numbers given above.
  const std::string origin = delimitedBytes(1, delimitedBytes(1, "_o") + delimitedBytes(2, "app"));
  auto text = [](const std::string& name, const std::string& value) {
    return delimitedBytes(1, delimitedBytes(1, name) + delimitedBytes(2, value));
  };
  // deep starts as an EventParam named leaf with integer value 1 and is then wrapped 101 times in
  // param_value, nesting deeper than decoding accepts.
  std::string deep = absl::StrCat(delimitedBytes(1, "leaf"), keyBytes(3, 0), varintBytes(1));
  for (int i = 0; i < 101; ++i) deep = delimitedBytes(6, deep);
  struct Case {
    std::string label;
    std::string bytes;
    int errorCode;  // 0: decodes; 3: not a message; 2: a message that makes no event
    APMParameters parameters = {};
  };
  // Each case gives the bytes, the expected error code and, for code 0, the parameters besides the
  // origin.
  const std::vector<Case> cases = {
      {"plain",
       origin + text("word", "hi") + keyBytes(4, 0) + varintBytes(1500),
       0,
       {{"word", APMValue("hi")}}},
      {"unknown fields are skipped",
       origin + keyBytes(9, 0) + varintBytes(7) +
           delimitedBytes(1, delimitedBytes(1, "n") + keyBytes(3, 0) + varintBytes(5) +
                                 delimitedBytes(12, "x")),
       0,
       {{"n", APMValue(int64_t{5})}}},
      {"a repeated text keeps its first value, a repeated number its last",
       origin + delimitedBytes(1, delimitedBytes(1, "a") + delimitedBytes(1, "b") + keyBytes(3, 0) +
                                      varintBytes(1) + keyBytes(3, 0) + varintBytes(2)),
       0,
       {{"a", APMValue(int64_t{2})}}},
      {"nested items",
       origin +
           delimitedBytes(1, delimitedBytes(1, "items") +
                                 delimitedBytes(6, delimitedBytes(6, delimitedBytes(1, "id") +
                                                                         delimitedBytes(2, "s")))),
       0,
       {{"items", APMValue(Value::Array{Value(Value::Dictionary{{"id", Value("s")}})})}}},
      {"a zero key", origin + std::string(1, '\0'), 3},
      {"params as a number", origin + keyBytes(1, 0) + varintBytes(1), 3},
      {"a time as text", origin + delimitedBytes(3, "1"), 3},
      {"an integer value as 64 bits",
       origin + delimitedBytes(1, delimitedBytes(1, "n") + keyBytes(3, 1) + std::string(8, '\0')),
       3},
      {"cut short", origin + keyBytes(1, 2) + varintBytes(10) + "ab", 3},
      {"a group", origin + keyBytes(9, 3), 3},
      {"nested too deep", origin + delimitedBytes(1, deep), 3},
      {"only a float value",
       origin + delimitedBytes(1, delimitedBytes(1, "f") + keyBytes(4, 5) + std::string(4, '\0')),
       2},
      {"no origin", text("word", "hi"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The runtime must decode a case exactly when the database treats it as a message (code other
    // than 3), which ties the two verdicts together.
    EXPECT_EQ(APMPBEvent::initWithBuffer(c.bytes, measurement_messages::kDecodeLimitsForOwnBytes)
                  .has_value(),
              c.errorCode != 3);
    platform::Error error;
    auto converted = database_->rawEventDataFromDictionary(
        {{"rowid", Value(1)},
         {"name", Value("n")},
         {"timestamp", Value(2.0)},
         {"metadata_fingerprint", Value(1)},
         {"data", Value(Value::Data(c.bytes.begin(), c.bytes.end()))}},
        &error);
    // For refused rows only the code is checked; the two codes tell a bad message apart from a
    // good message that makes no event.
    if (c.errorCode != 0) {
      EXPECT_FALSE(converted);
      EXPECT_EQ(error.code(), c.errorCode);
      continue;
    }
    ASSERT_TRUE(converted);
    APMParameters expected = c.parameters;
    // The origin stays among the parameters, so it is added to each expected set.
    expected.insert_or_assign("_o", APMValue("app"));
    EXPECT_EQ(converted->rawEvent()->parameters(), expected);
  }
}

// A row in exactly the form the database writes is kept as its parameter bytes; any other form
// (which decoding and encoding again would not give back byte for byte) is decoded the full way.
// Either way the event has the parameters the full way gives.
TEST_F(DatabaseRawEventsTest, OnlyRowsInTheWrittenFormAreKeptAsTheirBytes) {
  using testing_support::delimitedBytes;
  using testing_support::keyBytes;
  using testing_support::varintBytes;
  auto entry = [](const std::string& name, const std::string& value) {
    return delimitedBytes(1, delimitedBytes(1, name) + value);
  };
  auto text = [&](const std::string& name, const std::string& value) {
    return entry(name, delimitedBytes(2, value));
  };
  auto integer = [&](const std::string& name, uint64_t value) {
    return entry(name, keyBytes(3, 0) + varintBytes(value));
  };
  const std::string origin = text("_o", "app");
  // time is timestamp_millis 2000 written as a varint.
  const std::string time = keyBytes(3, 0) + varintBytes(2000);
  // 5 as a two-byte varint; an entry whose length is a two-byte varint.
  const std::string longFive("\x85\x00", 2);
  const std::string body = delimitedBytes(1, "n") + keyBytes(3, 0) + varintBytes(5);
  // A params entry whose length takes two bytes: the low seven bits with the continuation bit set,
  // then a zero byte. It decodes the same but is not the shortest form.
  const std::string longEntry = keyBytes(1, 2) +
                                std::string(1, static_cast<char>(body.size() | 0x80)) +
                                std::string(1, '\0') + body;
  struct Case {
    std::string label;
    std::string parameterBytes;  // the parameter entries
    std::string rest;            // what follows them
    // Whether the row must be kept as its parameter bytes rather than decoded the full way.
    bool kept;
    APMParameters parameters;  // without "_o"
    double previous = 0;
  };
  // Kept cases are in the writer's exact form; each other case alters one detail (encoding length,
  // order, repetition, an unknown field, a rule or sanitising) that re-encoding would not
  // reproduce.
  const std::vector<Case> cases = {
      {"as written",
       origin + integer("n", 5) + text("w", "hi"),
       time,
       true,
       {{"n", APMValue(int64_t{5})}, {"w", APMValue("hi")}}},
      {"a previous time and a negative number",
       origin + integer("n", ~uint64_t{0}),
       time + keyBytes(4, 0) + varintBytes(1500),
       true,
       {{"n", APMValue(int64_t{-1})}},
       1.5},
      {"a double",
       origin + entry("d", keyBytes(5, 1) + std::string("\0\0\0\0\0\0\x04\x40", 8)),
       time,
       true,
       {{"d", APMValue(2.5)}}},
      {"a longer form of a number",
       origin + entry("n", keyBytes(3, 0) + longFive),
       time,
       false,
       {{"n", APMValue(int64_t{5})}}},
      {"a longer form of a length", origin + longEntry, time, false, {{"n", APMValue(int64_t{5})}}},
      {"names out of order",
       origin + integer("z", 1) + integer("a", 2),
       time,
       false,
       {{"a", APMValue(int64_t{2})}, {"z", APMValue(int64_t{1})}}},
      {"a repeated name",
       origin + integer("a", 1) + integer("a", 2),
       time,
       false,
       {{"a", APMValue(int64_t{2})}}},
      {"the value before the name",
       origin + delimitedBytes(1, keyBytes(3, 0) + varintBytes(4) + delimitedBytes(1, "n")),
       time,
       false,
       {{"n", APMValue(int64_t{4})}}},
      {"an unknown field",
       origin + integer("n", 5),
       time + keyBytes(9, 0) + varintBytes(1),
       false,
       {{"n", APMValue(int64_t{5})}}},
      {"no time", origin + integer("n", 5), "", true, {{"n", APMValue(int64_t{5})}}},
      // Its value rule drops "_c" when "value" is not a number.
      {"a conversion", integer("_c", 1) + origin + text("value", "abc"), time, false, {}},
      {"text that is not UTF-8", origin + text("w", "\xff"), time, false, {}},
      {"a name sanitising changes", origin + integer("bad name", 1), time, false, {}},
      {"an array", origin + entry("items", delimitedBytes(6, text("id", "s"))), time, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The row's data is the parameter entries followed by the times and any extra fields.
    const std::string bytes = c.parameterBytes + c.rest;
    auto converted = database_->rawEventDataFromDictionary(
        {{"rowid", Value(1)},
         {"name", Value("n")},
         {"timestamp", Value(2.0)},
         {"metadata_fingerprint", Value(1)},
         {"data", Value(Value::Data(bytes.begin(), bytes.end()))}},
        nullptr);
    ASSERT_TRUE(converted);
    const APMEvent& event = *converted->rawEvent();
    // storedParameters is non-null only for a kept row, and then holds just the parameter entries,
    // without the times.
    const std::string* stored = event.storedParameters();
    EXPECT_EQ(stored != nullptr, c.kept);
    if (stored != nullptr) {
      EXPECT_EQ(*stored, c.parameterBytes);
    }
    // A previous_timestamp_millis of 1500 reads as 1.5 seconds; without it the previous time is 0.
    EXPECT_EQ(event.previousTimestamp(), c.previous);
    // The full way: the decoded parameters given to the initialiser, which sanitises them.
    if (c.kept || !c.parameters.empty()) {
      APMParameters expected = c.parameters;
      expected.insert_or_assign("_o", APMValue("app"));
      EXPECT_EQ(event.parameters(), expected);
    }
  }
}

// A deterministic source of choices (splitmix64): the same rows on every run and platform.
class RowGenerator {
 public:
  // Adds a fixed increment to the state and mixes the result, so the sequence depends only on the
  // starting state.
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // Maps the next value into 0..bound-1 by remainder; bound must be nonzero.
  size_t below(size_t bound) { return static_cast<size_t>(next() % bound); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  // Fixed seed, so every run generates the same rows.
  uint64_t state_ = 55;
};

// What a bundle carries for the event: an event still kept as its stored parameter messages goes
// in as those bytes followed by its name and times; any other is encoded from its parameters.
std::string bundledBytes(const APMEvent& event) {
  // For a kept event the params field is cleared and the stored entries go in front, so the bytes
  // match a full encode only if the kept entries equal what encoding the parameters would give.
  APMPBEvent message = event.protoEvent();
  if (const std::string* stored = event.storedParameters()) {
    APMPBMessageClearField(message, APMPBEvent::kParams);
    return *stored + message.protoBuffer().value();
  }
  return message.protoBuffer().value();
}

// Differential: generated rows in the form the database writes (with the names that decoding
// rules treat specially among them) are read the kept way and, with an unknown field added that
// the scan refuses and decoding skips, the full way. The bundle bytes of the two must be equal.
TEST_F(DatabaseRawEventsTest, KeptEventsBundleAsFullDecodingDoes) {
  using testing_support::delimitedBytes;
  using testing_support::keyBytes;
  using testing_support::varintBytes;
  // Among the event names, _ai and ad_impression have rules that may change parameters; the others
  // include plain ones such as level_up.
  static const char* const kEventNames[] = {
      "_ai",         "ad_impression", "in_app_purchase",   "_iap", "purchase", "level_up", "_e",
      "screen_view", "_vs",           "ecommerce_purchase"};
  static const char* const kOrigins[] = {"app", "auto", "app+gtm"};
  // Among the parameter names are ones decoding treats specially and "bad name", which sanitising
  // changes.
  static const char* const kParameterNames[] = {
      "_c",    "_err",  "_ev",   "_el",     "_r",       "_dbg",     "_et",        "currency",
      "value", "count", "score", "item_id", "bad name", "_ltv_USD", "firebase_x", "quantity"};
  static const char* const kTexts[] = {"",    "EUR",          "USD", "eu",    "EURO",        "1.5",
                                       "abc", "h\xc3\xa9llo", "-3",  "value", "\xe2\x82\xac"};
  // Integers include 0, ±1 and both 64-bit extremes, so varints of every length are produced.
  static const int64_t kIntegers[] = {0, 1, -1, 2, 18, 19, 100, 1 << 20, INT64_MAX, INT64_MIN};
  static const double kDoubles[] = {0.0,
                                    0.5,
                                    -2.25,
                                    1e300,
                                    19.99,
                                    -0.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity()};
  auto text = [](const std::string& value) { return delimitedBytes(2, value); };
  auto integer = [](int64_t value) {
    return keyBytes(3, 0) + varintBytes(static_cast<uint64_t>(value));
  };
  // Writes the double's bits least significant byte first after a double_value key, whatever the
  // host's byte order.
  auto real = [](double value) {
    std::string bytes(8, '\0');
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (8 * i));
    return keyBytes(5, 1) + bytes;
  };

  RowGenerator generator;
  constexpr int kRows = 20000;
  std::map<std::string, int> keptByName;
  std::map<std::string, int> rowsByName;
  int kept = 0;
  int differing = 0;
  for (int row = 0; row < kRows; ++row) {
    const std::string name = generator.pick(kEventNames);
    // The parameters in name order (std::map's, the stored order), "_o" always among them.
    std::map<std::string, std::string> values;
    values["_o"] = text(generator.pick(kOrigins));
    // Up to five extra parameters; a repeated name overwrites the earlier value, so a row may hold
    // fewer.
    const size_t count = generator.below(6);
    for (size_t i = 0; i < count; ++i) {
      const std::string parameter = generator.pick(kParameterNames);
      switch (generator.below(3)) {
        case 0:
          values[parameter] = text(generator.pick(kTexts));
          break;
        case 1:
          values[parameter] = integer(generator.pick(kIntegers));
          break;
        default:
          values[parameter] = real(generator.pick(kDoubles));
          break;
      }
    }
    std::string bytes;
    for (const auto& [parameter, value] : values) {
      // Entries follow std::map's name order, the order the database stores them in.
      bytes += delimitedBytes(1, delimitedBytes(1, parameter) + value);
    }
    // Times lie within a million milliseconds of a fixed base; half the rows also get a previous
    // time 1500 ms earlier.
    const int64_t millis = 1'700'000'000'000 + static_cast<int64_t>(generator.below(1'000'000));
    bytes += keyBytes(3, 0) + varintBytes(static_cast<uint64_t>(millis));
    if (generator.below(2) == 0) {
      bytes += keyBytes(4, 0) + varintBytes(static_cast<uint64_t>(millis - 1500));
    }
    // Event has no field 9, so this copy cannot be kept; it must decode the full way to the same
    // event.
    const std::string unknown = bytes + keyBytes(9, 0) + varintBytes(1);
    auto read = [&](const std::string& data) {
      return database_->rawEventDataFromDictionary(
          {{"rowid", Value(1)},
           {"name", Value(name)},
           {"timestamp", Value(static_cast<double>(millis) / 1000.0)},
           {"metadata_fingerprint", Value(1)},
           {"data", Value(Value::Data(data.begin(), data.end()))}},
          nullptr);
    };
    std::optional<APMRawEventData> keptWay = read(bytes);
    std::optional<APMRawEventData> fullWay = read(unknown);
    // Both forms must agree on whether the row converts at all, and the bytes are printed if they
    // do not.
    ASSERT_EQ(keptWay.has_value(), fullWay.has_value()) << absl::BytesToHexString(bytes);
    ++rowsByName[name];
    if (!keptWay) continue;
    // The copy with the unknown field must never come out kept.
    ASSERT_EQ(fullWay->rawEvent()->storedParameters(), nullptr);
    if (keptWay->rawEvent()->storedParameters() != nullptr) {
      ++kept;
      ++keptByName[name];
    }
    // Only the first five differing rows are reported with their bytes; differing counts them all.
    if (bundledBytes(*keptWay->rawEvent()) != bundledBytes(*fullWay->rawEvent())) {
      if (++differing <= 5) {
        ADD_FAILURE() << "event " << name << ": " << absl::BytesToHexString(bytes);
      }
    }
  }
  EXPECT_EQ(differing, 0);
  // The rows reach both ways: most are kept, and every event name is generated.
  EXPECT_GT(kept, kRows / 4);
  for (const char* name : kEventNames) EXPECT_GT(rowsByName[name], kRows / 20) << name;
  // Events whose parameters a rule may change are never kept.
  EXPECT_EQ(keptByName["_ai"], 0);
  EXPECT_EQ(keptByName["ad_impression"], 0);
  EXPECT_GT(keptByName["level_up"], 0);
}

TEST_F(DatabaseRawEventsTest, UpdateRewritesTheStoredRow) {
  ASSERT_TRUE(database_->insertRawEvent(*makeEvent("e", 1.0), 1, false, nullptr));
  // A copy of the stored row, carrying its row ID for the update.
  auto stored = (*database_->allRawEventsWithError(nullptr))[0];
  stored.rawEvent()->setRealtime(true);
  stored.rawEvent()->setParameter("extra", APMValue(int64_t{7}));
  // updateRawEvent rewrites the row with that ID, including the realtime flag and the new
  // parameter.
  ASSERT_TRUE(database_->updateRawEvent(stored, nullptr));
  auto read = (*database_->allRawEventsWithError(nullptr))[0];
  EXPECT_TRUE(read.rawEvent()->isRealtime());
  EXPECT_EQ(read.rawEvent()->parameters().at("extra"), APMValue(int64_t{7}));
  // The realtime answer follows the update as well as inserts.
  EXPECT_EQ(database_->containsRealtimeRawEventsWithError(nullptr), true);

  // Row ID 999 is not in the table, so the update finds nothing and reports that.
  auto missing = APMRawEventData::initWithRawEvent(makeEvent("e", 1.0), 999, 1);
  platform::Error error;
  EXPECT_FALSE(database_->updateRawEvent(*missing, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
}

TEST(RawEventDataTest, RefusesAMissingEventOrANegativeRowID) {
  // Captures log codes so each refusal can be checked by its number.
  APMScopedMonitor log;
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(nullptr, 1, 1));
  EXPECT_TRUE(log.logged(28000));
  auto event = APMEvent::initWithOrigin("app", false, "e", 1, 0, APMParameters{});
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(event, -1, 1));
  EXPECT_TRUE(log.logged(28001));
  // Row ID 0 is accepted; only negative IDs are refused.
  EXPECT_TRUE(APMRawEventData::initWithRawEvent(event, 0, 1));
}

}  // namespace
