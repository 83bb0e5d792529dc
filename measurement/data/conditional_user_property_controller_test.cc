/*
 * Tests the conditional user property controller against a real database and a manual clock. Each
 * test sets properties through the public call and runs the runtime until idle, so the
 * worker-queue work has finished. It then logs events through processEventOnWorkerQueue and checks
 * the stored rows, the user attribute and the events the host was asked to write. The fixture
 * records every write in `written_` as text, so the order of triggered, timed-out, expired and
 * logged events can be compared as one list.
 */
#include "measurement/data/conditional_user_property_controller.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/storage_test_support.h"

namespace {

// The host uses the base fixture's database, this fixture's own worker scheduler and the runtime's
// manual clock, so `advance` moves the controller's idea of now.
class ConditionalUserPropertyTest : public storage_test::DatabaseTest {
 protected:
  ConditionalUserPropertyTest() {
    APMConditionalUserPropertyHost host;
    host.isEnabled = [this] { return enabled_; };
    host.database = database_;
    host.scheduler = scheduler_;
    // Writes through the full path are recorded bare and filtered writes with a "filtered "
    // prefix; that prefix is how the tests tell the two paths apart.
    host.writeEvent = [this](std::shared_ptr<APMEvent> e) { written_.push_back(describe(*e)); };
    host.writeFilteredEvent = [this](std::shared_ptr<APMEvent> e) {
      written_.push_back("filtered " + describe(*e));
    };
    host.clock = runtime_->manualClock();
    controller_->setHost(host);
  }

  static std::string describe(const APMEvent& e) {
    // Timestamps are cut to whole seconds, so an event at 60.5 shows as "@60".
    return e.origin() + "/" + e.name() + "@" + std::to_string(static_cast<int64_t>(e.timestamp()));
  }

  static std::shared_ptr<APMEvent> templateEvent(const char* name) {
    // The tests expect the written copies of these templates to carry the time of the transition,
    // not this template's timestamp of 1.
    return APMEvent::initWithOrigin("app", false, name, 1, 0, APMParameters{{"k", APMValue(1)}});
  }

  // The defaults are a 60-second trigger timeout and a 600-second time to live; a nullopt trigger
  // makes a property that goes active as soon as it is set.
  APMConditionalUserProperty property(std::optional<std::string> trigger, double timeout = 60,
                                      double ttl = 600) {
    APMConditionalUserProperty p;
    p.setOrigin("app");
    p.setValue(APMValue("gold"));
    if (trigger) p.setTriggerEventName(*trigger);
    p.setTriggerTimeout(timeout);
    p.setTimeToLive(ttl);
    p.setTriggeredEvent(templateEvent("cup_triggered"));
    p.setTimedOutEvent(templateEvent("cup_timed_out"));
    p.setExpiredEvent(templateEvent("cup_expired"));
    return p;
  }

  // Runs the runtime until idle so that the queued set has finished on the worker queue before the
  // test reads the database.
  void set(const APMConditionalUserProperty& p, const char* name = "tier") {
    controller_->setConditionalUserProperty(&p, name);
    runtime_->runUntilIdle();
  }

  // Processes one logged event as the controller does: stored order is timed-out and expired
  // events, the event, then the triggered events.
  void log(const char* name) {
    // The event is stamped with the manual clock's now, which is the time the controller compares
    // with the trigger timeout and the time to live.
    auto e = APMEvent::initWithOrigin("app", false, name, now(), 0, APMParameters{});
    auto triggered = controller_->processEventOnWorkerQueue(e.get());
    written_.push_back("logged " + describe(*e));
    if (triggered) {
      for (const auto& t : *triggered) written_.push_back(describe(*t));
    }
  }

  std::optional<APMUserAttribute> attribute(const char* name = "tier") {
    return database_->userAttributeWithName(name, nullptr);
  }

  storage_test::RawDatabase raw() { return storage_test::RawDatabase(databasePath()); }

  bool enabled_ = true;
  std::shared_ptr<APMScheduler> scheduler_ = std::make_shared<APMScheduler>("test.worker");
  std::shared_ptr<APMConditionalUserPropertyController> controller_ =
      std::make_shared<APMConditionalUserPropertyController>();
  std::vector<std::string> written_;
  APMScopedMonitor monitor_;
};

// Both limits are inclusive: 0.001 and 15552000 pass, while 0 and 15552001 fail and log 11000 for
// the timeout or 11001 for the time to live.
TEST_F(ConditionalUserPropertyTest, TimeoutBounds) {
  struct Row {
    double timeout;
    double ttl;
    bool valid;
    int64_t code;
  };
  const Row rows[] = {{0, 1, false, 11000},   {0.001, 1, true, 0},
                      {15552000, 1, true, 0}, {15552001, 1, false, 11000},
                      {1, 0, false, 11001},   {1, 0.001, true, 0},
                      {1, 15552000, true, 0}, {1, 15552001, false, 11001}};
  for (const Row& row : rows) {
    // Cleared for each row, so that a code logged by an earlier row cannot satisfy this row's
    // check.
    monitor_.clear();
    APMConditionalUserProperty p = property("level_up", row.timeout, row.ttl);
    p.setName("tier");
    EXPECT_EQ(APMIsValidConditionalUserProperty(p), row.valid) << row.timeout << " " << row.ttl;
    if (row.code) {
      EXPECT_TRUE(monitor_.logged(row.code));
    }
  }
}

// Without a trigger event the property goes active in the set itself. The attribute's last-set
// time is then the creation time, and the triggered event is written unfiltered with that time.
TEST_F(ConditionalUserPropertyTest, WithoutTriggerItIsActiveAtOnce) {
  const double created = now();
  set(property(std::nullopt));
  ASSERT_TRUE(attribute());
  EXPECT_EQ(attribute()->value(), APMValue("gold"));
  EXPECT_EQ(attribute()->lastSetTimestamp(), created);
  EXPECT_EQ(written_, std::vector<std::string>{"app/cup_triggered@" +
                                               std::to_string(static_cast<int64_t>(created))});
  auto stored = database_->conditionalUserPropertyWithName("tier", nullptr);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isActive());
}

TEST_F(ConditionalUserPropertyTest, TriggerAtTheTimeoutIsInclusiveThenTimesOut) {
  set(property("level_up", 60));
  EXPECT_FALSE(attribute());
  // At exactly the 60-second timeout the trigger still counts, so the attribute is set and the
  // triggered event follows the logged one.
  advance(60);
  log("level_up");
  ASSERT_TRUE(attribute());
  const std::string t = std::to_string(static_cast<int64_t>(now()));
  EXPECT_EQ(written_,
            (std::vector<std::string>{"logged app/level_up@" + t, "app/cup_triggered@" + t}));

  // Another one, one second late: it times out instead, and its event comes first.
  written_.clear();
  set(property("level_up", 60), "rank");
  // 61 seconds is one past the timeout, so the row is deleted and no attribute is set. The
  // timed-out event goes through the filtered write before the logged event.
  advance(61);
  log("level_up");
  EXPECT_FALSE(attribute("rank"));
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("rank", nullptr));
  const std::string t2 = std::to_string(static_cast<int64_t>(now()));
  EXPECT_EQ(written_, (std::vector<std::string>{"filtered app/cup_timed_out@" + t2,
                                                "logged app/level_up@" + t2}));
}

// Setting an active property again with a new value keeps its stored triggered timestamp. The
// 100-second time to live therefore still counts from the first trigger, and 50 + 51 = 101 seconds
// is past it.
TEST_F(ConditionalUserPropertyTest, SettingAnActivePropertyKeepsItsFirstTriggerTime) {
  set(property(std::nullopt, 60, 100));
  const double first = now();
  advance(50);
  APMConditionalUserProperty update = property(std::nullopt, 60, 100);
  update.setValue(APMValue("platinum"));
  set(update);
  auto stored = database_->conditionalUserPropertyWithName("tier", nullptr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->triggeredTimestamp(), first);
  // It still expires 100 seconds after the first trigger.
  written_.clear();
  advance(51);
  log("anything");
  EXPECT_FALSE(attribute());
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("tier", nullptr));
  // There are two writes: the filtered expired event, then the logged "anything".
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_[0].rfind("filtered app/cup_expired@", 0), 0u);
}

TEST_F(ConditionalUserPropertyTest, ClearingRemovesAndLogsTheClearEvent) {
  // Clearing a name that was never set logs 11018 and writes no clear event.
  controller_->clearConditionalUserPropertyWithClearEvent(templateEvent("cleared"), "nothing");
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(11018));
  EXPECT_TRUE(written_.empty());

  set(property(std::nullopt));
  written_.clear();
  // For a stored name, the clear event is written through the full path, without the "filtered"
  // prefix.
  controller_->clearConditionalUserPropertyWithClearEvent(templateEvent("cleared"), "tier");
  runtime_->runUntilIdle();
  EXPECT_FALSE(attribute());
  EXPECT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].rfind("app/cleared@", 0), 0u);
}

// The property waits for "_ai", yet logging "ad_impression" sets the attribute.
TEST_F(ConditionalUserPropertyTest, AdImpressionTriggersItsInternalName) {
  set(property("_ai"));
  log("ad_impression");
  EXPECT_TRUE(attribute());
}

TEST_F(ConditionalUserPropertyTest, QueryByPrefixAndOrigin) {
  set(property("x"), "tier");
  set(property("x"), "team");
  APMConditionalUserProperty other = property("x");
  other.setOrigin("auto");
  set(other, "rank");
  // An empty prefix and an empty origin filter nothing, so all three rows come back. The prefix
  // "te" with origin "app" matches "team" but not "tier".
  auto all = controller_->conditionalUserPropertiesWithNamePrefix("", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto te = controller_->conditionalUserPropertiesWithNamePrefix("te", "app");
  ASSERT_TRUE(te);
  ASSERT_EQ(te->size(), 1u);
  EXPECT_EQ((*te)[0].name(), "team");
  EXPECT_EQ(controller_->conditionalUserPropertiesWithNamePrefix("", "auto")->size(), 1u);
  // Once isEnabled answers false, the query returns nullopt and logs 11005.
  enabled_ = false;
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix("", ""));
  EXPECT_TRUE(monitor_.logged(11005));
}

TEST_F(ConditionalUserPropertyTest, DisabledMeasurementRefusesChanges) {
  // A disabled host refuses the set, logging 11007 and storing nothing. With no host at all, the
  // set stores nothing either.
  enabled_ = false;
  set(property(std::nullopt));
  EXPECT_TRUE(monitor_.logged(11007));
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("tier", nullptr));
  controller_->setHost(std::nullopt);
  set(property(std::nullopt));
  EXPECT_FALSE(attribute());
}

TEST_F(ConditionalUserPropertyTest, AFailedStoreRollsBackTheUserProperty) {
  // The table is full: the property cannot be stored, so the user property written in the same
  // step goes too, and no triggered event is logged.
  auto db = raw();
  // Each of the 1000 inserted rows has a billion-second timeout and time to live, so none of them
  // times out or expires during the set, and the set fails with 11014. The row and the attribute
  // share one transaction, so nothing reaches the host, because events are written only after a
  // commit.
  ASSERT_EQ(
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
              "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, "
              "active, trigger_timeout, triggered_timestamp, time_to_live) "
              "SELECT 'p' || i, 'app', 'v', 0, 0, 1e9, 0, 1e9 FROM n"),
      SQLITE_OK);
  set(property(std::nullopt));
  EXPECT_TRUE(monitor_.logged(11014));
  EXPECT_FALSE(attribute());
  EXPECT_TRUE(written_.empty());
}

}  // namespace
