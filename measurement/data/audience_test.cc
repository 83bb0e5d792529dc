#include "measurement/data/audience.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/data/audience_filters.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/data/sequence_timestamps_cache.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/runtime.h"
#include "platform/text/regex.h"
#include "testing/bytes.h"

namespace {

using namespace audience_test;

// The words and timestamps of one result, read back for checks.
struct Bits {
  std::vector<uint64_t> status;
  std::vector<uint64_t> results;
  std::map<int32_t, int64_t> dynamic;
  std::map<int32_t, std::vector<int64_t>> sequence;
};

Bits bitsOf(const APMPBResultData& data) {
  Bits bits;
  bits.status = APMPBMessageGetArray<uint64_t>(data, APMPBResultData::kStatus)
                    .value_or(std::vector<uint64_t>{});
  bits.results = APMPBMessageGetArray<uint64_t>(data, APMPBResultData::kResults)
                     .value_or(std::vector<uint64_t>{});
  for (const auto& entry : APMPBMessageGetArray<APMPBDynamicFilterResultTimestamp>(
                               data, APMPBResultData::kDynamicFilterTimestamps)
                               .value_or(std::vector<APMPBDynamicFilterResultTimestamp>{})) {
    bits.dynamic[APMPBMessageGetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId)] =
        APMPBMessageGetInt64(entry, APMPBDynamicFilterResultTimestamp::kTimestamp);
  }
  for (const auto& entry : APMPBMessageGetArray<APMPBSequenceFilterResultTimestamp>(
                               data, APMPBResultData::kSequenceFilterTimestamps)
                               .value_or(std::vector<APMPBSequenceFilterResultTimestamp>{})) {
    bits.sequence[APMPBMessageGetInt32(entry, APMPBSequenceFilterResultTimestamp::kFilterId)] =
        APMPBMessageGetArray<int64_t>(entry, APMPBSequenceFilterResultTimestamp::kEvalTimestamps)
            .value_or(std::vector<int64_t>{});
  }
  return bits;
}

class AudienceTest : public storage_test::DatabaseTest {
 protected:
  AudienceTest() { audience_ = std::make_unique<APMAudience>(database_); }
  ~AudienceTest() override { APMAudienceLimits::setForTesting(std::nullopt); }

  // Every stored result: its audience, current and previous data ("-" where absent).
  std::vector<std::tuple<int32_t, std::string, std::string>> storedResultRows() {
    std::vector<std::tuple<int32_t, std::string, std::string>> all;
    for (const auto& [id, result] :
         database_->allFilterResults(nullptr).value_or(std::map<int32_t, APMFilterResult>{})) {
      all.emplace_back(id, result.currentResults().value_or("-"),
                       result.previousResults().value_or("-"));
    }
    return all;
  }
  // The bytes of each leaf bundling gave.
  static std::vector<std::string> leafBytes(
      const std::optional<std::vector<APMPBAudienceLeafFilterResult>>& leaves) {
    std::vector<std::string> bytes;
    for (const auto& leaf : leaves.value_or(std::vector<APMPBAudienceLeafFilterResult>{})) {
      bytes.push_back(leaf.protoBuffer().value_or("?"));
    }
    return bytes;
  }

  std::optional<Bits> stored(int32_t audienceID) {
    std::optional<APMFilterResult> result =
        database_->filterResultForAudienceID(audienceID, nullptr);
    if (!result || !result->currentResults()) return std::nullopt;
    std::optional<APMPBResultData> data = APMPBResultData::initWithBuffer(
        *result->currentResults(), measurement_messages::kDecodeLimitsForOwnBytes);
    if (!data) return std::nullopt;
    return bitsOf(*data);
  }

  // Audiences 1..count, each met while the dynamic user property "tier" is "gold".
  void configureGoldTierAudiences(int32_t count) {
    std::vector<APMPBAudience> audiences;
    for (int32_t id = 1; id <= count; ++id) {
      audiences.push_back(audience(
          id, {},
          {propertyFilter(0, "tier", filterOf(stringFilter(5, "gold")), Flags{.dynamic = true})}));
    }
    ASSERT_TRUE(audience_->updateAudiences(audiences));
  }

  // How many of audiences 1..count have their first filter's result stored as met.
  int metCount(int32_t count) {
    int met = 0;
    for (int32_t id = 1; id <= count; ++id) {
      if (stored(id) && stored(id)->results == std::vector<uint64_t>{1}) ++met;
    }
    return met;
  }

  bool event(std::string_view name, double timestamp, APMParameters params = {},
             int32_t lifetime = 1, int32_t session = 1,
             APMAudienceEvaluationPass* cache = nullptr) {
    auto aggregates = APMEventAggregates::initWithName(name, lifetime, 1, session, timestamp);
    return audience_->evaluateFiltersForEventName(name, params, aggregates.get(), timestamp, cache);
  }

  bool property(std::string_view name, APMValue value, double timestamp,
                APMAudienceEvaluationPass* cache = nullptr) {
    auto attribute = APMUserAttribute::initWithOrigin("app", name, value, timestamp);
    EXPECT_TRUE(attribute);
    return audience_->evaluateFiltersForNanoUserProperty(attribute->protoUserAttribute(), cache,
                                                         std::nullopt);
  }

  std::vector<APMPBAudienceLeafFilterResult> bundle() {
    std::optional<std::vector<APMPBAudienceLeafFilterResult>> results;
    EXPECT_TRUE(audience_->resultsForBundling(&results));
    return results.value_or(std::vector<APMPBAudienceLeafFilterResult>{});
  }

  storage_test::RawDatabase raw() { return storage_test::RawDatabase(databasePath()); }

  APMScopedMonitor monitor_;
  // The passes' fuses read the runtime's clock: on the manual one the thread's processor time
  // moves only when a test says so, so no count below depends on the machine's speed.
  std::shared_ptr<platform::dispatch::ManualRuntime> runtime_ =
      std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime runtimeScope_{runtime_};
  std::unique_ptr<APMAudience> audience_;
};

constexpr uint64_t bit(int n) { return uint64_t{1} << n; }

TEST_F(AudienceTest, StoresValidAudiencesWithInternalNames) {
  ASSERT_TRUE(audience_->updateAudiences({
      audience(1,
               {eventFilter(0, "ad_impression",
                            {filterOf(numberFilter(2, "1"), false, "engagement_time_msec")})},
               {propertyFilter(1, "user_id", filterOf(stringFilter(5, "x")))}),
      audience(1, {eventFilter(0, "duplicate")}),  // skipped: duplicate audience id
      audience(2, {eventFilter(0, "")}),           // skipped: invalid
      audience(3, {eventFilter(4, "level_up", {}, std::nullopt, Flags{.sessionScoped = true})}),
  }));
  EXPECT_TRUE(monitor_.logged(6009));
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1, 3}));
  auto events = database_->eventFiltersForEventName("_ai", nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  auto decoded = APMPBEventFilter::initWithBuffer((*events)[0].data(),
                                                  measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(APMPBMessageGetString(*decoded, APMPBEventFilter::kEventName), "_ai");
  auto params = APMPBMessageGetArray<APMPBFilter>(*decoded, APMPBEventFilter::kFilters);
  EXPECT_EQ(APMPBMessageGetString((*params)[0], APMPBFilter::kParamName), "_et");
  EXPECT_EQ(database_->propertyFiltersForPropertyName("_id", nullptr)->size(), 1u);
  EXPECT_EQ(database_->allSessionScopedFilters(nullptr),
            (std::map<int32_t, std::vector<int32_t>>{{3, {4}}}));
}

TEST_F(AudienceTest, TooManyAudiencesStoreNothing) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "a")})}));
  APMAudienceLimits limits;
  limits.maxAudienceCount = 1;
  APMAudienceLimits::setForTesting(limits);
  EXPECT_TRUE(audience_->updateAudiences(
      {audience(2, {eventFilter(0, "b")}), audience(3, {eventFilter(0, "c")})}));
  EXPECT_TRUE(monitor_.logged(6008));
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1}));

  // At the largest count a reply may set: that many are stored, one more stores nothing.
  APMAudienceLimits::setForTesting(largestLimits());
  const int most = largestLimits().maxAudienceCount;
  for (const int count : {most, most + 1}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "a")})}));
    monitor_.clear();
    EXPECT_TRUE(audience_->updateAudiences(purchaseAudiences(count, {}, false)));
    EXPECT_EQ(monitor_.logged(6008), count > most);
    EXPECT_EQ(database_->allAudienceIDs(nullptr)->size(), count > most ? 1u : size_t(most));
  }
}

TEST_F(AudienceTest, AFailedSaveKeepsTheOldDefinitions) {
  for (bool inTables : {false, true}) {
    SCOPED_TRACE(inTables ? "staged in tables" : "rows kept for the switch");
    ASSERT_TRUE(audience_->updateAudiences({audience(
        1, {eventFilter(0, "a")}, {propertyFilter(1, "p", filterOf(stringFilter(5, "x")))})}));
    // The property filters' save fails (rows kept: a trigger refuses them; staged: a view that
    // names the stored table keeps the staged one from taking its place): the event filters saved
    // before that step must come back.
    ASSERT_EQ(raw().exec(inTables ? "CREATE VIEW refuse AS SELECT * FROM property_filters"
                                  : "CREATE TRIGGER refuse BEFORE INSERT ON property_filters "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    monitor_.clear();
    const std::vector<APMPBAudience> arriving = {audience(
        2, {eventFilter(0, "b")}, {propertyFilter(1, "q", filterOf(stringFilter(5, "y")))})};
    APMAudienceArrival arrival(arriving);
    if (inTables) arrival.stageInTablesForTesting();
    ASSERT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kStaged);
    EXPECT_FALSE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
    EXPECT_TRUE(monitor_.logged(6013));
    EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1}));
    EXPECT_EQ(database_->eventFiltersForEventName("a", nullptr)->size(), 1u);
    EXPECT_EQ(database_->propertyFiltersForPropertyName("p", nullptr)->size(), 1u);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
    ASSERT_EQ(raw().exec(inTables ? "DROP VIEW refuse" : "DROP TRIGGER refuse"), SQLITE_OK);
  }
}

// A configuration arrives in steps, each within its fuse (here each reading of the clock uses up
// 10 ms of the step's 20, so a step takes an audience or two): between the steps the stored
// audiences are the ones evaluated, and the staged ones take their places only at the switch, in
// one transaction; nothing of the staging is left behind.
TEST_F(AudienceTest, AConfigurationArrivesInStepsAndEventsBetweenThemSeeTheStoredOne) {
  ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "a")})}));
  std::vector<APMPBAudience> arriving;
  for (int32_t id = 1; id <= 10; ++id) arriving.push_back(audience(id, {eventFilter(0, "b")}));
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  APMAudienceArrival arrival(arriving);
  ASSERT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kMore);
  EXPECT_GT(arrival.audiencesDone(), 0u);
  EXPECT_LT(arrival.audiencesDone(), arriving.size());
  double timestamp = 100;
  APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
  while (step == APMAudience::ArrivalStep::kMore) {
    // The stored audience is met, the arriving ones are not yet.
    ASSERT_TRUE(event("a", timestamp++));
    ASSERT_TRUE(event("b", timestamp++));
    EXPECT_TRUE(stored(100));
    EXPECT_FALSE(stored(1));
    step = audience_->stageAudiences(arrival);
  }
  ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
  EXPECT_GE(arrival.steps(), 3);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), "1");
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  ASSERT_TRUE(database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
  audience_->endArrival(arrival);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), "10");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  ASSERT_TRUE(event("b", timestamp++));
  for (int32_t id = 1; id <= 10; ++id) EXPECT_TRUE(stored(id)) << id;
  // The switch moved what the passes look at: the old audience's filters are not read again.
  raw().exec("DELETE FROM audience_filter_values");
  ASSERT_TRUE(event("a", timestamp++));
  EXPECT_FALSE(stored(100));
}

// Whatever the processor time each reading of the clock takes (so wherever a step's fuse blows),
// the same configuration stores the same audiences: an expression whose compile the fuse stopped
// is not taken as valid, the audience holding it is validated again in the next step, and one
// that does not compile is refused there (6009) as it is when nothing stops it.
TEST_F(AudienceTest, AFuseThatStopsACompileLeavesTheAudienceToTheNextStep) {
  std::vector<APMPBAudience> arriving;
  for (int32_t id = 1; id <= 6; ++id) {
    const char* pattern = id == 4 ? "(" : "gold|silver";
    arriving.push_back(
        audience(id, {eventFilter(0, "b", {filterOf(stringFilter(1, pattern), false, "tier")})}));
  }
  size_t held = 0;
  for (const APMPBAudience& one : arriving) held += APMAudienceHeldBytes(one, SIZE_MAX);
  for (int perRead : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 13, 19}) {
    SCOPED_TRACE(perRead);
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(perRead));
    monitor_.clear();
    APMAudienceArrival arrival(arriving);
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    for (int steps = 0; step == APMAudience::ArrivalStep::kMore && steps < 100; ++steps) {
      step = audience_->stageAudiences(arrival);
    }
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    // An audience validated again is weighed once.
    EXPECT_EQ(arrival.heldBytes(), held);
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
    ASSERT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
    EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1, 2, 3, 5, 6}));
    EXPECT_TRUE(monitor_.logged(6009));
  }
  // A compile that does not fit in a whole step (each reading uses up more than a step's 20 ms)
  // is not tried for ever: its syntax stays unknown, the audience is taken, and the arrival ends.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(25));
  APMAudienceArrival arrival(arriving);
  APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
  for (int steps = 0; step == APMAudience::ArrivalStep::kMore && steps < 100; ++steps) {
    step = audience_->stageAudiences(arrival);
  }
  EXPECT_EQ(step, APMAudience::ArrivalStep::kStaged);
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  audience_->endArrival(arrival);
}

// A step that cannot stage (the staging table refuses rows), a switch that fails, and a stop
// between the steps all leave the stored audiences as they were; after a stop the next arrival
// begins afresh over what the stopped one left.
TEST_F(AudienceTest, AnArrivalThatFailsOrStopsKeepsTheStoredAudiences) {
  ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "a")})}));
  std::vector<APMPBAudience> arriving;
  for (int32_t id = 1; id <= 10; ++id) arriving.push_back(audience(id, {eventFilter(0, "b")}));
  auto storedAudiences = [&] { return database_->allAudienceIDs(nullptr); };
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  {
    SCOPED_TRACE("a failed step");
    APMAudienceArrival arrival(arriving);
    arrival.stageInTablesForTesting();
    ASSERT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kMore);
    ASSERT_EQ(raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON event_filters_staged BEGIN "
                         "SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    monitor_.clear();
    EXPECT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kFailed);
    EXPECT_TRUE(monitor_.logged(6012));
    EXPECT_EQ(storedAudiences(), std::vector<int32_t>{100});
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  }
  {
    SCOPED_TRACE("a stop between two steps");
    APMAudienceArrival arrival(arriving);
    arrival.stageInTablesForTesting();
    ASSERT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kMore);
    // A new process: a new connection, nothing read; the staging of the stopped arrival is there.
    audience_.reset();
    database_ = openDatabase();
    audience_ = std::make_unique<APMAudience>(database_);
    EXPECT_NE(raw().scalar("SELECT COUNT(*) FROM event_filters_staged"), "0");
    ASSERT_TRUE(event("a", 100));
    EXPECT_TRUE(stored(100));
    EXPECT_EQ(storedAudiences(), std::vector<int32_t>{100});
  }
  runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  {
    SCOPED_TRACE("the next arrival, then a failed switch");
    ASSERT_EQ(raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON event_filters BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    monitor_.clear();
    EXPECT_FALSE(audience_->updateAudiences(arriving));
    EXPECT_TRUE(monitor_.logged(6012));
    EXPECT_EQ(storedAudiences(), std::vector<int32_t>{100});
    // The failed arrival rolled back whole, the drop of what the stopped one staged with it: the
    // next arrival drops that.
    ASSERT_EQ(raw().exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_TRUE(audience_->updateAudiences(arriving));
    EXPECT_EQ(storedAudiences()->size(), arriving.size());
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  }
}

// The audiences stored, with every column of their rows, in one text to compare.
std::string storedRows(storage_test::RawDatabase raw) {
  return raw.scalar(
             "SELECT group_concat(audience_id || ':' || filter_id || ':' || event_name || ':' || "
             "hex(data) || ':' || session_scoped, ' ') FROM (SELECT * FROM event_filters ORDER BY "
             "audience_id, filter_id)") +
         " | " +
         raw.scalar(
             "SELECT group_concat(audience_id || ':' || filter_id || ':' || property_name || ':' "
             "|| "
             "hex(data) || ':' || session_scoped, ' ') FROM (SELECT * FROM property_filters ORDER "
             "BY audience_id, filter_id)");
}

// A step's fuse is read inside an audience too: before it is validated and before each of its
// filters is staged, so one audience of many filters arrives over several steps, each step going
// on where the one before stopped (each reading of the clock uses up 10 ms of the step's 20: a
// step takes at most three pieces of work). The rows stored are those of an arrival no fuse cut,
// whether the audience arrived decoded or as its bytes, which are decoded once.
TEST_F(AudienceTest, AStepWhoseFuseBlowsInsideAnAudienceGoesOnWhereItStopped) {
  std::vector<APMPBEventFilter> events;
  for (int32_t id = 0; id < 6; ++id) {
    events.push_back(
        eventFilter(id, absl::StrCat("e", id), {filterOf(stringFilter(1, "x"), false, "value")}));
  }
  std::vector<APMPBPropertyFilter> properties;
  for (int32_t id = 6; id < 10; ++id) {
    properties.push_back(propertyFilter(id, absl::StrCat("p", id), filterOf(stringFilter(1, "y"))));
  }
  const std::vector<APMPBAudience> arriving = {audience(7, events, properties),
                                               audience(8, {eventFilter(0, "last")})};
  ASSERT_TRUE(audience_->updateAudiences(arriving));
  ASSERT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters WHERE audience_id = 7"), "6");
  ASSERT_EQ(raw().scalar("SELECT COUNT(*) FROM property_filters WHERE audience_id = 7"), "4");
  const std::string whole = storedRows(raw());
  std::vector<std::string> encodings;
  for (const APMPBAudience& one : arriving) encodings.push_back(one.protoBuffer().value_or(""));
  for (const bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "as bytes" : "decoded");
    ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "c")})}));
    std::optional<APMAudienceArrival> arrival;
    if (encoded) {
      arrival.emplace(std::vector<std::string_view>(encodings.begin(), encodings.end()),
                      encodings.size());
    } else {
      arrival.emplace(arriving);
    }
    arrival->stageInTablesForTesting();
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
    std::vector<int> stagedBySteps;
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore && stagedBySteps.size() < 100) {
      step = audience_->stageAudiences(*arrival);
      // The staging tables are made with the first row staged.
      const bool made =
          raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'event_filters_staged'") ==
          "1";
      stagedBySteps.push_back(
          made ? std::stoi(raw().scalar("SELECT (SELECT COUNT(*) FROM event_filters_staged) + "
                                        "(SELECT COUNT(*) FROM property_filters_staged)"))
               : 0);
      // The first audience is not done until its last filter is staged.
      if (stagedBySteps.back() < 10) {
        EXPECT_EQ(arrival->audiencesDone(), 0u);
      }
    }
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    // Each step staged a few of the audience's 10 filters, none past its fuse.
    ASSERT_GE(stagedBySteps.size(), 4u);
    int before = 0;
    for (size_t i = 0; i < stagedBySteps.size(); ++i) {
      EXPECT_LE(stagedBySteps[i] - before, 3) << "step " << i;
      before = stagedBySteps[i];
    }
    EXPECT_EQ(before, 11);
    ASSERT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(*arrival); }));
    audience_->endArrival(*arrival);
    EXPECT_EQ(storedRows(raw()), whole);
  }
}

// An arrival owns its staging: once a later arrival has begun, or been switched in, the earlier
// one's steps and its switch fail (logged) and leave the stored audiences as they were, whether
// its rows are kept for the switch or staged in tables; the later one stores its own audiences
// and nothing of the earlier one's.
TEST_F(AudienceTest, AnArrivalOwnsItsStagingAndAnotherOnesStepsAndSwitchFail) {
  auto configurationOf = [](int32_t first, const std::string& name) {
    std::vector<APMPBAudience> audiences;
    for (int32_t id = first; id < first + 10; ++id) {
      audiences.push_back(audience(id, {eventFilter(0, name)},
                                   {propertyFilter(1, name, filterOf(stringFilter(5, "x")))}));
    }
    return audiences;
  };
  const std::vector<APMPBAudience> first = configurationOf(1, "a");
  const std::vector<APMPBAudience> second = configurationOf(20, "b");
  auto storedAudiences = [&] {
    return database_->allAudienceIDs(nullptr).value_or(std::vector<int32_t>{});
  };
  std::vector<int32_t> secondIDs;
  for (int32_t id = 20; id < 30; ++id) secondIDs.push_back(id);
  for (bool inTables : {false, true}) {
    SCOPED_TRACE(inTables ? "staged in tables" : "rows kept for the switch");
    ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "c")})}));
    auto begin = [&](APMAudienceArrival& arrival) {
      if (inTables) arrival.stageInTablesForTesting();
      return audience_->stageAudiences(arrival);
    };
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
    {
      SCOPED_TRACE("a step after a later arrival began");
      APMAudienceArrival earlier(first);
      ASSERT_EQ(begin(earlier), APMAudience::ArrivalStep::kMore);
      APMAudienceArrival later(second);
      ASSERT_EQ(begin(later), APMAudience::ArrivalStep::kMore);
      monitor_.clear();
      EXPECT_EQ(audience_->stageAudiences(earlier), APMAudience::ArrivalStep::kFailed);
      EXPECT_TRUE(monitor_.logged(6012));
      EXPECT_EQ(storedAudiences(), std::vector<int32_t>{100});
      APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
      while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(later);
      ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
      EXPECT_EQ(later.stagedInTables(), inTables);
      ASSERT_TRUE(
          database_->performTransaction([&] { return audience_->switchInAudiences(later); }));
      audience_->endArrival(later);
      EXPECT_EQ(storedAudiences(), secondIDs);
    }
    ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "c")})}));
    {
      SCOPED_TRACE(
          "a staged arrival's switch after a later one began, and after it was switched in");
      APMAudienceArrival earlier(first);
      APMAudience::ArrivalStep step = begin(earlier);
      while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(earlier);
      ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
      APMAudienceArrival later(second);
      step = begin(later);
      monitor_.clear();
      EXPECT_FALSE(
          database_->performTransaction([&] { return audience_->switchInAudiences(earlier); }));
      audience_->endArrival(earlier);
      EXPECT_TRUE(monitor_.logged(6012));
      EXPECT_EQ(storedAudiences(), std::vector<int32_t>{100});
      while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(later);
      ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
      ASSERT_TRUE(
          database_->performTransaction([&] { return audience_->switchInAudiences(later); }));
      audience_->endArrival(later);
      EXPECT_EQ(storedAudiences(), secondIDs);
      // Switched in once: neither arrival is switched in again.
      EXPECT_FALSE(
          database_->performTransaction([&] { return audience_->switchInAudiences(later); }));
      EXPECT_FALSE(
          database_->performTransaction([&] { return audience_->switchInAudiences(earlier); }));
      EXPECT_EQ(storedAudiences(), secondIDs);
      EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
    }
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
  }
}

// A stopped arrival's staged rows are dropped by the next arrival, whatever it is: a later
// configuration stores its own audiences only, and one refused whole leaves no staging behind.
TEST_F(AudienceTest, TheNextArrivalDropsWhatAStoppedOneStaged) {
  std::vector<APMPBAudience> stopped;
  for (int32_t id = 1; id <= 10; ++id) stopped.push_back(audience(id, {eventFilter(0, "b")}));
  auto stop = [&] {
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
    APMAudienceArrival arrival(stopped);
    arrival.stageInTablesForTesting();
    ASSERT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kMore);
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration{0});
    // A new process: nothing of the arrival but what it staged.
    audience_.reset();
    database_ = openDatabase();
    audience_ = std::make_unique<APMAudience>(database_);
    ASSERT_NE(raw().scalar("SELECT COUNT(*) FROM event_filters_staged"), "0");
  };
  for (bool inTables : {false, true}) {
    SCOPED_TRACE(inTables ? "staged in tables" : "rows kept for the switch");
    stop();
    const std::vector<APMPBAudience> next = {audience(30, {eventFilter(0, "c")}),
                                             audience(31, {eventFilter(0, "c")})};
    APMAudienceArrival arrival(next);
    if (inTables) arrival.stageInTablesForTesting();
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(arrival);
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    ASSERT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
    EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{30, 31}));
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  }
  {
    SCOPED_TRACE("a configuration refused whole");
    stop();
    APMAudienceLimits limits;
    limits.maxAudienceCount = 1;
    APMAudienceLimits::setForTesting(limits);
    EXPECT_TRUE(audience_->updateAudiences(stopped));
    APMAudienceLimits::setForTesting(std::nullopt);
    EXPECT_TRUE(monitor_.logged(6008));
    EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{30, 31}));
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  }
}

// A small arrival keeps its rows and writes them at the switch; a large one stages them in tables
// that take the stored ones' places. The same configurations, through either, store the same rows
// byte for byte: renamed events, parameters and properties, flags, invalid audiences skipped, a
// repeated filter id replaced, and an empty configuration.
TEST_F(AudienceTest, RowsKeptOrStagedInTablesAreStoredTheSame) {
  const std::vector<std::vector<APMPBAudience>> configurations = {
      purchaseAudiences(3, Flags{.dynamic = true}, false),
      {audience(1,
                {eventFilter(0, "purchase", {filterOf(stringFilter(2, "a"), false, "value")}),
                 eventFilter(1, "screen_view", {}, numberFilter(2, "2"),
                             Flags{.sequence = true, .sessionScoped = true})},
                {propertyFilter(2, "first_open_time", filterOf(numberFilter(4, {}, "1", "5")),
                                Flags{.dynamic = true})}),
       audience(2, {eventFilter(0, "")}), audience(1, {eventFilter(0, "again")}),
       audience(3, {}, {propertyFilter(0, "tier", filterOf(stringFilter(5, "gold")))})},
      servedManyFilters(20, 10, 1),
      {},
  };
  int index = 0;
  for (const std::vector<APMPBAudience>& configuration : configurations) {
    SCOPED_TRACE(index++);
    std::string rows[2];
    for (bool inTables : {false, true}) {
      ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "old")})}));
      APMAudienceArrival arrival(configuration);
      if (inTables) arrival.stageInTablesForTesting();
      APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
      while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(arrival);
      ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
      ASSERT_TRUE(
          database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
      audience_->endArrival(arrival);
      rows[inTables] = storedRows(raw());
    }
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(rows[0].find("old"), std::string::npos);
  }
}

// Audiences that arrive as their encodings are decoded by the steps that meet them: the same rows
// as the decoded audiences give; an encoding that does not decode ends the arrival (undecodable)
// and one past what a configuration may hold refuses its audiences, the stored ones staying.
TEST_F(AudienceTest, EncodedAudiencesAreDecodedByTheStepsThatMeetThem) {
  const std::vector<APMPBAudience> audiences = purchaseAudiences(5, Flags{}, false);
  std::vector<std::string> encodings;
  for (const APMPBAudience& one : audiences) encodings.push_back(one.protoBuffer().value_or(""));
  auto views = [&] { return std::vector<std::string_view>(encodings.begin(), encodings.end()); };
  ASSERT_TRUE(audience_->updateAudiences(audiences));
  const std::string decodedRows = storedRows(raw());
  ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "c")})}));
  {
    APMAudienceArrival arrival(views(), encodings.size());
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(arrival);
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    ASSERT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
    EXPECT_EQ(storedRows(raw()), decodedRows);
  }
  ASSERT_TRUE(audience_->updateAudiences({audience(100, {eventFilter(0, "c")})}));
  {
    SCOPED_TRACE("an encoding that does not decode");
    encodings[3] = std::string("\x12\x7f\xff", 3);
    APMAudienceArrival arrival(views(), encodings.size());
    arrival.stageInTablesForTesting();
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(arrival);
    EXPECT_EQ(step, APMAudience::ArrivalStep::kFailed);
    EXPECT_TRUE(arrival.undecodable());
    EXPECT_EQ(database_->allAudienceIDs(nullptr), std::vector<int32_t>{100});
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  }
  {
    SCOPED_TRACE("past what a configuration may hold, met at its last audience");
    const std::vector<std::string> entries(
        kAPMAudienceMaxExpressionListBytes / kAPMAudienceMaxExpressionLength,
        std::string(kAPMAudienceMaxExpressionLength, 'x'));
    const std::string oneList =
        audience(
            1, {eventFilter(0, "e",
                            {filterOf(stringFilter(6, std::nullopt, false, entries), false, "p")})})
            .protoBuffer()
            .value_or("");
    encodings.assign(kAPMAudienceMaxConfigurationBytes / kAPMAudienceMaxExpressionListBytes + 1,
                     oneList);
    APMAudienceArrival arrival(views(), encodings.size());
    arrival.stageInTablesForTesting();
    monitor_.clear();
    const std::string generation = raw().scalar("SELECT MAX(generation) FROM filter_arrival");
    ASSERT_EQ(audience_->stageAudiences(arrival), APMAudience::ArrivalStep::kStaged);
    EXPECT_TRUE(monitor_.logged(9014));
    // Weighed from their bytes before any of them was decoded, validated or staged, and before
    // anything was written: the arrival takes its generation at its switch.
    EXPECT_EQ(arrival.audiencesDone(), 0u);
    EXPECT_GT(arrival.heldBytes(), kAPMAudienceMaxConfigurationBytes);
    EXPECT_EQ(raw().scalar("SELECT MAX(generation) FROM filter_arrival"), generation);
    ASSERT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    EXPECT_NE(raw().scalar("SELECT MAX(generation) FROM filter_arrival"), generation);
    audience_->endArrival(arrival);
    EXPECT_EQ(database_->allAudienceIDs(nullptr), std::vector<int32_t>{100});
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%staged%'"), "0");
  }
}

// What an audience's bytes are weighed at before it is decoded is never more than the exact
// measure of the decoded audience, and is the same for audiences of string and number filters
// (names, expressions, lists and comparison values). Lists past the limits weigh what the exact
// measure gives them: nothing of the list.
TEST_F(AudienceTest, AnAudienceWeighedFromItsBytesIsNeverHeavierThanDecoded) {
  struct Case {
    const char* name;
    std::vector<APMPBAudience> audiences;
    bool exact;
  };
  const std::vector<std::string> list(40, std::string(7, 'l'));
  const std::vector<Case> cases = {
      {"one small audience", purchaseAudiences(1, Flags{}, false), true},
      {"property filters", purchaseAudiences(3, Flags{}, true), true},
      {"served string filters", servedManyFilters(2, 10, 25), true},
      {"more filters than the limit", servedManyFilters(1, 11, 1), true},
      {"more parameter filters than the limit", servedManyFilters(1, 2, 26), true},
      {"an expression list",
       {audience(
           4, {eventFilter(0, "e",
                           {filterOf(stringFilter(6, std::nullopt, false, list), false, "p")})})},
       true},
      {"number filters", purchaseFilters(2, 10, 3), true},
      {"count and property number filters",
       {audience(5, {eventFilter(0, "e", {}, numberFilter(2, "12345678"))},
                 {propertyFilter(1, "p", filterOf(numberFilter(4, {}, "1", "5000000")))})},
       true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    for (const APMPBAudience& one : row.audiences) {
      const size_t exact = APMAudienceHeldBytes(one, kAPMAudienceMaxConfigurationBytes);
      const size_t fromBytes = APMAudienceEncodedHeldBytesAtLeast(
          one.protoBuffer().value_or(""), kAPMAudienceMaxConfigurationBytes);
      EXPECT_LE(fromBytes, exact);
      if (row.exact) {
        EXPECT_EQ(fromBytes, exact);
      }
      EXPECT_GT(fromBytes, 0u);
    }
  }
  EXPECT_EQ(APMAudienceEncodedHeldBytesAtLeast(std::string("\x12\x7f\xff", 3), SIZE_MAX), 0u);
}

// The bounds of an arrival in literal numbers: its rows are kept for the switch up to 1,000 (the
// 1,001st goes to the staging tables, and every row with it), and its audiences may hold
// 3,145,728 bytes as APMAudienceHeldBytes measures them (one byte more refuses them all, 9014).
TEST_F(AudienceTest, AnArrivalsBoundsHoldTheirLiteralNumbers) {
  APMAudienceLimits limits;
  limits.maxAudienceCount = 500;
  limits.maxFiltersPerAudience = 100;
  APMAudienceLimits::setForTesting(limits);
  auto arrive = [&](const std::vector<std::string>& encodings, bool* inTables) {
    std::vector<std::string_view> views(encodings.begin(), encodings.end());
    APMAudienceArrival arrival(views, views.size());
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(arrival);
    EXPECT_EQ(step, APMAudience::ArrivalStep::kStaged);
    if (inTables != nullptr) *inTables = arrival.stagedInTables();
    EXPECT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
  };
  auto encode = [](const std::vector<APMPBAudience>& audiences) {
    std::vector<std::string> out;
    for (const APMPBAudience& one : audiences) out.push_back(one.protoBuffer().value_or(""));
    return out;
  };
  for (size_t rows : {size_t{1000}, size_t{1001}}) {
    SCOPED_TRACE(rows);
    std::vector<APMPBAudience> audiences = servedManyFilters(10, 100, 0);
    if (rows > 1000) audiences.push_back(audience(10, {eventFilter(0, "one_more")}));
    bool inTables = false;
    arrive(encode(audiences), &inTables);
    EXPECT_EQ(inTables, rows > 1000);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), std::to_string(rows));
  }
  auto held = [](const APMPBAudience& one) { return APMAudienceHeldBytes(one, SIZE_MAX); };
  constexpr size_t kBound = 3145728;
  for (size_t over : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(over ? "one byte past the bound" : "at the bound");
    const std::vector<APMPBAudience> audiences = audiencesHolding(kBound + over);
    size_t total = 0;
    for (const APMPBAudience& one : audiences) total += held(one);
    ASSERT_EQ(total, kBound + over);
    monitor_.clear();
    arrive(encode(audiences), nullptr);
    EXPECT_EQ(monitor_.logged(9014), over == 1);
    // Decoded (updateAudiences), they are weighed at the first step too: past the bound nothing
    // of them is validated or staged.
    monitor_.clear();
    APMAudienceArrival decoded(audiences);
    const APMAudience::ArrivalStep first = audience_->stageAudiences(decoded);
    EXPECT_EQ(monitor_.logged(9014), over == 1);
    if (over == 1) {
      EXPECT_EQ(first, APMAudience::ArrivalStep::kStaged);
      EXPECT_EQ(decoded.audiencesDone(), 0u);
    }
    audience_->endArrival(decoded);
    monitor_.clear();
    EXPECT_TRUE(audience_->updateAudiences(audiences));
    EXPECT_EQ(monitor_.logged(9014), over == 1);
  }
  // Audiences of more than 256 KiB each are not weighed from their bytes before the steps: each
  // is weighed as a step meets it, and the one that takes the audiences past the bound refuses
  // them all (9014), the stored ones kept.
  const std::vector<std::string> entries(
      kAPMAudienceMaxExpressionListBytes / kAPMAudienceMaxExpressionLength,
      std::string(kAPMAudienceMaxExpressionLength, 'x'));
  for (int32_t count : {9, 10}) {
    SCOPED_TRACE(absl::StrCat(count, " audiences of five lists each"));
    std::vector<APMPBAudience> audiences;
    for (int32_t id = 1; id <= count; ++id) {
      std::vector<APMPBEventFilter> filters;
      for (int32_t f = 0; f < 5; ++f) {
        filters.push_back(eventFilter(
            f, "e", {filterOf(stringFilter(6, std::nullopt, false, entries), false, "p")}));
      }
      audiences.push_back(audience(id, filters));
    }
    const std::vector<std::string> encodings = encode(audiences);
    ASSERT_EQ(APMAudienceEncodedHeldBytesAtLeast(encodings.front(), SIZE_MAX), 0u);
    size_t total = 0;
    for (const APMPBAudience& one : audiences) total += held(one);
    ASSERT_EQ(total > kBound, count == 10);
    monitor_.clear();
    arrive(encodings, nullptr);
    EXPECT_EQ(monitor_.logged(9014), count == 10);
    EXPECT_EQ(database_->allAudienceIDs(nullptr).value_or(std::vector<int32_t>{}).size(), 9u);
  }
}

// An audience past any limit of its decode (its fields, the bytes of its texts) is refused alone
// (6009), as an invalid one is, and the audiences beside it are stored: its decoder stopped at the
// limit, which says nothing of the rest of the reply.
TEST_F(AudienceTest, AnAudiencePastItsDecodeLimitsIsRefusedAlone) {
  using testing_support::delimitedBytes;
  const std::string small1 = audience(1, {eventFilter(0, "a")}).protoBuffer().value_or("");
  const std::string small3 = audience(3, {eventFilter(0, "b")}).protoBuffer().value_or("");
  const std::string id2("\x08\x02", 2);
  std::string manyFilters = id2;
  for (size_t f = 0; f <= kAPMAudienceDecodeLimits.maxFields / 5; ++f) {
    manyFilters += std::string("\x1a\x00", 2);
  }
  // Texts of 768 KiB each (under the longest text a field may hold), past the audience's texts.
  std::string longTexts = id2;
  const size_t text = size_t{768} << 10;
  for (size_t held = 0; held <= kAPMAudienceDecodeLimits.maxTextBytes; held += text) {
    longTexts += delimitedBytes(3, delimitedBytes(2, std::string(text, 'n')));
  }
  const struct {
    const char* name;
    std::string past;
  } cases[] = {{"fields", manyFilters}, {"texts", longTexts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(APMPBAudience::initWithBuffer(c.past, kAPMAudienceDecodeLimits));
    const std::vector<std::string_view> views = {small1, c.past, small3};
    APMAudienceArrival arrival(views, views.size());
    monitor_.clear();
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    for (int steps = 0; step == APMAudience::ArrivalStep::kMore && steps < 100; ++steps) {
      step = audience_->stageAudiences(arrival);
    }
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    ASSERT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
    EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(monitor_.logged(6009));
  }
}

TEST_F(AudienceTest, StaleResultsAreDeletedAboveTheLimit) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "a")}),
                                          audience(2, {eventFilter(0, "a")}),
                                          audience(3, {eventFilter(0, "a")})}));
  ASSERT_TRUE(event("a", 100));
  APMAudienceLimits limits;
  limits.maxFilterResultCount = 2;
  APMAudienceLimits::setForTesting(limits);
  // Results of audiences that are still stored are kept: the first update only replaces the
  // definitions; the next one drops the results of audiences 2 and 3.
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "a")})}));
  EXPECT_TRUE(monitor_.logged(6016));
  EXPECT_TRUE(stored(1));
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "a")})}));
  EXPECT_TRUE(stored(1));
  EXPECT_FALSE(stored(2));
  EXPECT_FALSE(stored(3));
}

TEST_F(AudienceTest, PlainEventFilterStaysMetAndIsNotEvaluatedAgain) {
  ASSERT_TRUE(audience_->updateAudiences({audience(
      1, {eventFilter(0, "level_up", {filterOf(numberFilter(2, "3"), false, "level")})})}));
  ASSERT_TRUE(event("level_up", 100, {{"level", APMValue(1)}}));
  EXPECT_EQ(stored(1)->status, std::vector<uint64_t>{bit(0)});
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{0});
  ASSERT_TRUE(event("level_up", 101, {{"level", APMValue(5)}}));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  // A later miss does not undo it (the filter is not even evaluated: a missing parameter would
  // log).
  monitor_.clear();
  ASSERT_TRUE(event("level_up", 102, {}));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  EXPECT_FALSE(monitor_.logged(7009));
}

// A served configuration whose audiences all hold a pattern that backtracks on the value: the
// pass runs it until the pass's regex budget is spent and then stops evaluating expressions. Those
// filters cannot be evaluated, so every stored result stays as it was, that of another audience's
// sane pattern too (a dynamic property filter would fall back to false on a "no match"). The work
// is counted, not timed.
TEST_F(AudienceTest, RegexWorkOfOnePassIsBoundedAndRefusedMatchesLeaveResultsAlone) {
  const std::string sane(30, 'a');
  const std::string runaway = sane + "!";
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "event filters" : "property filters");
    ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
    auto filterWith = [&](int32_t id, const char* pattern) {
      const Flags flags{.dynamic = true};
      if (events) {
        return audience(
            id, {eventFilter(0, "level_up", {filterOf(stringFilter(1, pattern), false, "name")},
                             std::nullopt, flags)});
      }
      return audience(id, {},
                      {propertyFilter(0, "name", filterOf(stringFilter(1, pattern)), flags)});
    };
    std::vector<APMPBAudience> audiences;
    for (int32_t id = 1; id <= 10; ++id) audiences.push_back(filterWith(id, "^(a+)+$"));
    audiences.push_back(filterWith(11, "^a"));
    ASSERT_TRUE(audience_->updateAudiences(audiences));
    auto pass = [&](const std::string& value, double timestamp) {
      return events ? event("level_up", timestamp, {{"name", APMValue(value)}})
                    : property("name", APMValue(value), timestamp);
    };
    ASSERT_TRUE(pass(sane, 100));
    for (int32_t id = 1; id <= 11; ++id)
      ASSERT_EQ(stored(id)->results, std::vector<uint64_t>{bit(0)});
    for (double timestamp : {101.0, 102.0}) {
      SCOPED_TRACE(timestamp);
      platform::text::RegexWorkBudget counter(int64_t{1} << 40);
      ASSERT_TRUE(pass(runaway, timestamp));
      // The match that spends the budget may pass it by the step it was counting.
      EXPECT_LE(counter.unitsUsed(),
                kAPMAudienceRegexUnitsPerPass + platform::text::kRegexWorkUnitsPerStep);
      EXPECT_EQ(counter.operationsRun() + counter.operationsRefused(), 11);
      EXPECT_GE(counter.operationsRefused(), 10) << "expressions stop being evaluated";
      for (int32_t id = 1; id <= 11; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(stored(id));
        EXPECT_EQ(stored(id)->status, std::vector<uint64_t>{bit(0)});
        EXPECT_EQ(stored(id)->results, std::vector<uint64_t>{bit(0)});
        EXPECT_EQ(stored(id)->dynamic, (std::map<int32_t, int64_t>{{0, 100}}));
      }
    }
    EXPECT_TRUE(monitor_.logged(9009));
    // The next pass has its own budget: a value neither pattern matches is evaluated (a property
    // filter falls back to false; a met event filter stays met).
    ASSERT_TRUE(pass("b", 103));
    EXPECT_EQ(stored(11)->results, std::vector<uint64_t>{events ? bit(0) : 0});
    EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{events ? bit(0) : 0});
  }
}

// The worker thread's processor time bounds a pass whatever the counted budgets miss: past
// kAPMAudiencePassCpuLimit the pass's remaining filters cannot be evaluated and keep their stored
// results (logged once per pass); the next pass has a fuse of its own. The runtime's manual clock
// moves the thread's processor time at each reading.
TEST_F(AudienceTest, APassPastItsProcessorTimeLeavesTheRemainingFiltersAlone) {
  constexpr int32_t kAudiences = 48;
  configureGoldTierAudiences(kAudiences);
  auto metCount = [&] { return AudienceTest::metCount(kAudiences); };
  struct Row {
    const char* name;
    std::chrono::milliseconds perReading;
    bool someEvaluated;
    bool someLeft;
  };
  const Row rows[] = {
      {"within the limit", std::chrono::milliseconds(0), true, false},
      {"past it at the first check", std::chrono::milliseconds(60), false, true},
      {"past it on the way", std::chrono::milliseconds(10), true, true},
  };
  double timestamp = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
    ASSERT_TRUE(property("tier", APMValue("gold"), timestamp++));
    ASSERT_EQ(metCount(), kAudiences);
    monitor_.clear();
    runtime_->manualClock()->setThreadCpuPerRead(row.perReading);
    // "silver" makes every dynamic filter that is evaluated fall back to false.
    ASSERT_TRUE(property("tier", APMValue("silver"), timestamp++));
    const int left = metCount();
    EXPECT_EQ(left < kAudiences, row.someEvaluated) << left;
    EXPECT_EQ(left > 0, row.someLeft) << left;
    EXPECT_EQ(monitor_.count(9011), row.someLeft ? 1u : 0u);
  }

  // A configuration too large to decode within one pass's processor time is decoded over the
  // passes that follow; a filter not decoded yet cannot be evaluated.
  audience_ = std::make_unique<APMAudience>(database_);
  ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
  monitor_.clear();
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  ASSERT_TRUE(property("tier", APMValue("gold"), timestamp++));
  EXPECT_EQ(metCount(), 0) << "the fuse blew while the filters were decoded";
  EXPECT_EQ(monitor_.count(9011), 1u);
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
  ASSERT_TRUE(property("tier", APMValue("gold"), timestamp++));
  EXPECT_EQ(metCount(), kAudiences);
}

// The served configurations that once held the worker for seconds per event, counted in the regex
// layer's units: the first event of a configuration pays for compiling its expressions, within
// the configuration's compile budget, and every event's matching stays within the pass's budget.
// Filters whose expressions did not fit are logged once, when they are decoded, not per event.
TEST_F(AudienceTest, ServedConfigurationsAreBoundedByCountedWork) {
  using platform::text::RegexWorkUnits;
  struct Row {
    const char* name;
    std::vector<APMPBAudience> audiences;
    APMParameters parameters;
    bool compileOverBudget;
  };
  APMParameters manyValues;
  for (const auto& [name, value] : servedParameterValues())
    manyValues.emplace(name, APMValue(value));
  const Row rows[] = {
      {"1,000 distinct 180-byte patterns",
       servedDistinctPatterns(),
       {{"p", APMValue(std::string(100, 'a'))}},
       true},
      {"25 parameter filters per filter", servedParameterFilters(), manyValues, false},
      {"back references over 500 characters",
       servedBackReferences(),
       {{"p", APMValue(servedBackReferenceValue())}},
       false},
      {"1,000 groups run through at each start",
       servedCaptureGroups(),
       {{"p", APMValue(std::string(500, 'a'))}},
       false},
  };
  // A match may pass the budget by the one step it was counting when the budget ran out.
  const int64_t kMatchSlack = platform::text::kRegexWorkUnitsPerStep;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    audience_ = std::make_unique<APMAudience>(database_);
    ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
    ASSERT_TRUE(audience_->updateAudiences(row.audiences));
    monitor_.clear();
    size_t overBudgetLogs = 0;
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      platform::text::RegexWorkBudget counter(RegexWorkUnits{int64_t{1} << 60});
      ASSERT_TRUE(event("served", 100 + pass, row.parameters));
      const int64_t compiling = pass == 0 ? kAPMAudienceCompileUnitsPerConfiguration : 0;
      EXPECT_LE(counter.unitsUsed(), compiling + kAPMAudienceRegexUnitsPerPass + kMatchSlack);
      EXPECT_GT(counter.operationsRun() + counter.operationsRefused(), 0);
      if (pass == 0) {
        overBudgetLogs = monitor_.count(9010);
        EXPECT_EQ(overBudgetLogs > 0, row.compileOverBudget);
      }
      EXPECT_EQ(monitor_.count(9010), overBudgetLogs) << "logged when decoded, not per event";
    }
  }
}

// What one configuration's audiences hold together is bounded: past it the whole configuration is
// refused (logged) and the stored audiences stay, so that no first event after it arrives, or
// after a restart, reads, decodes and evaluates more than the bound. Up to it, every audience is
// stored.
TEST_F(AudienceTest, AConfigurationHoldingTooMuchIsRefusedWhole) {
  const std::vector<APMPBAudience> largest = servedLargestLists();
  // The measure weighs at least what an audience's encoding holds.
  for (const APMPBAudience& one :
       {largest[0], servedParameterFilters()[0], servedCaptureGroups()[0]}) {
    EXPECT_GE(APMAudienceHeldBytes(one, SIZE_MAX / 2), one.protoBuffer().value_or("").size());
  }
  size_t fit = 0;
  for (size_t held = 0; fit < largest.size(); ++fit) {
    held += APMAudienceHeldBytes(largest[fit], kAPMAudienceMaxConfigurationBytes);
    if (held > kAPMAudienceMaxConfigurationBytes) break;
  }
  ASSERT_GE(fit, 2u);
  ASSERT_LT(fit, largest.size());
  struct Row {
    const char* name;
    size_t audiences;
    bool stored;
  };
  const Row rows[] = {
      {"as many as the bound holds", fit, true},
      {"one audience more", fit + 1, false},
      {"the largest lists a reply may hold", largest.size(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(audience_->updateAudiences({audience(500, {eventFilter(0, "open")})}));
    monitor_.clear();
    ASSERT_TRUE(audience_->updateAudiences(
        std::vector<APMPBAudience>(largest.begin(), largest.begin() + row.audiences)));
    EXPECT_EQ(monitor_.logged(9014), !row.stored);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"),
              row.stored ? std::to_string(row.audiences * kServedFiltersPerAudience) : "1");
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters WHERE audience_id = 500"),
              row.stored ? "0" : "1");
  }
}

size_t heldBytes(const std::vector<APMPBAudience>& audiences) {
  size_t held = 0;
  for (const APMPBAudience& one : audiences) held += APMAudienceHeldBytes(one, SIZE_MAX / 2);
  return held;
}

// Under the largest limits a reply may set (500 audiences of 100 filters), the most filters they
// allow are stored and met, and so is the honest configuration of 500 audiences of 10 filters of
// 3 parameter filters: many small filters arrive in steps under the fuse and are read back under
// it, so they weigh what they hold, not a row's time. One filter more in each audience is past the
// filter limit: each audience is invalid, and none is stored.
TEST_F(AudienceTest, TheLargestLimitsFiltersAreTakenWhole) {
  APMAudienceLimits::setForTesting(largestLimits());
  // The most filters of one parameter filter each that 500 audiences may hold, and one more.
  int most = 1;
  while (heldBytes(purchaseFilters(500, most + 1, 1)) <= kAPMAudienceMaxConfigurationBytes) ++most;
  struct Row {
    std::string name;
    std::vector<APMPBAudience> audiences;
    bool stored;
    bool pastBound = false;
  };
  const Row rows[] = {
      {"500 audiences of 100 filters holding their names", servedManyFilters(500, 100, 0), true},
      {"500 audiences of 10 filters of 3 parameter filters", purchaseFilters(500, 10, 3), true},
      {"500 x 20 x 3", purchaseFilters(500, 20, 3), true},
      {"100 x 100 x 3", purchaseFilters(100, 100, 3), true},
      {absl::StrCat("500 x ", most, " x 1, the most that fit"), purchaseFilters(500, most, 1),
       true},
      {absl::StrCat("500 x ", most + 1, " x 1, past the bound"), purchaseFilters(500, most + 1, 1),
       false, true},
      {"500 audiences of 101 filters", servedManyFilters(500, 101, 0), false},
  };
  const APMParameters purchase = purchaseParameters();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(heldBytes(row.audiences) > kAPMAudienceMaxConfigurationBytes, row.pastBound);
    ASSERT_TRUE(audience_->updateAudiences({audience(600, {eventFilter(0, "open")})}));
    raw().exec("DELETE FROM audience_filter_values");
    monitor_.clear();
    ASSERT_TRUE(audience_->updateAudiences(row.audiences));
    EXPECT_EQ(monitor_.logged(9014), row.pastBound);
    EXPECT_EQ(monitor_.logged(6009), !row.stored && !row.pastBound);
    size_t filters = 0;
    for (const APMPBAudience& one : row.audiences)
      filters += APMPBMessageGetFieldSize(one, APMPBAudience::kEventFilters).count;
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), row.stored
                                                                      ? std::to_string(filters)
                                                                  : row.pastBound ? "1"
                                                                                  : "0");
    if (row.stored) {
      // What the limits let a configuration store, the weighing of stored rows reads.
      ASSERT_TRUE(event("served", 100, {{"p", APMValue("a")}}));
      ASSERT_TRUE(event("purchase", 100, purchase));
      EXPECT_FALSE(monitor_.logged(9016));
      EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"),
                std::to_string(row.audiences.size()));
      EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values WHERE "
                             "current_results IS NULL"),
                "0");
    }
  }
}

// An audience is validated, encoded and staged whole in one step: it may hold 5,000 parameter
// filters across its filters (100 x 50 is taken), and one more makes it invalid, the others stored.
TEST_F(AudienceTest, AnAudienceHoldsAtMostTheParameterFiltersOneStepTakes) {
  APMAudienceLimits::setForTesting(largestLimits());
  const size_t most = kAPMAudienceMaxParameterFiltersPerAudience;
  std::vector<APMPBAudience> audiences = purchaseFilters(2, 100, static_cast<int>(most / 100));
  std::vector<APMPBAudience> past = purchaseFilters(1, 100, static_cast<int>(most / 100));
  std::vector<APMPBEventFilter> filters =
      APMPBMessageGetArray<APMPBEventFilter>(past[0], APMPBAudience::kEventFilters).value();
  std::vector<APMPBFilter> parameters =
      APMPBMessageGetArray<APMPBFilter>(filters[0], APMPBEventFilter::kFilters).value();
  parameters.push_back(parameters[0]);
  APMPBMessageSetArray(filters[0], APMPBEventFilter::kFilters, parameters);
  APMPBMessageSetArray(past[0], APMPBAudience::kEventFilters, filters);
  APMPBMessageSetInt32(past[0], APMPBAudience::kAudienceId, 7);
  audiences.push_back(past[0]);
  ASSERT_TRUE(audience_->updateAudiences(audiences));
  std::unique_ptr<APMScopedMonitor::Record> invalid = monitor_.find(6009);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->contexts[0].integerValue(), 7);
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{0, 1}));
  APMAudienceLimits::setForTesting(std::nullopt);
}

// An event meets every audience of a configuration whose filters it meets in one pass: up to the
// most audiences a reply may let a configuration hold, each kind of filter (plain, dynamic,
// sequence, session-scoped, and a user property's), alone or in a bundle. Only rows that no
// accepted configuration stored can hold more: a filter of one more audience waits for the next
// pass of its name, which begins with it (logged once per pass).
TEST_F(AudienceTest, OneEventMeetsEveryAudienceAConfigurationHolds) {
  APMAudienceLimits::setForTesting(largestLimits());
  const size_t most = static_cast<size_t>(largestLimits().maxAudienceCount);
  ASSERT_EQ(kAPMAudienceResultsChangedPerPass, most);
  struct Kind {
    const char* name;
    Flags flags;
    bool property;
  };
  const Kind kinds[] = {
      {"plain", {}, false},
      {"dynamic", {.dynamic = true}, false},
      {"sequence", {.sequence = true}, false},
      {"session-scoped", {.sessionScoped = true}, false},
      {"dynamic user property", {.dynamic = true}, true},
  };
  auto results = [&] {
    return std::stoul(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"));
  };
  double timestamp = 100;
  for (const size_t n : {size_t{101}, size_t{150}, most}) {
    for (const Kind& kind : kinds) {
      // Plain and dynamic filters at every count, the other kinds at the most.
      if (n != most && (kind.property || kind.flags.sequence || kind.flags.sessionScoped)) continue;
      for (const bool inBundle : {false, true}) {
        SCOPED_TRACE(absl::StrCat(n, " audiences, ", kind.name, inBundle ? ", in a bundle" : ""));
        ASSERT_TRUE(audience_->updateAudiences(
            purchaseAudiences(static_cast<int>(n), kind.flags, kind.property)));
        ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
        monitor_.clear();
        APMAudienceEvaluationPass pass;
        APMAudienceEvaluationPass* cache = inBundle ? &pass : nullptr;
        if (kind.property) {
          ASSERT_TRUE(property("kind", APMValue("big box"), timestamp++, cache));
        } else {
          ASSERT_TRUE(event("purchase", timestamp++, {{"kind", APMValue("big box")}}, 1, 1, cache));
        }
        if (inBundle) {
          ASSERT_TRUE(audience_->saveEvaluationResults(&pass));
        }
        EXPECT_EQ(results(), n);
        int met = 0;
        for (int32_t id = 0; id < static_cast<int32_t>(n); ++id) {
          std::optional<Bits> bits = stored(id);
          if (bits && bits->results == std::vector{bit(0)}) ++met;
        }
        EXPECT_EQ(met, static_cast<int>(n));
        EXPECT_FALSE(monitor_.logged(9015));
      }
    }
  }

  // One audience more than a configuration may hold, stored by another writer.
  ASSERT_TRUE(audience_->updateAudiences(purchaseAudiences(static_cast<int>(most), {}, false)));
  ASSERT_EQ(raw().exec(absl::StrCat("INSERT INTO event_filters (audience_id, filter_id, "
                                    "event_name, data, session_scoped) SELECT ",
                                    most,
                                    ", 0, event_name, data, 0 FROM event_filters WHERE "
                                    "audience_id = 0")),
            SQLITE_OK);
  ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
  for (const size_t expected : {most, most + 1}) {
    monitor_.clear();
    ASSERT_TRUE(event("purchase", timestamp++, {{"kind", APMValue("big box")}}));
    EXPECT_EQ(results(), expected);
    EXPECT_EQ(monitor_.count(9015), expected == most ? 1u : 0u);
  }
}

// A filter met for good is not evaluated again, but its audience's result is still read once per
// pass: the fuse is read after each such read, so a pass over many met audiences stops at it too.
TEST_F(AudienceTest, ReadingTheResultsOfMetFiltersReadsTheFuse) {
  ASSERT_TRUE(audience_->updateAudiences(servedManyFilters(48, 1, 0)));
  ASSERT_TRUE(event("served", 100));
  ASSERT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"), "48");
  monitor_.clear();
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  ASSERT_TRUE(event("served", 101));
  EXPECT_EQ(monitor_.count(9011), 1u);
}

// A name's filter rows are read under the pass's fuse: a pass past its processor time stops
// reading (so a row it could not convert is not reached), and the next pass goes on with the rows
// after the last one read; the filters read over several passes are evaluated as if read at once.
TEST_F(AudienceTest, ANamesRowsAreReadUnderTheFuse) {
  APMAudienceLimits::setForTesting(largestLimits());
  ASSERT_TRUE(audience_->updateAudiences(servedManyFilters(3, 100, 0)));
  ASSERT_EQ(raw().exec("INSERT INTO event_filters (audience_id, filter_id, event_name, data) "
                       "VALUES (3, 0, 'served', 'text')"),
            SQLITE_OK);
  audience_ = std::make_unique<APMAudience>(database_);
  // The first reading of the clock after the fuse starts finds it blown.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(31));
  monitor_.clear();
  EXPECT_TRUE(event("served", 100));
  EXPECT_FALSE(monitor_.logged(6000)) << "the row that does not convert is not reached";
  EXPECT_TRUE(monitor_.logged(9011));
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
  EXPECT_FALSE(event("served", 101));
  EXPECT_TRUE(monitor_.logged(6000));

  // Without the row that does not convert, passes that each read a part of the rows evaluate
  // every filter.
  ASSERT_EQ(raw().exec("DELETE FROM event_filters WHERE audience_id = 3"), SQLITE_OK);
  audience_ = std::make_unique<APMAudience>(database_);
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(8));
  int passes = 0;
  auto allMet = [&] {
    for (int32_t id = 0; id < 3; ++id) {
      std::optional<Bits> bits = stored(id);
      if (!bits || bits->results != std::vector<uint64_t>{~uint64_t{0}, (uint64_t{1} << 36) - 1})
        return false;
    }
    return true;
  };
  for (double timestamp = 200; !allMet() && passes < 400; ++timestamp, ++passes) {
    ASSERT_TRUE(event("served", timestamp));
  }
  EXPECT_TRUE(allMet()) << "after " << passes << " passes";
  EXPECT_GT(passes, 3);
}

// Rows stored before the configuration's bound existed (or by another writer) may weigh more than
// a configuration may hold: the rows are weighed (one query over their lengths) before any is
// read, and past the bound none is (logged), until the tables change again.
TEST_F(AudienceTest, StoredFiltersPastTheBoundAreNotRead) {
  ASSERT_TRUE(audience_->updateAudiences({audience(0, {eventFilter(0, "served")})}));
  const size_t rows = static_cast<size_t>(kAPMAudienceMaxStoredFilters);
  ASSERT_EQ(raw().exec(absl::StrCat(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ", rows,
                ") INSERT INTO event_filters (audience_id, filter_id, event_name, data, "
                "session_scoped) SELECT i, 0, event_name, data, 0 FROM n, (SELECT event_name, "
                "data FROM event_filters WHERE audience_id = 0)")),
            SQLITE_OK);
  // A restart: nothing read yet.
  audience_ = std::make_unique<APMAudience>(database_);
  monitor_.clear();
  ASSERT_TRUE(event("served", 100));
  EXPECT_TRUE(monitor_.logged(9016));
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"), "0");
  ASSERT_TRUE(event("served", 101));
  EXPECT_EQ(monitor_.count(9016), 1u) << "weighed once while the tables stay as they are";
  // A new configuration's filters, switched in for the rows past the bound, are read at the next
  // pass.
  ASSERT_TRUE(audience_->updateAudiences({audience(7, {eventFilter(0, "served")})}));
  ASSERT_TRUE(event("served", 102));
  EXPECT_TRUE(stored(7));
  // So are fewer rows, within the bound, that another connection leaves.
  ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
  ASSERT_EQ(raw().exec(absl::StrCat(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                "INSERT INTO event_filters (audience_id, filter_id, event_name, data, "
                "session_scoped) SELECT 100 + i, 0, event_name, data, 0 FROM n, (SELECT "
                "event_name, data FROM event_filters WHERE audience_id = 7)")),
            SQLITE_OK);
  ASSERT_TRUE(event("served", 103));
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"), "51");
}

// The stored rows' byte bound has its two rows too: rows whose data and count weigh exactly what a
// configuration may hold are read; with one byte more none is (logged). Each row's filter carries
// an unknown field that pads it (a decoder skips it).
TEST_F(AudienceTest, StoredRowsThatWeighTheBoundAreReadAndOneByteMoreIsNot) {
  APMAudienceLimits::setForTesting(largestLimits());
  ASSERT_TRUE(audience_->updateAudiences(purchaseAudiences(1, {}, false)));
  const std::optional<std::vector<APMEventFilter>> stored =
      database_->eventFiltersForEventName("purchase", nullptr);
  ASSERT_TRUE(stored && stored->size() == 1u);
  constexpr size_t kRows = 1024;
  static_assert(kAPMAudienceMaxConfigurationBytes % kRows == 0);
  const size_t rowData = kAPMAudienceMaxConfigurationBytes / kRows - kAPMAudienceBytesPerFilter;
  // Field 15, length-delimited, with a two-byte length.
  const size_t padding = rowData - stored->front().data().size() - 3;
  ASSERT_GE(padding, size_t{128});
  ASSERT_LT(padding, size_t{16384});
  auto padded = [&](size_t bytes) {
    std::string data = stored->front().data();
    data += '\x7a';
    data += static_cast<char>(0x80 | (bytes & 0x7f));
    data += static_cast<char>(bytes >> 7);
    data.append(bytes, 'x');
    return data;
  };
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    std::vector<APMEventFilter> rows;
    for (size_t i = 0; i < kRows; ++i) {
      rows.emplace_back(static_cast<int32_t>(i), 0, "purchase",
                        padded(padding + (i == 0 ? extra : 0)), false, false, false);
    }
    ASSERT_TRUE(database_->performTransaction([&] {
      return database_->deleteAllEventFilters(nullptr) &&
             database_->updateEventFilters(rows, nullptr);
    }));
    ASSERT_EQ(raw().scalar("SELECT COUNT(*) * 16 + SUM(LENGTH(data)) FROM event_filters"),
              std::to_string(kAPMAudienceMaxConfigurationBytes + extra));
    ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
    // A restart: nothing weighed or read yet.
    audience_ = std::make_unique<APMAudience>(database_);
    monitor_.clear();
    ASSERT_TRUE(event("purchase", 100, {{"kind", APMValue("big box")}}));
    EXPECT_EQ(monitor_.logged(9016), extra > 0);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"),
              extra > 0 ? "0" : std::to_string(kAPMAudienceResultsChangedPerPass));
  }
}

// The stored rows' bound has its two rows for each table: as many rows as an accepted
// configuration may store are read (by a pass and by the session-start clear), one row more is not
// (logged), whichever table holds them. Rows that could not be weighed are weighed again at the
// next pass.
TEST_F(AudienceTest, TheStoredRowsBoundAdmitsWhatAConfigurationMayHold) {
  APMAudienceLimits::setForTesting(largestLimits());
  auto results = [&] { return raw().scalar("SELECT COUNT(*) FROM audience_filter_values"); };
  struct Table {
    const char* name;
    bool property;
  };
  for (const Table& table : {Table{"event_filters", false}, Table{"property_filters", true}}) {
    SCOPED_TRACE(table.name);
    ASSERT_TRUE(
        audience_->updateAudiences(purchaseAudiences(1, {.sessionScoped = true}, table.property)));
    // The most rows an accepted configuration stores; they weigh less than its byte bound.
    const std::string data = raw().scalar(absl::StrCat("SELECT LENGTH(data) FROM ", table.name));
    const size_t most = static_cast<size_t>(kAPMAudienceMaxStoredFilters);
    ASSERT_LT(most * (kAPMAudienceBytesPerFilter + std::stoul(data)),
              kAPMAudienceMaxConfigurationBytes);
    auto storeRows = [&](size_t count) {
      ASSERT_EQ(raw().exec(absl::StrCat("DELETE FROM ", table.name, " WHERE audience_id > 0")),
                SQLITE_OK);
      ASSERT_EQ(raw().exec(absl::StrCat(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ",
                    count - 1, ") INSERT INTO ", table.name, " (audience_id, filter_id, ",
                    table.property ? "property_name" : "event_name",
                    ", data, session_scoped) SELECT i, 0, name, data, 1 FROM n, (SELECT ",
                    table.property ? "property_name" : "event_name", " AS name, data FROM ",
                    table.name, " WHERE audience_id = 0)")),
                SQLITE_OK);
    };
    auto meet = [&](double timestamp) {
      return table.property ? property("kind", APMValue("big box"), timestamp)
                            : event("purchase", timestamp, {{"kind", APMValue("big box")}});
    };
    for (const size_t count : {most, most + 1}) {
      SCOPED_TRACE(count);
      ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
      storeRows(count);
      // A restart: nothing weighed or read yet.
      audience_ = std::make_unique<APMAudience>(database_);
      monitor_.clear();
      ASSERT_TRUE(meet(100));
      EXPECT_EQ(monitor_.logged(9016), count > most);
      EXPECT_EQ(results(), count > most ? "0" : std::to_string(kAPMAudienceResultsChangedPerPass));
    }
    // The session-start clear reads the rows the pass reads: within the bound their results are
    // cleared, past it none is read.
    storeRows(most);
    audience_ = std::make_unique<APMAudience>(database_);
    ASSERT_TRUE(meet(200));
    ASSERT_EQ(results(), std::to_string(kAPMAudienceResultsChangedPerPass));
    ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
    EXPECT_EQ(results(), "0");
    ASSERT_TRUE(meet(201));
    ASSERT_EQ(results(), std::to_string(kAPMAudienceResultsChangedPerPass));
    storeRows(most + 1);
    audience_ = std::make_unique<APMAudience>(database_);
    monitor_.clear();
    ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
    EXPECT_TRUE(monitor_.logged(9016));
    EXPECT_EQ(results(), std::to_string(kAPMAudienceResultsChangedPerPass));
  }

  // A weighing that fails (here the connection may not read the rows' lengths) is tried again at
  // the next pass, though nothing changed the tables since.
  audience_ = std::make_unique<APMAudience>(database_);
  ASSERT_TRUE(audience_->updateAudiences(purchaseAudiences(3, {}, false)));
  // A pass of another name reads the tables' version; another connection's schema change then
  // moves it, so the next pass weighs the rows again, its statements prepared anew.
  ASSERT_TRUE(event("other", 299));
  ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
  ASSERT_EQ(raw().exec("CREATE TABLE moved (n INTEGER)"), SQLITE_OK);
  sqlite3* handle = database_->store()->sqliteHandle();
  sqlite3_set_authorizer(
      handle,
      [](void*, int action, const char* table, const char* column, const char*, const char*) {
        const bool lengths = action == SQLITE_READ && table != nullptr && column != nullptr &&
                             std::string_view(table) == "property_filters" &&
                             std::string_view(column) == "data";
        return lengths ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  monitor_.clear();
  ASSERT_TRUE(event("purchase", 300, {{"kind", APMValue("big box")}}));
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  ASSERT_TRUE(monitor_.logged(9016)) << "the weighing failed";
  EXPECT_EQ(results(), "0");
  ASSERT_TRUE(event("purchase", 301, {{"kind", APMValue("big box")}}));
  EXPECT_EQ(results(), "3");
}

// Served patterns whose compile ICU takes seconds over (a property written as a set at the top of
// a case-insensitive pattern closes over case across its range) are refused before anything is
// compiled: the audience is invalid and logged.
TEST_F(AudienceTest, PatternsTooCostlyToCompileAreRefusedAtValidation) {
  for (const char* set : {"[:Any:]", "[:L:]", "[:Age=15.0:]", "[[:Any:]]", "[[^a]]"}) {
    SCOPED_TRACE(set);
    monitor_.clear();
    platform::text::RegexWorkBudget counter(platform::text::RegexWorkUnits{int64_t{1} << 60});
    ASSERT_TRUE(audience_->updateAudiences(servedPropertySets(set)));
    EXPECT_EQ(counter.unitsUsed(), 0) << "nothing compiled";
    EXPECT_TRUE(monitor_.logged(9004));
    EXPECT_TRUE(monitor_.logged(6009));
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), "0");
  }
}

// Validating and decoding a configuration read the fuse before each compile, however many
// parameter filters one filter holds: past it, validation stops compiling (the expressions are
// still saved, and compiled when decoded), and decoding stops and goes on at the next pass, which
// finds what was compiled kept and nothing refused for good.
TEST_F(AudienceTest, CompilesOfAConfigurationReadTheFuseBeforeEach) {
  constexpr int kAudiences = 10;
  constexpr int kParameters = 5;
  std::vector<APMPBAudience> audiences;
  int64_t allCompiles = 0;
  int64_t costliest = 0;
  platform::text::RegexOptions ci;
  ci.case_insensitive = true;
  for (int a = 0; a < kAudiences; ++a) {
    std::vector<APMPBFilter> parameters;
    for (int p = 0; p < kParameters; ++p) {
      const std::string pattern = "^x$|^a" + std::to_string(a) + absl::StrCat("b", p) + "$";
      const int64_t cost = platform::text::Regex::compileCostOf(pattern, ci);
      allCompiles += cost;
      costliest = std::max(costliest, cost);
      parameters.push_back(filterOf(stringFilter(1, pattern), false, absl::StrCat("p", p)));
    }
    audiences.push_back(audience(
        a, {eventFilter(0, "e", std::move(parameters), std::nullopt, Flags{.dynamic = true})}));
  }
  APMParameters parameters;
  for (int p = 0; p < kParameters; ++p) parameters.emplace(absl::StrCat("p", p), APMValue("x"));
  auto metCount = [&] {
    int met = 0;
    for (int a = 0; a < kAudiences; ++a) {
      if (stored(a) && stored(a)->results == std::vector<uint64_t>{bit(0)}) ++met;
    }
    return met;
  };
  using platform::text::RegexWorkUnits;
  // Each reading of the clock uses up 10 ms of the 30 ms a step may take: a few compiles fit in
  // each step of the arrival, and the rest of the audiences go to the next steps. A step that
  // compiles nothing only stages the filter of the audience the step before it validated.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  {
    APMAudienceArrival arrival(audiences);
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    int withoutCompiles = 0;
    while (step == APMAudience::ArrivalStep::kMore) {
      platform::text::RegexWorkBudget counter(RegexWorkUnits{int64_t{1} << 60});
      step = audience_->stageAudiences(arrival);
      if (counter.unitsUsed() == 0) ++withoutCompiles;
      EXPECT_LE(counter.unitsUsed(), 4 * costliest) << arrival.steps();
    }
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    EXPECT_GT(arrival.steps(), 1);
    EXPECT_LE(withoutCompiles, kAudiences);
    EXPECT_LT(withoutCompiles, arrival.steps());
    EXPECT_TRUE(
        database_->performTransaction([&] { return audience_->switchInAudiences(arrival); }));
    audience_->endArrival(arrival);
  }
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), std::to_string(kAudiences));
  monitor_.clear();
  int64_t compiled = 0;
  double timestamp = 100;
  for (int pass = 0; pass < 3 * kAudiences * kParameters && compiled < allCompiles; ++pass) {
    platform::text::RegexWorkBudget counter(RegexWorkUnits{int64_t{1} << 60});
    ASSERT_TRUE(event("e", timestamp++, parameters));
    EXPECT_GT(counter.unitsUsed(), 0) << pass;
    EXPECT_LE(counter.unitsUsed(), 3 * costliest) << pass;
    compiled += counter.unitsUsed();
  }
  EXPECT_EQ(compiled, allCompiles) << "each expression compiled once";
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
  ASSERT_TRUE(event("e", timestamp++, parameters));
  EXPECT_EQ(metCount(), kAudiences);
  EXPECT_FALSE(monitor_.logged(9010)) << "no compile refused for good";
}

// Each expression is compiled once, when its configuration's filters are decoded, and two
// audiences that share it share one compile: the first event pays for it, later events only for
// their matches; a new configuration compiles again.
TEST_F(AudienceTest, ExpressionsAreCompiledOncePerConfiguration) {
  using platform::text::RegexWorkUnits;
  const std::string pattern = "^gold(en)?$";
  platform::text::RegexOptions options;
  options.case_insensitive = true;
  const int64_t compileCost = platform::text::Regex::compileCostOf(pattern, options);
  const int64_t matchCost = platform::text::Regex::compile(pattern, options)->minimumMatchCost(6);
  auto shared = [&](int32_t id) {
    return audience(id, {eventFilter(0, "e", {filterOf(stringFilter(1, pattern), false, "tier")},
                                     std::nullopt, Flags{.dynamic = true})});
  };
  auto unitsOfAnEvent = [&](double timestamp) {
    platform::text::RegexWorkBudget counter(RegexWorkUnits{int64_t{1} << 60});
    EXPECT_TRUE(event("e", timestamp, {{"tier", APMValue("Golden")}}));
    return counter.unitsUsed();
  };
  for (int configuration = 0; configuration < 2; ++configuration) {
    SCOPED_TRACE(configuration);
    {
      platform::text::RegexWorkBudget counter(RegexWorkUnits{int64_t{1} << 60});
      ASSERT_TRUE(audience_->updateAudiences({shared(1), shared(2)}));
      EXPECT_EQ(counter.unitsUsed(), compileCost) << "validation compiles it once too";
    }
    EXPECT_EQ(unitsOfAnEvent(100 + 10 * configuration), compileCost + 2 * matchCost);
    EXPECT_EQ(unitsOfAnEvent(101 + 10 * configuration), 2 * matchCost);
    EXPECT_EQ(unitsOfAnEvent(102 + 10 * configuration), 2 * matchCost);
    EXPECT_EQ(stored(2)->results, std::vector<uint64_t>{bit(0)});
  }
}

// The fuse also stops a match in progress: the regex layer reads it as the match counts its steps,
// long before the pass's budget would stop it. The filter cannot be evaluated and keeps its result.
TEST_F(AudienceTest, TheFuseStopsAMatchInProgress) {
  ASSERT_TRUE(audience_->updateAudiences({audience(
      1, {},
      {propertyFilter(0, "name", filterOf(stringFilter(1, "^(a+)+$")), Flags{.dynamic = true})})}));
  ASSERT_TRUE(property("name", APMValue("aaa"), 100));
  ASSERT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  monitor_.clear();
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  platform::text::RegexWorkBudget counter(platform::text::RegexWorkUnits{int64_t{1} << 60});
  ASSERT_TRUE(property("name", APMValue(std::string(30, 'a') + "!"), 101));
  EXPECT_LT(counter.unitsUsed(), kAPMAudienceRegexUnitsPerPass / 4);
  EXPECT_TRUE(monitor_.logged(9009));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
}

// The filters are read once per configuration: a new configuration's filters are the ones the
// next events meet, for names seen before and for names that had none.
TEST_F(AudienceTest, ANewConfigurationsFiltersTakeOverAtOnce) {
  ASSERT_TRUE(audience_->updateAudiences({audience(
      1, {eventFilter(0, "level_up", {filterOf(numberFilter(2, "3"), false, "level")})})}));
  ASSERT_TRUE(event("level_up", 100, {{"level", APMValue(1)}}));
  ASSERT_TRUE(event("open", 100));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{0});
  EXPECT_FALSE(stored(2));

  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_up", {filterOf(numberFilter(2, "0"), false, "level")})}),
       audience(2, {eventFilter(0, "open")})}));
  ASSERT_TRUE(event("level_up", 101, {{"level", APMValue(1)}}));
  ASSERT_TRUE(event("open", 101));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  ASSERT_TRUE(stored(2));
  EXPECT_EQ(stored(2)->results, std::vector<uint64_t>{bit(0)});
}

// The decoded filters hold only as long as the stored ones: once the filter rows are gone (a
// wipe-out resets the database; another connection deletes them), an event evaluated again stores
// no result for an audience that no longer exists, whether it was evaluated outside a pass or
// inside one.
TEST_F(AudienceTest, FiltersGoneFromTheDatabaseAreNotEvaluatedAgain) {
  struct Case {
    const char* label;
    std::function<void()> removeFilters;
  } cases[] = {
      {"the database reset",
       [&] {
         platform::Error error;
         ASSERT_TRUE(database_->reset(&error)) << error.description();
       }},
      {"another connection deleting the filters and results",
       [&] {
         ASSERT_EQ(raw().exec("DELETE FROM event_filters; DELETE FROM property_filters; "
                              "DELETE FROM audience_filter_values"),
                   SQLITE_OK);
       }},
  };
  for (const Case& c : cases) {
    for (const bool inPass : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (inPass ? " (in a pass)" : ""));
      ASSERT_TRUE(audience_->updateAudiences(
          {audience(1, {eventFilter(0, "level_up")},
                    {propertyFilter(1, "p", filterOf(stringFilter(5, "x")))})}));
      ASSERT_TRUE(event("level_up", 100));
      ASSERT_TRUE(property("p", APMValue("x"), 100));
      ASSERT_TRUE(stored(1));
      c.removeFilters();
      ASSERT_FALSE(stored(1));
      APMAudienceEvaluationPass cache;
      ASSERT_TRUE(event("level_up", 101, {}, 2, 2, inPass ? &cache : nullptr));
      ASSERT_TRUE(property("p", APMValue("x"), 101, inPass ? &cache : nullptr));
      if (inPass) {
        ASSERT_TRUE(audience_->saveEvaluationResults(&cache));
      }
      EXPECT_FALSE(stored(1));
      EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audience_filter_values"), "0");
      EXPECT_TRUE(bundle().empty());
    }
  }
}

// A pass begins where the fuse stopped the last one of its name: a fuse that blows at every pass
// still lets every filter be evaluated in turn, not only the first few for as long as the
// configuration lives.
TEST_F(AudienceTest, PassesStoppedByTheFuseTakeTheFiltersInTurn) {
  constexpr int32_t kAudiences = 24;
  configureGoldTierAudiences(kAudiences);
  double timestamp = 100;
  ASSERT_TRUE(property("tier", APMValue("gold"), timestamp++));
  auto metCount = [&] { return AudienceTest::metCount(kAudiences); };
  ASSERT_EQ(metCount(), kAudiences);
  // Each pass gets through a few filters before its fuse blows.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(5));
  int passes = 0;
  int previous = kAudiences;
  while (metCount() > 0 && passes < kAudiences) {
    ASSERT_TRUE(property("tier", APMValue("silver"), timestamp++));
    ++passes;
    EXPECT_LT(metCount(), previous) << "pass " << passes << " evaluated no new filter";
    previous = metCount();
  }
  EXPECT_EQ(metCount(), 0);
  EXPECT_GT(passes, 1);
}

// A pass that the fuse or the pass's regex budget cuts short goes on, in the next pass of its
// name, at the filter it could not evaluate, so that no filter is left for ever behind a costly
// one: every audience is evaluated within a bounded number of passes. Each audience here has one
// regular-expression filter; the manual clock moves the thread's processor time at each reading.
TEST_F(AudienceTest, EveryAudienceIsEvaluatedWithinBoundedPassesWhenPassesAreCut) {
  const std::string pattern = "^gold$";
  auto regexAudiences = [&](int32_t count, const std::string& expression, bool events) {
    std::vector<APMPBAudience> audiences;
    for (int32_t id = 1; id <= count; ++id) {
      const Flags flags{.dynamic = true};
      audiences.push_back(
          events ? audience(
                       id, {eventFilter(0, "e", {filterOf(stringFilter(1, expression), false, "p")},
                                        std::nullopt, flags)})
                 : audience(
                       id, {},
                       {propertyFilter(0, "tier", filterOf(stringFilter(1, expression)), flags)}));
    }
    return audiences;
  };
  double timestamp = 100;
  struct FuseRow {
    int32_t audiences;
    std::chrono::milliseconds perReading;
  };
  for (const FuseRow& row :
       {FuseRow{4, std::chrono::milliseconds(8)}, FuseRow{3, std::chrono::milliseconds(6)},
        FuseRow{3, std::chrono::milliseconds(7)}, FuseRow{5, std::chrono::milliseconds(9)}}) {
    SCOPED_TRACE(testing::Message()
                 << row.audiences << " audiences, " << row.perReading.count() << " ms a reading");
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
    audience_ = std::make_unique<APMAudience>(database_);
    ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
    ASSERT_TRUE(audience_->updateAudiences(regexAudiences(row.audiences, pattern, false)));
    // The filters are decoded and compiled before the clock moves.
    ASSERT_TRUE(property("other", APMValue("x"), timestamp++));
    ASSERT_TRUE(property("tier", APMValue("silver"), timestamp++));
    runtime_->manualClock()->setThreadCpuPerRead(row.perReading);
    int passes = 0;
    while (metCount(row.audiences) < row.audiences && passes < 2 * row.audiences) {
      ASSERT_TRUE(property("tier", APMValue("gold"), timestamp++));
      ++passes;
    }
    EXPECT_EQ(metCount(row.audiences), row.audiences) << "after " << passes << " passes";
  }

  // A filter that no pass's fuse lets finish (it reads the fuse before each of its 25 parameter
  // filters) is passed over, not resumed at for ever: the filters behind it have their turn.
  {
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
    std::vector<APMPBFilter> parameterFilters;
    APMParameters silver{{"p", APMValue("silver")}};
    APMParameters gold{{"p", APMValue("gold")}};
    for (int p = 0; p < 25; ++p) {
      parameterFilters.push_back(filterOf(stringFilter(5, "x"), false, absl::StrCat("q", p)));
      silver.emplace(absl::StrCat("q", p), APMValue("x"));
      gold.emplace(absl::StrCat("q", p), APMValue("x"));
    }
    std::vector<APMPBAudience> audiences = regexAudiences(4, pattern, true);
    audiences[0] = audience(1, {eventFilter(0, "e", std::move(parameterFilters), std::nullopt,
                                            Flags{.dynamic = true})});
    audience_ = std::make_unique<APMAudience>(database_);
    ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
    ASSERT_TRUE(audience_->updateAudiences(audiences));
    ASSERT_TRUE(event("e", timestamp++, silver));
    ASSERT_EQ(metCount(4), 1) << "the costly filter is met when the fuse lets it finish";
    runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(5));
    int passes = 0;
    while (metCount(4) < 4 && passes < 8) {
      ASSERT_TRUE(event("e", timestamp++, gold));
      ++passes;
    }
    EXPECT_EQ(metCount(4), 4) << "after " << passes << " passes";
  }

  // The regex budget of a pass runs out after a few matches of a long value: the next pass goes
  // on with the filters whose matches it refused.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
  const std::string costly = "^(?:gold|x[a-z]y|q+r)+$";
  platform::text::RegexOptions ci;
  ci.case_insensitive = true;
  const platform::text::Regex compiled = *platform::text::Regex::compile(costly, ci);
  size_t length = 1;
  while (compiled.minimumMatchCost(length) * 4 < kAPMAudienceRegexUnitsPerPass) length += 4;
  const std::string value = repeatedUpTo("gold", length);
  constexpr int32_t kAudiences = 12;
  audience_ = std::make_unique<APMAudience>(database_);
  ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
  ASSERT_TRUE(audience_->updateAudiences(regexAudiences(kAudiences, costly, true)));
  int passes = 0;
  int64_t refused = 0;
  while (metCount(kAudiences) < kAudiences && passes < 2 * kAudiences) {
    platform::text::RegexWorkBudget counter(platform::text::RegexWorkUnits{int64_t{1} << 60});
    ASSERT_TRUE(event("e", timestamp++, {{"p", APMValue(value)}}));
    refused += counter.operationsRefused();
    ++passes;
  }
  EXPECT_GT(refused, 0) << "the budget refused matches";
  EXPECT_EQ(metCount(kAudiences), kAudiences) << "after " << passes << " passes";
}

// One filter may hold many parameter filters: the fuse is read before each, so a pass past its
// processor time stops within the filter, which keeps its stored result.
TEST_F(AudienceTest, TheFuseIsReadBeforeEachParameterFilter) {
  std::vector<APMPBFilter> parameterFilters;
  APMParameters parameters;
  for (int p = 0; p < 25; ++p) {
    const std::string name = absl::StrCat("p", p);
    parameterFilters.push_back(filterOf(stringFilter(5, "x"), false, name));
    parameters.emplace(name, APMValue("x"));
  }
  ASSERT_TRUE(audience_->updateAudiences({audience(
      1, {eventFilter(0, "e", parameterFilters, std::nullopt, Flags{.dynamic = true})})}));
  // Each reading uses up 10 ms of the pass's 40: the fuse blows at the third parameter filter.
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  monitor_.clear();
  ASSERT_TRUE(event("e", 100, parameters));
  EXPECT_FALSE(stored(1));
  EXPECT_TRUE(monitor_.logged(9011));
  runtime_->manualClock()->setThreadCpuPerRead(std::chrono::milliseconds(0));
  ASSERT_TRUE(event("e", 101, parameters));
  ASSERT_TRUE(stored(1));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
}

// What was compiled for a configuration, and what compiling it spent, hold until the filter
// tables change: a rollback or an emptied table elsewhere, or a rolled-back change to the filters,
// leaves them; a change to either filter table, on this connection or another, does not.
TEST_F(AudienceTest, TheCompileBudgetStartsAgainOnlyWhenTheFilterTablesChange) {
  const std::string pattern = "^gold(en)?$";
  platform::text::RegexOptions ci;
  ci.case_insensitive = true;
  const int64_t compileCost = platform::text::Regex::compileCostOf(pattern, ci);
  const int64_t matchCost = platform::text::Regex::compile(pattern, ci)->minimumMatchCost(6);
  const std::shared_ptr<APMSqliteStore> store = database_->store();
  auto run = [&](const std::string& sql, bool commit) {
    platform::Error error;
    store->performTransactionWithError(&error, [&] {
      EXPECT_TRUE(store->executeSQL(sql, &error)) << error.description();
      return commit;
    });
  };
  struct Case {
    const char* label;
    std::function<void()> change;
    bool compiledAgain;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a rolled-back write elsewhere",
       [&] { run("DELETE FROM audience_filter_values WHERE audience_id = 7", false); }, false},
      {"another table emptied", [&] { run("DELETE FROM audience_filter_values", true); }, false},
      {"a rolled-back change to the filters", [&] { run("DELETE FROM property_filters", false); },
       false},
      {"a property filter deleted here",
       [&] { run("DELETE FROM property_filters WHERE audience_id = 2", true); }, true},
      {"a property filter deleted by another connection",
       [&] {
         ASSERT_EQ(raw().exec("DELETE FROM property_filters WHERE audience_id = 2"), SQLITE_OK);
       },
       true},
      {"the property filters emptied by another connection",
       [&] { ASSERT_EQ(raw().exec("DELETE FROM property_filters"), SQLITE_OK); }, true},
      {"an event filter updated here",
       [&] { run("UPDATE event_filters SET session_scoped = 0", true); }, true},
      {"a property filter updated here",
       [&] { run("UPDATE property_filters SET session_scoped = 0", true); }, true},
      {"an event filter added here",
       [&] {
         run("INSERT INTO event_filters (audience_id, filter_id, event_name, data) SELECT "
             "audience_id + 10, filter_id, 'other', data FROM event_filters",
             true);
       },
       true},
  };
  double timestamp = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(audience_->updateAudiences(
        {audience(1, {eventFilter(0, "e", {filterOf(stringFilter(1, pattern), false, "tier")},
                                  std::nullopt, Flags{.dynamic = true})}),
         audience(2, {}, {propertyFilter(0, "p", filterOf(stringFilter(1, "^x$")))})}));
    auto unitsOfAnEvent = [&] {
      platform::text::RegexWorkBudget counter(platform::text::RegexWorkUnits{int64_t{1} << 60});
      EXPECT_TRUE(event("e", timestamp++, {{"tier", APMValue("Golden")}}));
      return counter.unitsUsed();
    };
    ASSERT_EQ(unitsOfAnEvent(), compileCost + matchCost);
    ASSERT_TRUE(property("p", APMValue("x"), timestamp++));
    c.change();
    EXPECT_EQ(unitsOfAnEvent(), (c.compiledAgain ? compileCost : 0) + matchCost);
    EXPECT_EQ(unitsOfAnEvent(), matchCost);
  }
}

// A small configuration replacing a large one where its rows stand counts the change once, not a
// row at a time (the counting triggers stay off while the stored rows go), and the triggers count
// this connection's later changes again; the same over a large configuration kept in place and one
// that went in by its tables, and over a small one.
TEST_F(AudienceTest, ASmallConfigurationReplacingStoredOnesCountsTheChangeOnce) {
  const std::shared_ptr<APMSqliteStore> store = database_->store();
  auto changes = [&] {
    platform::Error error;
    return store->numberForQuery("SELECT n FROM temp.apm_audience_filter_changes", {}, &error)
        .value_or(platform::Value())
        .toInt64()
        .value_or(-1);
  };
  struct Case {
    const char* label;
    std::vector<APMPBAudience> before;
    bool inTables;
  } cases[] = {
      {"a large configuration kept in place", servedManyFilters(40, 10, 1), false},
      {"a large configuration that went in by its tables", servedManyFilters(40, 10, 1), true},
      {"a small configuration", purchaseAudiences(2, {}, false), false},
  };
  double timestamp = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    APMAudienceArrival large(c.before);
    if (c.inTables) large.stageInTablesForTesting();
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore) step = audience_->stageAudiences(large);
    ASSERT_EQ(step, APMAudience::ArrivalStep::kStaged);
    ASSERT_TRUE(database_->performTransaction([&] { return audience_->switchInAudiences(large); }));
    audience_->endArrival(large);
    // A pass looks at the tables, which makes the counter of this connection.
    ASSERT_TRUE(event("purchase", timestamp++));
    const int64_t before = changes();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(audience_->updateAudiences({audience(7, {eventFilter(0, "level_up")})}));
    EXPECT_EQ(changes(), before + 1);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM event_filters"), "1");
    // The triggers are back: a change of this connection's own is counted.
    platform::Error error;
    ASSERT_TRUE(store->executeSQL("UPDATE event_filters SET session_scoped = 0", &error));
    EXPECT_EQ(changes(), before + 2);
  }
}

// The compile budget is one configuration's, whichever names its filters are decoded for: what
// the first name's compiles spent is not there for the second's.
TEST_F(AudienceTest, TheCompileBudgetIsSharedByTheNamesOfAConfiguration) {
  platform::text::RegexOptions ci;
  ci.case_insensitive = true;
  auto patternOf = [](int n) {
    std::string pattern = std::to_string(n);
    while (pattern.size() + 9 <= platform::text::kMaxRegexPatternLength) pattern += "[a-z0-9_]";
    return pattern;
  };
  const int64_t cost = platform::text::Regex::compileCostOf(patternOf(0), ci);
  const int perName = static_cast<int>(kAPMAudienceCompileUnitsPerConfiguration / cost);
  ASSERT_GE(perName, 2);
  std::vector<APMPBAudience> audiences;
  for (int a = 0; a < 2 * perName; ++a) {
    const std::string name = a < perName ? "first" : "second";
    audiences.push_back(
        audience(a, {eventFilter(0, name, {filterOf(stringFilter(1, patternOf(a)), false, "p")})}));
  }
  ASSERT_TRUE(audience_->updateAudiences(audiences));
  monitor_.clear();
  ASSERT_TRUE(event("first", 100, {{"p", APMValue("x")}}));
  EXPECT_FALSE(monitor_.logged(9010));
  platform::text::RegexWorkBudget counter(platform::text::RegexWorkUnits{int64_t{1} << 60});
  ASSERT_TRUE(event("second", 101, {{"p", APMValue("x")}}));
  EXPECT_LE(counter.unitsUsed(), kAPMAudienceCompileUnitsPerConfiguration - perName * cost);
  EXPECT_TRUE(monitor_.logged(9010));

  // Once the filter tables change, the budget starts again with the filters read again: the
  // first name's compiles all fit once more.
  platform::Error error;
  ASSERT_TRUE(database_->store()->executeSQL("UPDATE event_filters SET session_scoped = 0", &error))
      << error.description();
  monitor_.clear();
  platform::text::RegexWorkBudget again(platform::text::RegexWorkUnits{int64_t{1} << 60});
  ASSERT_TRUE(event("first", 102, {{"p", APMValue("x")}}));
  EXPECT_GE(again.unitsUsed(), perName * cost);
  EXPECT_FALSE(monitor_.logged(9010));
}

// Within a bundle the results wait in the pass: nothing is written until they are saved, and then
// each audience's latest result is.
TEST_F(AudienceTest, APassWritesItsResultsWhenSaved) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_up", {}, numberFilter(2, "1"))}),
       audience(2, {eventFilter(0, "open", {}, std::nullopt, Flags{.dynamic = true})})}));
  APMAudienceEvaluationPass cache;
  ASSERT_TRUE(event("level_up", 100, {}, 1, 1, &cache));
  ASSERT_TRUE(event("open", 100.5, {}, 1, 1, &cache));
  ASSERT_TRUE(event("level_up", 101, {}, 2, 2, &cache));
  ASSERT_TRUE(event("open", 102.7, {}, 2, 2, &cache));
  EXPECT_FALSE(stored(1));
  EXPECT_FALSE(stored(2));
  ASSERT_TRUE(audience_->saveEvaluationResults(&cache));
  ASSERT_TRUE(stored(1));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  ASSERT_TRUE(stored(2));
  EXPECT_EQ(stored(2)->results, std::vector<uint64_t>{bit(0)});
  EXPECT_EQ(stored(2)->dynamic, (std::map<int32_t, int64_t>{{0, 102}}));
  // Saved once: a second save has nothing to write.
  ASSERT_EQ(raw().exec("DELETE FROM audience_filter_values"), SQLITE_OK);
  ASSERT_TRUE(audience_->saveEvaluationResults(&cache));
  EXPECT_FALSE(stored(1));
}

TEST_F(AudienceTest, AMetDynamicEventFilterStaysMetUntilASessionClear) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_up", {filterOf(numberFilter(2, "3"), false, "level")},
                                std::nullopt, Flags{.dynamic = true, .sessionScoped = true})})}));
  ASSERT_TRUE(event("level_up", 100, {{"level", APMValue(5)}}));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  // Evaluated again (it is dynamic) and false now, but a met event filter stays met.
  ASSERT_TRUE(event("level_up", 101, {{"level", APMValue(1)}}));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0)});
  EXPECT_EQ(stored(1)->dynamic, (std::map<int32_t, int64_t>{{0, 100}}));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_FALSE(stored(1));
}

TEST_F(AudienceTest, FilterIdsAddressBitsAcrossWords) {
  APMAudienceLimits limits;
  limits.maxFiltersPerAudience = 100;
  APMAudienceLimits::setForTesting(limits);
  ASSERT_TRUE(
      audience_->updateAudiences({audience(1, {eventFilter(63, "a"), eventFilter(64, "b")})}));
  ASSERT_TRUE(event("a", 100));
  EXPECT_EQ(stored(1)->status, std::vector<uint64_t>{bit(63)});
  ASSERT_TRUE(event("b", 100));
  EXPECT_EQ(stored(1)->status, (std::vector<uint64_t>{bit(63), bit(0)}));
  EXPECT_EQ(stored(1)->results, (std::vector<uint64_t>{bit(63), bit(0)}));
  auto result = database_->filterResultForAudienceID(1, nullptr);
  EXPECT_TRUE(APMAudience::isFilterResultTrueForFilterID(result, 64));
  EXPECT_TRUE(APMAudience::isFilterResultTrueForFilterID(result, 63));
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(result, 62));
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(result, 128));
  // An id below zero addresses no bit: the step is refused and changes nothing.
  for (int32_t filterID : {-1, -64, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(filterID);
    std::vector<uint64_t> status{bit(1)};
    std::vector<uint64_t> results{bit(1)};
    EXPECT_FALSE(APMAudience::updateFilterBits(filterID, true, status, results));
    EXPECT_FALSE(APMAudience::updateFilterBits(filterID, std::nullopt, status, results));
    EXPECT_EQ(status, std::vector<uint64_t>{bit(1)});
    EXPECT_EQ(results, std::vector<uint64_t>{bit(1)});
  }
  std::vector<uint64_t> status{bit(1)};
  std::vector<uint64_t> results{bit(1)};
  EXPECT_TRUE(APMAudience::updateFilterBits(0, true, status, results));
  EXPECT_EQ(results, std::vector<uint64_t>{bit(1) | bit(0)});
}

TEST_F(AudienceTest, DynamicPropertyFilterFallsBackButSessionScopedWaitsForTheSession) {
  const APMPBFilter gold = filterOf(stringFilter(5, "gold"));
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {},
                {propertyFilter(0, "tier", gold, Flags{.dynamic = true}),
                 propertyFilter(1, "tier", gold, Flags{.dynamic = true, .sessionScoped = true}),
                 propertyFilter(2, "tier", gold)})}));
  ASSERT_TRUE(property("tier", APMValue("gold"), 1000.75));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(0) | bit(1) | bit(2)});
  // The dynamic timestamps are stored cut to whole seconds.
  EXPECT_EQ(stored(1)->dynamic, (std::map<int32_t, int64_t>{{0, 1000}, {1, 1000}}));
  ASSERT_TRUE(property("tier", APMValue("silver"), 2000));
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(1) | bit(2)});
  // A session start clears the session-scoped one.
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(stored(1)->status, std::vector<uint64_t>{bit(0) | bit(2)});
  EXPECT_EQ(stored(1)->results, std::vector<uint64_t>{bit(2)});
  EXPECT_EQ(stored(1)->dynamic.count(1), 0u);
}

// A met session-scoped filter is evaluated again at each event: its time moves to the latest one.
TEST_F(AudienceTest, AMetSessionScopedFilterIsEvaluatedAgainAndKeepsTheLatestTime) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(5, {eventFilter(0, "a", {}, std::nullopt, Flags{.sessionScoped = true})})}));
  ASSERT_TRUE(event("a", 100));
  EXPECT_EQ(stored(5)->dynamic, (std::map<int32_t, int64_t>{{0, 100}}));
  ASSERT_TRUE(event("a", 200));
  EXPECT_EQ(stored(5)->results, std::vector<uint64_t>{bit(0)});
  EXPECT_EQ(stored(5)->dynamic, (std::map<int32_t, int64_t>{{0, 200}}));
}

TEST_F(AudienceTest, SessionStartClearingTheOnlyFilterDeletesTheResult) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(5, {eventFilter(0, "a", {}, std::nullopt, Flags{.sessionScoped = true})})}));
  ASSERT_TRUE(event("a", 100));
  ASSERT_TRUE(stored(5));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_FALSE(database_->filterResultForAudienceID(5, nullptr));
}

TEST_F(AudienceTest, CorruptFilterDataIsSkipped) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "a")})}));
  ASSERT_EQ(raw().exec("UPDATE event_filters SET data = x'ffffffff'"), SQLITE_OK);
  ASSERT_TRUE(event("a", 100));
  EXPECT_TRUE(monitor_.logged(6035));
  EXPECT_FALSE(stored(1));
}

// Two bundlings and a session boundary over one audience: a counted event filter, a sequence
// filter and a session-scoped one.
TEST_F(AudienceTest, BundlesCarryCurrentAndPreviousResults) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(7, {eventFilter(0, "level_up", {}, numberFilter(2, "1")),
                    eventFilter(1, "purchase", {}, std::nullopt, Flags{.sequence = true}),
                    eventFilter(2, "open", {}, std::nullopt, Flags{.sessionScoped = true})})}));

  // First bundle.
  {
    APMAudienceEvaluationPass cache;
    ASSERT_TRUE(event("level_up", 100, {}, 1, 1, &cache));
    ASSERT_TRUE(event("purchase", 101.5, {}, 1, 1, &cache));
    ASSERT_TRUE(event("purchase", 105, {}, 2, 2, &cache));
    ASSERT_TRUE(event("open", 106, {}, 1, 1, &cache));
    ASSERT_TRUE(audience_->saveEvaluationResults(&cache));
  }
  std::vector<APMPBAudienceLeafFilterResult> first = bundle();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(APMPBMessageGetInt32(first[0], APMPBAudienceLeafFilterResult::kAudienceId), 7);
  EXPECT_TRUE(APMPBMessageGetBool(first[0], APMPBAudienceLeafFilterResult::kNewAudience));
  EXPECT_FALSE(APMPBMessageGetMessage<APMPBResultData>(
      first[0], APMPBAudienceLeafFilterResult::kPreviousData));
  Bits current = bitsOf(*APMPBMessageGetMessage<APMPBResultData>(
      first[0], APMPBAudienceLeafFilterResult::kCurrentData));
  EXPECT_EQ(current.status, std::vector<uint64_t>{bit(0) | bit(1) | bit(2)});
  EXPECT_EQ(current.results,
            std::vector<uint64_t>{bit(1) | bit(2)});  // level_up count 1 is not > 1
  EXPECT_EQ(current.sequence, (std::map<int32_t, std::vector<int64_t>>{{1, {101, 105}}}));

  // Second bundle with nothing new: no previous data, the first sequence cut to its last step.
  std::vector<APMPBAudienceLeafFilterResult> second = bundle();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(APMPBMessageGetBool(second[0], APMPBAudienceLeafFilterResult::kNewAudience));
  EXPECT_FALSE(APMPBMessageGetMessage<APMPBResultData>(
      second[0], APMPBAudienceLeafFilterResult::kPreviousData));
  current = bitsOf(*APMPBMessageGetMessage<APMPBResultData>(
      second[0], APMPBAudienceLeafFilterResult::kCurrentData));
  EXPECT_EQ(current.sequence, (std::map<int32_t, std::vector<int64_t>>{{1, {105}}}));

  // A session starts, then the next level_up counts twice: previous data is attached.
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  {
    APMAudienceEvaluationPass cache;
    ASSERT_TRUE(event("level_up", 200, {}, 2, 1, &cache));
    ASSERT_TRUE(audience_->saveEvaluationResults(&cache));
  }
  std::vector<APMPBAudienceLeafFilterResult> third = bundle();
  ASSERT_EQ(third.size(), 1u);
  auto previous = APMPBMessageGetMessage<APMPBResultData>(
      third[0], APMPBAudienceLeafFilterResult::kPreviousData);
  ASSERT_TRUE(previous);
  // The previous data is what the last bundle carried.
  EXPECT_EQ(bitsOf(*previous).status, std::vector<uint64_t>{bit(0) | bit(1) | bit(2)});
  current = bitsOf(*APMPBMessageGetMessage<APMPBResultData>(
      third[0], APMPBAudienceLeafFilterResult::kCurrentData));
  EXPECT_EQ(current.status, std::vector<uint64_t>{bit(0) | bit(1)});
  EXPECT_EQ(current.results, std::vector<uint64_t>{bit(0) | bit(1)});
}

// Bundling with the pass stores and returns what saving the pass and then bundling without it
// did, bundle after bundle (the first meeting of each audience, a result unchanged since the last
// bundle, a sequence cut to its last step, a session's clear, a property falling back, stored rows
// that are not bundled), and writes each audience's row once. Each bundle runs the old way in a
// transaction rolled back, then the new way.
TEST_F(AudienceTest, BundlingWithThePassStoresWhatSavingFirstStoredAndWritesEachResultOnce) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_up", {}, numberFilter(2, "1")),
                    eventFilter(1, "purchase", {}, std::nullopt, Flags{.sequence = true}),
                    eventFilter(2, "open", {}, std::nullopt, Flags{.sessionScoped = true})}),
       audience(
           2, {},
           {propertyFilter(0, "tier", filterOf(stringFilter(5, "gold")), Flags{.dynamic = true})}),
       audience(3, {eventFilter(0, "open", {}, std::nullopt, Flags{.dynamic = true})}),
       audience(4, {eventFilter(0, "never", {})})}));
  APMPBResultData zero;
  APMPBMessageSetArray(zero, APMPBResultData::kStatus, std::vector<uint64_t>{0});
  APMPBMessageSetArray(zero, APMPBResultData::kResults, std::vector<uint64_t>{0});
  ASSERT_TRUE(
      database_->updateFilterResults({APMFilterResult(5, zero.protoBuffer(), std::nullopt),
                                      APMFilterResult(6, std::string("\xff\xff"), std::nullopt)},
                                     nullptr));
  // Every row written, counted on the library's own connection.
  for (const char* sql :
       {"CREATE TEMP TABLE result_writes (n INTEGER)", "INSERT INTO result_writes VALUES (0)",
        "CREATE TEMP TRIGGER count_result_writes AFTER INSERT ON main.audience_filter_values BEGIN "
        "UPDATE result_writes SET n = n + 1; END"}) {
    ASSERT_TRUE(database_->store()->executeSQL(sql, nullptr)) << sql;
  }
  auto writes = [&] {
    int64_t n = -1;
    EXPECT_TRUE(database_->store()->visitRowsForQuery("SELECT n FROM result_writes", {}, nullptr,
                                                      [&](sqlite3_stmt* statement) {
                                                        n = sqlite3_column_int64(statement, 0);
                                                        return true;
                                                      }));
    return n;
  };
  struct Bundle {
    bool sessionStarts;
    std::vector<std::tuple<std::string, double, int32_t>> events;  // name, time, lifetime count
    std::vector<std::pair<std::string, std::string>> properties;
  };
  const Bundle bundles[] = {
      {false,
       {{"level_up", 100, 1}, {"purchase", 101.5, 1}, {"purchase", 105, 2}, {"open", 106, 1}},
       {{"tier", "gold"}}},
      {false, {}, {}},
      {false, {{"level_up", 200, 2}}, {{"tier", "silver"}}},
      {true, {{"open", 300, 2}, {"purchase", 301, 3}}, {}},
      {false, {{"never_named", 400, 1}}, {{"tier", "gold"}}},
  };
  auto evaluate = [&](const Bundle& b, APMAudienceEvaluationPass& pass) {
    for (const auto& [name, time, lifetime] : b.events) {
      if (!event(name, time, {}, lifetime, 1, &pass)) return false;
    }
    for (const auto& [name, value] : b.properties) {
      if (!property(name, APMValue(value), 500, &pass)) return false;
    }
    return true;
  };
  int index = 0;
  for (const Bundle& b : bundles) {
    SCOPED_TRACE("bundle " + std::to_string(index++));
    if (b.sessionStarts) {
      ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
    }
    std::optional<std::vector<APMPBAudienceLeafFilterResult>> savedFirst, withPass;
    std::vector<std::tuple<int32_t, std::string, std::string>> savedFirstRows, withPassRows;
    EXPECT_FALSE(database_->performTransaction([&] {
      APMAudienceEvaluationPass pass;
      EXPECT_TRUE(evaluate(b, pass));
      EXPECT_TRUE(audience_->saveEvaluationResults(&pass));
      EXPECT_TRUE(audience_->resultsForBundling(&savedFirst));
      savedFirstRows = storedResultRows();
      return false;
    }));
    ASSERT_TRUE(database_->performTransaction([&] {
      APMAudienceEvaluationPass pass;
      EXPECT_TRUE(evaluate(b, pass));
      const int64_t before = writes();
      EXPECT_TRUE(audience_->resultsForBundling(&withPass, &pass));
      // One write per bundled audience: every changed one is bundled here.
      EXPECT_EQ(writes() - before,
                static_cast<int64_t>(
                    withPass.value_or(std::vector<APMPBAudienceLeafFilterResult>{}).size()));
      withPassRows = storedResultRows();
      return true;
    }));
    ASSERT_TRUE(savedFirst && withPass);
    EXPECT_FALSE(withPass->empty());
    EXPECT_EQ(leafBytes(withPass), leafBytes(savedFirst));
    EXPECT_EQ(withPassRows, savedFirstRows);
  }
}

// The same over generated bundles, seed after seed: audiences of sequence, dynamic, session-scoped
// and plain filters (string parameter filters among them, with and without letter case), events
// and properties in random order, a session's clear before a pass or in its middle, and
// evaluations without a pass between bundles and in the middle of one (a row whose current data
// moved past its previous one). Bundling with the pass sends the previous data the pass read
// decoded, and the current data each changed result was encoded from: each bundle's leaves and
// rows are those of saving first and bundling without the pass, which decodes every row.
TEST_F(AudienceTest, BundlingWithThePassMatchesSavingFirstOverGeneratedBundles) {
  // Filter 70 of audience 2 puts its bits in a second word.
  APMAudienceLimits limits;
  limits.maxFiltersPerAudience = 100;
  APMAudienceLimits::setForTesting(limits);
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "a", {}, numberFilter(2, "1")),
                    eventFilter(1, "b", {}, std::nullopt, Flags{.sequence = true}),
                    eventFilter(2, "a", {}, std::nullopt, Flags{.sequence = true}),
                    eventFilter(3, "c", {}, std::nullopt, Flags{.sessionScoped = true})}),
       audience(
           2,
           {eventFilter(0, "b", {filterOf(stringFilter(4, "VIP"), false, "tier")}, std::nullopt,
                        Flags{.dynamic = true}),
            eventFilter(70, "c", {filterOf(stringFilter(2, "stra\u00dfe"), false, "tier")},
                        std::nullopt, Flags{.dynamic = true})},
           {propertyFilter(1, "tier", filterOf(stringFilter(3, "GOLD")), Flags{.dynamic = true})}),
       audience(3, {eventFilter(0, "c", {}, std::nullopt, Flags{.dynamic = true}),
                    eventFilter(1, "a", {filterOf(stringFilter(4, "Vip", true), false, "tier")})}),
       audience(
           4,
           {eventFilter(0, "b", {}, std::nullopt, Flags{.sequence = true}),
            eventFilter(1, "c", {}, std::nullopt, Flags{.sequence = true})},
           {propertyFilter(2, "tier", filterOf(stringFilter(4, "i")), Flags{.sequence = true})}),
       // Met for good at its first "d": later passes read it and leave it.
       audience(5, {eventFilter(0, "d", {}, numberFilter(2, "0")),
                    eventFilter(1, "e", {}, std::nullopt, Flags{.dynamic = true}),
                    eventFilter(2, "e", {}, std::nullopt, Flags{.sessionScoped = true})})}));
  ASSERT_FALSE(monitor_.logged(6009));
  const char* const kNames[] = {"a", "b", "c", "d", "e"};
  const char* const kTiers[] = {"vip",     "a VIP member",    "Gold",        "stra\u00dfe",
                                "STRASSE", "\xe2\x84\xaavip", "gold\xc3\xa9"};
  // A step of a bundle: an event, a property, a session's clear, an event without the pass, or
  // audience 5 read by the pass, then its row moved on under it (an event without the pass, then
  // a session's clear, which makes the row's current data its previous).
  struct Step {
    enum Kind { kEvent, kProperty, kClear, kEventWithoutPass, kReadThenMoved } kind;
    std::string name;
    std::string tier;
    double time;
  };
  // What the sequences reached: leaves sending previous data the pass read while it was the
  // row's current one, leaves sending previous data that had moved on before the pass, leaves
  // sending none (unchanged, their sequence cut), new audiences, clears in a pass.
  int previousAsRead = 0, previousMovedOn = 0, previousMovedInPass = 0, unchanged = 0, added = 0,
      clearsInPass = 0;
  double time = 1000;
  for (uint32_t seed : {11u, 12u, 13u, 14u}) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    for (int b = 0; b < 30; ++b) {
      SCOPED_TRACE(absl::StrCat("seed ", seed, " bundle ", b));
      // Between bundles: a session start, or an event evaluated on its own (its result written
      // at once: the row's current data moves past its previous one).
      if (pick(5) == 0) {
        ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
      }
      if (pick(3) == 0) {
        time += 1 + pick(3);
        ASSERT_TRUE(
            event(kNames[pick(5)], time, {{"tier", APMValue(kTiers[pick(7)])}}, 1 + pick(3)));
      }
      std::vector<Step> steps;
      for (int n = pick(7); n > 0; --n) {
        time += pick(2) == 0 ? 0.25 : 1 + pick(4);
        const int kind = pick(13);
        steps.push_back({kind < 8    ? Step::kEvent
                         : kind < 10 ? Step::kProperty
                         : kind < 11 ? Step::kClear
                         : kind < 12 ? Step::kEventWithoutPass
                                     : Step::kReadThenMoved,
                         kNames[pick(5)], kTiers[pick(7)], time});
      }
      std::map<int32_t, std::pair<std::string, std::string>> before;
      for (const auto& [id, current, previous] : storedResultRows())
        before[id] = {current, previous};
      auto evaluate = [&](APMAudienceEvaluationPass& pass) {
        for (const Step& step : steps) {
          const APMParameters parameters{{"tier", APMValue(step.tier)}};
          switch (step.kind) {
            case Step::kEvent:
              if (!event(step.name, step.time, parameters, 1 + pick(3), 1, &pass)) return false;
              break;
            case Step::kProperty:
              if (!property("tier", APMValue(step.tier), step.time, &pass)) return false;
              break;
            case Step::kClear:
              if (!audience_->clearEvaluationResultsForSessionScopedFilters()) return false;
              break;
            case Step::kEventWithoutPass:
              if (!event(step.name, step.time, parameters)) return false;
              break;
            case Step::kReadThenMoved:
              if (!event("d", step.time, parameters, 2, 1, &pass) ||
                  !event("e", step.time, parameters) ||
                  !audience_->clearEvaluationResultsForSessionScopedFilters()) {
                return false;
              }
              break;
          }
        }
        return true;
      };
      std::optional<std::vector<APMPBAudienceLeafFilterResult>> savedFirst, withPass;
      std::vector<std::tuple<int32_t, std::string, std::string>> savedFirstRows, withPassRows;
      const std::mt19937 atBundle = random;
      EXPECT_FALSE(database_->performTransaction([&] {
        APMAudienceEvaluationPass pass;
        EXPECT_TRUE(evaluate(pass));
        EXPECT_TRUE(audience_->saveEvaluationResults(&pass));
        EXPECT_TRUE(audience_->resultsForBundling(&savedFirst));
        savedFirstRows = storedResultRows();
        return false;
      }));
      random = atBundle;
      ASSERT_TRUE(database_->performTransaction([&] {
        APMAudienceEvaluationPass pass;
        EXPECT_TRUE(evaluate(pass));
        EXPECT_TRUE(audience_->resultsForBundling(&withPass, &pass));
        withPassRows = storedResultRows();
        return true;
      }));
      ASSERT_TRUE(savedFirst && withPass);
      ASSERT_EQ(leafBytes(withPass), leafBytes(savedFirst));
      ASSERT_EQ(withPassRows, savedFirstRows);
      bool clears = false;
      for (const Step& step : steps) {
        clears = clears || step.kind == Step::kClear || step.kind == Step::kReadThenMoved;
      }
      clearsInPass += clears ? 1 : 0;
      for (const APMPBAudienceLeafFilterResult& leaf : *withPass) {
        const int32_t id = APMPBMessageGetInt32(leaf, APMPBAudienceLeafFilterResult::kAudienceId);
        if (APMPBMessageGetBool(leaf, APMPBAudienceLeafFilterResult::kNewAudience)) {
          ++added;
        } else if (!APMPBMessageHasField(leaf, APMPBAudienceLeafFilterResult::kPreviousData)) {
          ++unchanged;
        } else if (before.count(id) && before[id].first == before[id].second) {
          std::optional<APMPBResultData> previous = APMPBMessageGetMessage<APMPBResultData>(
              leaf, APMPBAudienceLeafFilterResult::kPreviousData);
          ASSERT_TRUE(previous);
          // The row as read, or one whose previous data moved on in the pass.
          ++(previous->protoBuffer() == before[id].second ? previousAsRead : previousMovedInPass);
        } else {
          ++previousMovedOn;
        }
      }
    }
  }
  EXPECT_GT(previousAsRead, 10);
  EXPECT_GT(previousMovedOn, 10);
  EXPECT_GT(previousMovedInPass, 3);
  EXPECT_GT(unchanged, 10);
  EXPECT_GT(added, 3);
  EXPECT_GT(clearsInPass, 3);
}

TEST_F(AudienceTest, ResultsWithoutStatusAreNotBundled) {
  APMPBResultData zero;
  APMPBMessageSetArray(zero, APMPBResultData::kStatus, std::vector<uint64_t>{0});
  APMPBMessageSetArray(zero, APMPBResultData::kResults, std::vector<uint64_t>{0});
  ASSERT_TRUE(
      database_->updateFilterResults({APMFilterResult(3, zero.protoBuffer(), std::nullopt),
                                      APMFilterResult(4, std::string("\xff\xff"), std::nullopt)},
                                     nullptr));
  EXPECT_TRUE(bundle().empty());
  EXPECT_TRUE(monitor_.logged(6020));
  EXPECT_TRUE(monitor_.logged(6021));
}

TEST_F(AudienceTest, NanoUserPropertyWithoutValueIsRefused) {
  APMPBUserAttribute attribute;
  APMPBMessageSetString(attribute, APMPBUserAttribute::kName, "tier");
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(attribute, nullptr, std::nullopt));
  EXPECT_TRUE(monitor_.logged(6039));
}

TEST(SequenceTimestampsCacheTest, KeepsOnePerWholeSecondAndSortsTheRecords) {
  APMScopedMonitor monitor;
  APMSequenceTimestampsCache cache(1);
  EXPECT_FALSE(cache.sequenceTimestampsForFilterID(0));
  cache.addEventFilterTimestamp(1000.7, 0);
  cache.addEventFilterTimestamp(1000.2, 0);  // earlier, same second: logged, not appended
  EXPECT_EQ(monitor.count(42000), 1u);
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(0), (std::vector<double>{1000.7}));
  cache.addEventFilterTimestamp(1001.0, 0);
  cache.addEventFilterTimestamp(990.0, 0);  // out of order: appended and logged
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(0), (std::vector<double>{1000.7, 1001.0, 990.0}));
  cache.setUserPropertyTimestamp(50, 3);
  cache.setUserPropertyTimestamp(40, 3);  // replaces, logs 42001
  EXPECT_EQ(monitor.count(42001), 1u);
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(3), (std::vector<double>{40}));
  std::vector<APMPBSequenceFilterResultTimestamp> records = cache.sequenceFilterResultTimestamps();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(APMPBMessageGetInt32(records[0], APMPBSequenceFilterResultTimestamp::kFilterId), 0);
  EXPECT_EQ(APMPBMessageGetArray<int64_t>(records[0],
                                          APMPBSequenceFilterResultTimestamp::kEvalTimestamps),
            (std::vector<int64_t>{990, 1000, 1001}));
  EXPECT_EQ(APMPBMessageGetInt32(records[1], APMPBSequenceFilterResultTimestamp::kFilterId), 3);
  EXPECT_TRUE(APMSequenceTimestampsCache(2).sequenceFilterResultTimestamps().empty());
}

}  // namespace
