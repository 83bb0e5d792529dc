/*
 * Tests the audience storage of the measurement database: event and property filters, filter
 * results, conditional user properties, complex main events, capped conversion-value rows and
 * filter-arrival generations. Each test writes through the fixture's database_ and reads back
 * through it, and often checks stored rows directly with a RawDatabase opened on databasePath().
 * The fixture's clock (now, advance) places conditional properties in time, and the helpers above
 * the tests build serialized filters so that flags read back can be traced to the stored bytes.
 * Failure cases pass a platform::Error and compare its description or code.
 */
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

// Serializes a property filter named "p" with the three given flags; tests store these bytes as a
// filter's data, so the flags read back show whether they came from the data or from the record's
// constructor.
std::string propertyFilterData(bool sessionScoped, bool dynamic, bool sequence) {
  APMPBPropertyFilter filter;
  APMPBMessageSetString(filter, APMPBPropertyFilter::kPropertyName, "p");
  APMPBMessageSetBool(filter, APMPBPropertyFilter::kSessionScoped, sessionScoped);
  APMPBMessageSetBool(filter, APMPBPropertyFilter::kDynamic, dynamic);
  APMPBMessageSetBool(filter, APMPBPropertyFilter::kSequence, sequence);
  return *filter.protoBuffer();
}

// Serializes an event filter named "e" with the three given flags, for the same use as
// propertyFilterData.
std::string eventFilterData(bool sessionScoped, bool dynamic, bool sequence) {
  APMPBEventFilter filter;
  APMPBMessageSetString(filter, APMPBEventFilter::kEventName, "e");
  APMPBMessageSetBool(filter, APMPBEventFilter::kSessionScoped, sessionScoped);
  APMPBMessageSetBool(filter, APMPBEventFilter::kDynamic, dynamic);
  APMPBMessageSetBool(filter, APMPBEventFilter::kSequence, sequence);
  return *filter.protoBuffer();
}

// Every event has origin "app" and one fixed timestamp; EXPECT_TRUE only records a failure, so a
// null pointer is still returned to the caller.
std::shared_ptr<APMEvent> makeEvent(std::string_view name, APMParameters parameters = {}) {
  auto event = APMEvent::initWithOrigin("app", false, name, 1700000000.0, 0, parameters);
  EXPECT_TRUE(event);
  return event;
}

class DatabaseAudiencesTest : public storage_test::DatabaseTest {
 protected:
  // Both the creation and triggered timestamps are createdAgo seconds before now(), and the time
  // to live is fixed at 100 with trigger event "go", so createdAgo and triggerTimeout alone decide
  // whether a property is timed out, waiting or expired.
  APMConditionalUserProperty property(const std::string& name, bool active, double createdAgo,
                                      double triggerTimeout, const std::string& origin = "app") {
    APMConditionalUserProperty p;
    p.setName(name);
    p.setOrigin(origin);
    p.setValue(APMValue("v"));
    p.setActive(active);
    p.setCreationTimestamp(now() - createdAgo);
    p.setTriggerTimeout(triggerTimeout);
    p.setTriggeredTimestamp(now() - createdAgo);
    p.setTimeToLive(100);
    p.setTriggerEventName("go");
    return p;
  }

  // Names are sorted so comparisons do not depend on the order rows come back; a failed read
  // (empty optional) gives an empty list, the same as no match.
  static std::vector<std::string> names(
      const std::optional<std::vector<APMConditionalUserProperty>>& properties) {
    std::vector<std::string> result;
    for (const auto& p : properties.value_or(std::vector<APMConditionalUserProperty>())) {
      result.push_back(p.name());
    }
    std::sort(result.begin(), result.end());
    return result;
  }
};

// A name's filters can be read a few rows at a time: a read that is told to stop hands back the
// rows before, the row id to go on after and that it is not complete; going on from there reads
// the rest, and together they are the whole read, byte for byte and in row order, at every
// stopping point.
TEST_F(DatabaseAudiencesTest, FiltersOfANameAreReadInPieces) {
  constexpr int kFilters = 7;
  std::vector<APMEventFilter> events;
  std::vector<APMPropertyFilter> properties;
  // Each f adds an "e" event filter (audience f, filter f), an "other" event filter (filter f +
  // 10) that must never show up in reads of "e", and a "p" property filter; flags vary with f so
  // rows differ in their data as well as their ids.
  for (int f = 0; f < kFilters; ++f) {
    events.emplace_back(f, f, "e", eventFilterData(f % 2 == 0, f % 3 == 0, false), false, false,
                        false);
    events.emplace_back(f, f + 10, "other", eventFilterData(false, false, false), false, false,
                        false);
    properties.emplace_back(f, f, "p", propertyFilterData(false, f % 2 == 0, f % 3 == 0), false,
                            false, false);
  }
  ASSERT_TRUE(database_->updateEventFilters(events, nullptr));
  ASSERT_TRUE(database_->updatePropertyFilters(properties, nullptr));
  // The key covers every field, so a piece read that lost or changed any column would differ from
  // the whole read.
  auto key = [](const auto& filter) {
    return std::make_tuple(filter.audienceID(), filter.filterID(), filter.data(),
                           filter.isSessionScoped(), filter.isDynamic(), filter.isSequence());
  };
  // read takes the row id to go on after and a callback that answers true for its first piece
  // calls and false afterwards, so each read is stopped after at most piece rows.
  auto inPieces = [&](auto read, const auto& whole, size_t piece) {
    SCOPED_TRACE(piece);
    std::vector<decltype(key(whole[0]))> got;
    int64_t after = 0;
    // Each incomplete read returns at least one row, so kFilters + 1 reads are enough even with
    // piece 1; the bound stops a read that never completes from looping forever.
    for (int reads = 0; reads <= kFilters; ++reads) {
      size_t asked = 0;
      // asked counts how many times the read consulted the callback, including the call answered
      // false.
      auto rows = read(after, [&] { return asked++ < piece; });
      ASSERT_TRUE(rows);
      EXPECT_LE(rows->filters.size(), piece);
      for (const auto& filter : rows->filters) got.push_back(key(filter));
      // A read is complete when it ran out of rows before being stopped: it returned fewer than
      // piece rows, or the callback was never answered false (asked stayed at or below piece).
      // With piece 8 and seven rows, the first read returns 7 < 8 rows and is complete.
      EXPECT_EQ(rows->complete, rows->filters.size() < piece || asked <= piece);
      if (rows->complete) break;
      // The resume point must move strictly forward, otherwise the next read would return the same
      // rows again.
      EXPECT_GT(rows->lastRowID, after);
      after = rows->lastRowID;
    }
    std::vector<decltype(key(whole[0]))> expected;
    for (const auto& filter : whole) expected.push_back(key(filter));
    EXPECT_EQ(got, expected);
  };
  // Whole reads without a callback are the reference for every piece size, and hold only the "e"
  // and "p" rows, seven each.
  const std::vector<APMEventFilter> allEvents = *database_->eventFiltersForEventName("e", nullptr);
  const std::vector<APMPropertyFilter> allProperties =
      *database_->propertyFiltersForPropertyName("p", nullptr);
  ASSERT_EQ(allEvents.size(), static_cast<size_t>(kFilters));
  ASSERT_EQ(allProperties.size(), static_cast<size_t>(kFilters));
  // Piece sizes run from 1 to kFilters + 1, the last larger than the row count so one read covers
  // everything.
  for (size_t piece = 1; piece <= kFilters + 1; ++piece) {
    inPieces(
        [&](int64_t after, const std::function<bool()>& more) {
          return database_->eventFiltersForEventName("e", after, more, nullptr);
        },
        allEvents, piece);
    inPieces(
        [&](int64_t after, const std::function<bool()>& more) {
          return database_->propertyFiltersForPropertyName("p", after, more, nullptr);
        },
        allProperties, piece);
  }
  // A row whose columns are not of their types fails the read when it is reached, not before.
  RawDatabase raw(databasePath());
  // Audience 100 with text data is inserted after the seven good rows, so it is the last row in
  // row order for "e".
  ASSERT_EQ(raw.exec("INSERT INTO event_filters (audience_id, filter_id, event_name, data) VALUES "
                     "(100, 0, 'e', 'text')"),
            SQLITE_OK);
  // Stopped after kFilters rows, the read never reaches the bad row and succeeds.
  size_t asked = 0;
  EXPECT_TRUE(database_->eventFiltersForEventName(
      "e", 0, [&] { return asked++ < kFilters; }, nullptr));
  platform::Error error;
  // An unbounded read reaches the bad row and fails with the message below.
  EXPECT_FALSE(database_->eventFiltersForEventName(
      "e", 0, [] { return true; }, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty dictionary for getting event filter");
}

TEST_F(DatabaseAudiencesTest, EventFiltersTakeTheirFlagsFromTheStoredFilter) {
  // Flags are passed on each record; the second record's one-byte data is not a serialized filter,
  // and its constructor flags are all true.
  std::vector<APMEventFilter> filters = {
      APMEventFilter(1, 2, "e", eventFilterData(true, true, false), false, false, false),
      APMEventFilter(3, 4, "e", std::string("\xff", 1), true, true, true),
      APMEventFilter(3, 5, "other", eventFilterData(false, false, true), false, false, false),
  };
  ASSERT_TRUE(database_->updateEventFilters(filters, nullptr));
  auto read = database_->eventFiltersForEventName("e", nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  // The first filter's flags match the true, true, false held in its serialized data.
  EXPECT_TRUE((*read)[0].isSessionScoped());
  EXPECT_TRUE((*read)[0].isDynamic());
  EXPECT_FALSE((*read)[0].isSequence());
  // The second filter passed all flags true but reads back with every flag off, because its data
  // yields none.
  EXPECT_FALSE((*read)[1].isSessionScoped() || (*read)[1].isDynamic() || (*read)[1].isSequence());
  // The session_scoped column follows the record handed in.
  EXPECT_EQ(database_->allSessionScopedFilters(nullptr),
            (std::map<int32_t, std::vector<int32_t>>{{3, {4}}}));
  // Audience 3 has two filters yet appears once.
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1, 3}));

  // (1, 2) and (3, 5) go; (3, 4) stays.
  ASSERT_TRUE(database_->deleteEventFilters({filters[0], filters[2]}, nullptr));
  // Only (3, 4) is left after deleting the two named filters.
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.query("SELECT audience_id, filter_id FROM event_filters"),
            (std::vector<std::vector<std::string>>{{"3", "4"}}));
  ASSERT_TRUE(database_->deleteAllEventFilters(nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM event_filters"), "0");

  // Each empty input is refused with its own message instead of doing nothing.
  platform::Error error;
  EXPECT_FALSE(database_->updateEventFilters({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event filters to update");
  EXPECT_FALSE(database_->eventFiltersForEventName("", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event name for getting event filters");
  EXPECT_FALSE(database_->deleteEventFilters({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event filters to delete");
}

TEST_F(DatabaseAudiencesTest, FilterResults) {
  // Audience 2 is stored with an empty previous result, which the checks below follow into the
  // table.
  ASSERT_TRUE(
      database_->updateFilterResults({APMFilterResult(1, std::string("cur1"), std::string("prev1")),
                                      APMFilterResult(2, std::string("cur2"), std::string())},
                                     nullptr));
  auto one = database_->filterResultForAudienceID(1, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, APMFilterResult(1, std::string("cur1"), std::string("prev1")));
  // Empty previous results are stored as null and read back as none.
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.scalar("SELECT typeof(previous_results) FROM audience_filter_values WHERE "
                       "audience_id = 2"),
            "null");
  EXPECT_EQ(database_->filterResultForAudienceID(2, nullptr)->previousResults(), std::nullopt);
  // An audience with no row reads back as nullopt, with no error asked for.
  EXPECT_EQ(database_->filterResultForAudienceID(3, nullptr), std::nullopt);
  EXPECT_EQ(database_->allFilterResults(nullptr)->size(), 2u);

  // Two results of one audience delete it once.
  ASSERT_TRUE(database_->deleteFilterResults({APMFilterResult(1, std::nullopt, std::nullopt),
                                              APMFilterResult(1, std::nullopt, std::nullopt)},
                                             nullptr));
  // Only audience 2 is left after the duplicate delete.
  EXPECT_EQ(raw.scalar("SELECT group_concat(audience_id) FROM audience_filter_values"), "2");

  platform::Error error;
  // Empty current data is refused with error code 3, the same code the property filter field
  // checks below use.
  EXPECT_FALSE(
      database_->updateFilterResults({APMFilterResult(4, std::string(), std::nullopt)}, &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(error.localizedDescription(),
            "Received filter result with empty data for getting dictionary representation");
  EXPECT_FALSE(database_->deleteFilterResults({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty filter results to delete");
}

// A stored result's data is a blob that holds bytes, taken whole (zero bytes included), read alike
// for one audience and for all: a text, an empty blob or a null in either column is no data.
TEST_F(DatabaseAudiencesTest, StoredResultDataIsOnlyANonEmptyBlob) {
  // current and previous are SQL literals spliced into the INSERT; the expected fields give what
  // each column must read back as, nullopt meaning no data.
  struct Row {
    int32_t audienceID;
    std::string current;   // SQL
    std::string previous;  // SQL
    std::optional<std::string> expectedCurrent;
    std::optional<std::string> expectedPrevious;
  };
  // Audience 5 has a non-empty blob and an empty blob, audience 6 a text and a blob, audience 7 a
  // null and a blob; the expected bytes are listed beside each row, zero bytes included, which is
  // why the strings are built with explicit lengths.
  const std::vector<Row> rows = {
      {5, "X'00FF61'", "X''",
       std::string("\0\xFF"
                   "a",
                   3),
       std::nullopt},
      {6, "'text'", "X'70'", std::nullopt, std::string("p")},
      {7, "NULL", "X'6100'", std::nullopt, std::string("a\0", 2)},
  };
  {
    // The raw connection lives only in this block, so it is closed before the reads through
    // database_ below.
    RawDatabase raw(databasePath());
    for (const Row& row : rows) {
      ASSERT_EQ(raw.exec(absl::StrCat("INSERT INTO audience_filter_values (audience_id, "
                                      "current_results, previous_results) VALUES (",
                                      row.audienceID, ", ", row.current, ", ", row.previous, ")")),
                SQLITE_OK);
    }
  }
  std::optional<std::map<int32_t, APMFilterResult>> all = database_->allFilterResults(nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), rows.size());
  // Each row must read back the same through the single-audience read and the all-audiences map.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.audienceID);
    const APMFilterResult expected(row.audienceID, row.expectedCurrent, row.expectedPrevious);
    EXPECT_EQ(database_->filterResultForAudienceID(row.audienceID, nullptr), expected);
    ASSERT_TRUE(all->count(row.audienceID));
    EXPECT_EQ(all->at(row.audienceID), expected);
  }
}

TEST_F(DatabaseAudiencesTest, ConditionalPropertiesRoundTripWithTheirEvents) {
  APMConditionalUserProperty p = property("coupon", false, 0, 60);
  // The value is replaced with an integer so the round trip covers a non-string value type.
  p.setValue(APMValue(int64_t{42}));
  // The triggered event carries a parameter so its parameters are checked after the round trip
  // too.
  p.setTriggeredEvent(makeEvent("coupon_set", {{"level", APMValue(int64_t{3})}}));
  p.setExpiredEvent(makeEvent("coupon_gone"));
  ASSERT_TRUE(database_->updateConditionalUserProperty(p, nullptr));
  auto read = database_->conditionalUserPropertyWithName("coupon", nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value(), APMValue(int64_t{42}));
  EXPECT_EQ(read->triggerEventName(), "go");
  EXPECT_EQ(read->triggerTimeout(), 60);
  // With createdAgo 0 the creation timestamp is exactly the fixture's now().
  EXPECT_EQ(read->creationTimestamp(), now());
  ASSERT_TRUE(read->triggeredEvent());
  EXPECT_EQ(read->triggeredEvent()->name(), "coupon_set");
  EXPECT_EQ(read->triggeredEvent()->parameters().at("level"), APMValue(int64_t{3}));
  // No timed-out event was set, and none is read back.
  EXPECT_FALSE(read->timedOutEvent());
  ASSERT_TRUE(read->expiredEvent());

  ASSERT_TRUE(database_->deleteConditionalUserPropertyWithName("coupon", nullptr));
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("coupon", nullptr));

  platform::Error error;
  // A property whose value is cleared is refused before anything is written.
  APMConditionalUserProperty noValue = property("x", false, 0, 1);
  noValue.setValue(std::nullopt);
  EXPECT_FALSE(database_->updateConditionalUserProperty(noValue, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received conditional user property with nil value for getting dictionary "
            "representation");
  // An empty condition is refused with its own message.
  EXPECT_FALSE(database_->conditionalUserPropertiesWithCondition("", {}, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received empty condition for querying a conditional user property");
}

TEST_F(DatabaseAudiencesTest, ConditionalPropertiesAreFoundByTheirState) {
  // Created 10 s ago with a 5 s trigger timeout: timed out, not triggerable.
  ASSERT_TRUE(database_->updateConditionalUserProperty(property("late", false, 10, 5), nullptr));
  // Waiting, within its timeout.
  ASSERT_TRUE(
      database_->updateConditionalUserProperty(property("waiting", false, 10, 60), nullptr));
  // Active for longer than its time to live (100 s).
  ASSERT_TRUE(database_->updateConditionalUserProperty(property("old", true, 200, 60), nullptr));
  // Active for 10 s, well under its 100 s time to live.
  ASSERT_TRUE(database_->updateConditionalUserProperty(property("fresh", true, 10, 60), nullptr));

  // Only "late" is past its trigger timeout: 10 s since creation against a 5 s timeout.
  EXPECT_EQ(names(database_->timedOutConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"late"}));
  // Only the inactive property still within its timeout is triggerable by "go"; "late" is timed
  // out and the two active ones are already triggered.
  EXPECT_EQ(names(database_->triggeredConditionalUserPropertiesWithEventName("go", nullptr)),
            (std::vector<std::string>{"waiting"}));
  EXPECT_TRUE(
      names(database_->triggeredConditionalUserPropertiesWithEventName("other", nullptr)).empty());
  // Only "old" has been active longer than 100 s at this point.
  EXPECT_EQ(names(database_->expiredConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"old"}));
  // After 100 more seconds "fresh" is 110 s old and expired too, while "old" stays expired.
  advance(100);
  EXPECT_EQ(names(database_->expiredConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"fresh", "old"}));
  platform::Error error;
  EXPECT_FALSE(database_->triggeredConditionalUserPropertiesWithEventName("", &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received nil/empty event name for querying triggered conditional user properties");
}

TEST_F(DatabaseAudiencesTest, PrefixAndOriginAreMatchedLiterally) {
  // The names hold "_" and "%" so that a LIKE-style wildcard match would return extra rows.
  for (const char* name : {"promo_a", "promoXa", "promo%b", "other"}) {
    ASSERT_TRUE(database_->updateConditionalUserProperty(property(name, false, 0, 10), nullptr));
  }
  // Same "promo" prefix but origin "auto", so origin filtering can be told apart from prefix
  // filtering.
  ASSERT_TRUE(
      database_->updateConditionalUserProperty(property("promo_z", false, 0, 10, "auto"), nullptr));
  struct Case {
    const char* prefix;
    const char* origin;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "", {"other", "promo%b", "promoXa", "promo_a", "promo_z"}},
      {"promo", "", {"promo%b", "promoXa", "promo_a", "promo_z"}},
      // "_" and "%" are not wildcards here.
      {"promo_", "", {"promo_a", "promo_z"}},
      {"promo%", "", {"promo%b"}},
      {"promo_", "app", {"promo_a"}},
      {"", "auto", {"promo_z"}},
      {"", "a%", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix(c.prefix, c.origin, nullptr)),
              c.expected)
        << c.prefix << " / " << c.origin;
  }
}

TEST_F(DatabaseAudiencesTest, ComplexEventsKeepTheirMainEventAndChildCount) {
  // Event id 7 is stored with child count 3 and a main event carrying one parameter.
  ASSERT_TRUE(database_->updateComplexEventForAudienceEvaluationWithEventID(
      7, 3, makeEvent("main", {{"k", APMValue("v")}}), nullptr));
  auto pair = database_->mainEventAndChildCountPairWithEventID(7, nullptr);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first->name(), "main");
  EXPECT_EQ(pair->first->parameters().at("k"), APMValue("v"));
  EXPECT_EQ(pair->second, 3);
  platform::Error error;
  // An unknown event id reads back as nothing and leaves no storage error set, so absence is not
  // treated as a failure.
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(8, &error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));

  RawDatabase raw(databasePath());
  // The stored main event is overwritten with a one-byte blob, after which the read fails with the
  // message below.
  ASSERT_EQ(raw.exec("UPDATE main_event_params SET main_event = x'ff' WHERE event_id = 7"),
            SQLITE_OK);
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(7, &error));
  EXPECT_EQ(error.localizedDescription(), "Main event blob is nil in database");
  // Deleting by event id removes the row even though its blob no longer reads.
  ASSERT_TRUE(database_->deleteComplexEventForAudienceEvaluationWithEventID(7, nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM main_event_params"), "0");
  // A null main event is refused before anything is written.
  EXPECT_FALSE(
      database_->updateComplexEventForAudienceEvaluationWithEventID(1, 1, nullptr, &error));
  EXPECT_EQ(error.localizedDescription(), "Received nil main event");
}

TEST_F(DatabaseAudiencesTest, PropertyFiltersTakeTheirFlagsFromTheStoredFilter) {
  std::vector<APMPropertyFilter> filters = {
      // The flags given here are not what is read back: the stored filter decides.
      APMPropertyFilter(1, 2, "p", propertyFilterData(true, false, true), true, true, false),
      APMPropertyFilter(1, 3, "p", std::string("\xff\xff\xff", 3), false, true, true),
      APMPropertyFilter(4, 5, "other", propertyFilterData(false, true, false), false, false, false),
  };
  ASSERT_TRUE(database_->updatePropertyFilters(filters, nullptr));
  auto read = database_->propertyFiltersForPropertyName("p", nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  // Rows of "p" come back in the order they were stored, filter 2 before filter 3.
  EXPECT_EQ((*read)[0].filterID(), 2);
  EXPECT_TRUE((*read)[0].isSessionScoped());
  EXPECT_FALSE((*read)[0].isDynamic());
  EXPECT_TRUE((*read)[0].isSequence());
  // Data that no longer decodes: returned, with every flag off.
  EXPECT_EQ((*read)[1].filterID(), 3);
  EXPECT_FALSE((*read)[1].isSessionScoped());
  EXPECT_FALSE((*read)[1].isDynamic());
  EXPECT_FALSE((*read)[1].isSequence());
  // The data itself is returned unchanged even though it yields no flags.
  EXPECT_EQ((*read)[1].data(), std::string("\xff\xff\xff", 3));

  // Audience 4 counts although its filter is under another property name.
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1, 4}));
  auto scoped = database_->allSessionScopedFilters(nullptr);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, (std::map<int32_t, std::vector<int32_t>>{{1, {2}}}));

  // Deleting (1, 2) and (4, 5) must leave only (1, 3).
  ASSERT_TRUE(database_->deletePropertyFilters({filters[0], filters[2]}, nullptr));
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.query("SELECT audience_id, filter_id FROM property_filters"),
            (std::vector<std::vector<std::string>>{{"1", "3"}}));
  ASSERT_TRUE(database_->deleteAllPropertyFilters(nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM property_filters"), "0");
}

TEST_F(DatabaseAudiencesTest, PropertyFilterArgumentsAreChecked) {
  // Each case gives the filters handed in, the error code and the message expected: code 1 for an
  // empty list, code 3 for a filter with an empty field.
  struct Case {
    std::vector<APMPropertyFilter> filters;
    int64_t code;
    const char* message;
  } cases[] = {
      {{}, 1, "Received empty property filters to update"},
      {{APMPropertyFilter(1, 1, "", "x", false, false, false)},
       3,
       "Received property filter with empty property name for getting dictionary representation"},
      {{APMPropertyFilter(1, 1, "p", "", false, false, false)},
       3,
       "Received property filter with empty data for getting dictionary representation"},
  };
  // A fresh error per case, so no message can carry over from an earlier case.
  for (const Case& c : cases) {
    platform::Error error;
    EXPECT_FALSE(database_->updatePropertyFilters(c.filters, &error));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  platform::Error error;
  EXPECT_FALSE(database_->propertyFiltersForPropertyName("", &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received empty property name for getting property filters");
  EXPECT_FALSE(database_->deletePropertyFilters({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty property filters to delete");
}

TEST_F(DatabaseAudiencesTest, ConversionValuesAreCappedAtTenNames) {
  // Ten distinct names fill the table to its cap.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(database_->updateODMValue("v", "n" + std::to_string(i), 1.0, nullptr));
  }
  platform::Error error;
  // An eleventh name is refused once ten are stored.
  EXPECT_FALSE(database_->updateODMValue("v", "eleventh", 1.0, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  // Updating a name already present is allowed with the table full, and replaces its value and
  // timestamp, as the reads below check.
  ASSERT_TRUE(database_->updateODMValue("w", "n3", 2.0, nullptr));
  auto row = database_->ODMValueWithName("n3", nullptr);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("value"), Value("w"));
  EXPECT_EQ(row->at("set_timestamp"), Value(2.0));
  // The returned row includes the rowid column as well as value and set_timestamp.
  EXPECT_TRUE(row->count("rowid"));
  // Deleting n3 frees a name, and the later read finds nothing.
  ASSERT_TRUE(database_->deleteODMValueWithName("n3", nullptr));
  EXPECT_FALSE(database_->ODMValueWithName("n3", nullptr));

  // All cases share one error, so each check reads the message set by its own call.
  struct Case {
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {[&] { return database_->updateODMValue("", "n", 1.0, &error); },
       "Received empty ODM value for update"},
      {[&] { return database_->updateODMValue("v", "", 1.0, &error); },
       "Received ODM value with empty name for update"},
      {[&] { return database_->ODMValueWithName("", &error).has_value(); },
       "Received ODM value with empty name for query"},
      {[&] { return database_->deleteODMValueWithName("", &error); },
       "Received ODM value with empty name for delete"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.message;
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
}

}  // namespace

// A reset deletes the file that holds the arrival's row: the generation an arrival takes in the
// file made after it is still past every one taken before, so an arrival begun before the reset
// can neither stage nor switch in the new file, interleaved with one begun after it.
TEST_F(DatabaseAudiencesTest, AnArrivalsGenerationIsNeverTakenAgainAfterAReset) {
  platform::Error error;
  // The arrival begun before the reset gets a generation from the old file.
  const std::optional<int64_t> before = database_->beginFilterArrival(&error);
  ASSERT_TRUE(before.has_value()) << error.description();
  ASSERT_TRUE(database_->reset(&error)) << error.description();
  const std::optional<int64_t> after = database_->beginFilterArrival(&error);
  ASSERT_TRUE(after.has_value()) << error.description();
  // The generation taken in the new file is past the old one, so the old arrival's generation is
  // never handed out again.
  EXPECT_GT(*after, *before);
  // The old generation is refused for checking, staging and ending, so it cannot act on the new
  // file.
  EXPECT_FALSE(database_->checkFilterArrival(*before, &error));
  EXPECT_FALSE(database_->beginStagingFilters(*before, &error));
  EXPECT_FALSE(database_->endFilterArrival(*before, &error));
  // The new arrival can still stage and end normally after the old one was refused.
  EXPECT_TRUE(database_->beginStagingFilters(*after, &error)) << error.description();
  EXPECT_TRUE(database_->endFilterArrival(*after, &error)) << error.description();
}
