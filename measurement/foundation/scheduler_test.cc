#include "measurement/foundation/scheduler.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;
using ::testing::ElementsAre;

class SchedulerTest : public APMMonitorFixture {
 protected:
  APMScheduler scheduler_{"com.duruzi.measurement.worker"};
};

TEST_F(SchedulerTest, RunsItemsInOrderOnTheWorkerQueue) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:1", [&, i] {
      EXPECT_TRUE(scheduler_.workerQueue()->isCurrent());
      order.push_back(i);
    });
  }
  EXPECT_TRUE(order.empty());
  runtime_->runUntilIdle();
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
  EXPECT_EQ(scheduler_.workerQueue()->label(), "com.duruzi.measurement.worker");
}

// Work that goes on over several turns holds the rest: what was queued before the hold, what comes
// meanwhile (from its own turns or from the held work itself) and what its last turn schedules
// all run after it, in the order they came, each as a turn of its own under its own block ID;
// synchronous work is not held; once the kept work has run, nothing more is kept.
TEST_F(SchedulerTest, HeldWorkRunsAfterTheHoldInTheOrderItCame) {
  std::vector<std::string> ran;
  std::vector<std::string> turns;
  APMScheduler::setTurnObserverForTesting(
      [&](std::string_view id, platform::Duration) { turns.emplace_back(id); });
  auto note = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  scheduler_.scheduleOnWorkerQueueBlockID("first", [&] {
    ran.push_back("first");
    scheduler_.holdOtherWork();
    scheduler_.scheduleHeldWorkBlockID("held:1", [&] {
      ran.push_back("held:1");
      scheduler_.scheduleOnWorkerQueueBlockID("meanwhile", note("meanwhile"));
      scheduler_.dispatchSyncOnWorkerQueueBlockID("sync", note("sync"));
      scheduler_.scheduleHeldWorkBlockID("held:2", [&] {
        ran.push_back("held:2");
        scheduler_.endHold();
        scheduler_.scheduleOnWorkerQueueBlockID("after", note("after"));
      });
    });
  });
  scheduler_.scheduleOnWorkerQueueBlockID("queued", [&] {
    ran.push_back("queued");
    scheduler_.scheduleOnWorkerQueueBlockID("fromQueued", note("fromQueued"));
  });
  runtime_->runUntilIdle();
  EXPECT_THAT(ran, ElementsAre("first", "held:1", "sync", "held:2", "queued", "meanwhile", "after",
                               "fromQueued"));
  EXPECT_THAT(turns, ElementsAre("first", "held:1", "held:2", "queued", "meanwhile", "after",
                                 "fromQueued"));
  ran.clear();
  scheduler_.scheduleOnWorkerQueueBlockID("later", note("later"));
  runtime_->runUntilIdle();
  EXPECT_THAT(ran, ElementsAre("later"));
  APMScheduler::setTurnObserverForTesting(nullptr);
}

// Work a turn asks to run at its end runs in that turn, after the rest of it, only while nothing
// waits on the worker queue behind the turn; otherwise it runs behind what waits, and before what
// the turn schedules after asking. Asked for outside a scheduled turn it is queued at once.
TEST_F(SchedulerTest, WorkAskedForAtATurnsEndRunsInItOnlyWhileNothingWaitsBehindIt) {
  struct Case {
    const char* name;
    // Schedules the work, naming in `ran` what runs; `ask` asks for "end" at the turn's end.
    std::function<void(std::vector<std::string>& ran, const std::function<void()>& ask)> schedule;
    std::vector<std::string> ran;
    std::vector<std::string> turns;
  };
  auto note = [this](std::vector<std::string>& ran, std::string name) {
    return [this, &ran, name] {
      EXPECT_TRUE(scheduler_.workerQueue()->isCurrent()) << name;
      ran.push_back(name);
    };
  };
  const std::vector<Case> cases = {
      {"nothing waits",
       [&](std::vector<std::string>& ran, const std::function<void()>& ask) {
         scheduler_.scheduleOnWorkerQueueBlockID("turn", [&ran, ask] {
           ask();
           ran.push_back("turn");
         });
       },
       {"turn", "end (in a turn)"},
       {"turn"}},
      {"a turn waits when it asks",
       [&](std::vector<std::string>& ran, const std::function<void()>& ask) {
         scheduler_.scheduleOnWorkerQueueBlockID("turn", [this, &ran, ask, note] {
           ask();
           scheduler_.workerQueue()->async(note(ran, "posted"));
           ran.push_back("turn");
         });
         scheduler_.scheduleOnWorkerQueueBlockID("next", note(ran, "next"));
       },
       {"turn", "next", "end (outside a turn)", "posted"},
       {"turn", "next"}},
      {"a sync waits when it asks",
       [&](std::vector<std::string>& ran, const std::function<void()>& ask) {
         scheduler_.scheduleOnWorkerQueueBlockID("turn", [&ran, ask] {
           ask();
           ran.push_back("turn");
         });
         scheduler_.dispatchSyncOnWorkerQueueBlockID("sync", note(ran, "sync"));
       },
       {"turn", "sync", "end (outside a turn)"},
       {"turn"}},
      {"an item comes after it asks",
       [&](std::vector<std::string>& ran, const std::function<void()>& ask) {
         scheduler_.scheduleOnWorkerQueueBlockID("turn", [this, &ran, ask, note] {
           ask();
           scheduler_.workerQueue()->async(note(ran, "posted"));
           ran.push_back("turn");
         });
       },
       {"turn", "posted", "end (outside a turn)"},
       {"turn"}},
      {"the turn schedules a block after asking",
       [&](std::vector<std::string>& ran, const std::function<void()>& ask) {
         scheduler_.scheduleOnWorkerQueueBlockID("turn", [this, &ran, ask, note] {
           ask();
           scheduler_.scheduleOnWorkerQueueBlockID("scheduled", note(ran, "scheduled"));
           ran.push_back("turn");
         });
       },
       {"turn", "end (outside a turn)", "scheduled"},
       {"turn", "scheduled"}},
      {"asked from a sync",
       [&](std::vector<std::string>& ran, const std::function<void()>& ask) {
         scheduler_.dispatchSyncOnWorkerQueueBlockID("sync", [&ran, ask] {
           ask();
           ran.push_back("sync");
         });
       },
       {"sync", "end (outside a turn)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    std::vector<std::string> turns;
    APMScheduler::setTurnObserverForTesting(
        [&](std::string_view id, platform::Duration) { turns.emplace_back(id); });
    // "end" runs in the item that asked for it when no item of the worker queue (a turn, a sync)
    // ended in between.
    size_t itemsEnded = 0;
    platform::dispatch::setItemObserverForTesting(
        [&](const platform::dispatch::ItemRun&) { ++itemsEnded; },
        scheduler_.workerQueue()->label());
    auto ask = [&] {
      const size_t endedBefore = itemsEnded;
      scheduler_.runAtTurnEnd([&, endedBefore] {
        ran.push_back(itemsEnded == endedBefore ? "end (in a turn)" : "end (outside a turn)");
      });
    };
    c.schedule(ran, ask);
    runtime_->runUntilIdle();
    APMScheduler::setTurnObserverForTesting(nullptr);
    platform::dispatch::setItemObserverForTesting(nullptr);
    EXPECT_THAT(ran, ::testing::ElementsAreArray(c.ran));
    EXPECT_THAT(turns, ::testing::ElementsAreArray(c.turns));
  }
}

TEST_F(SchedulerTest, EmptyBlockIsRefusedWithItsBlockID) {
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:618", nullptr);
  auto record = monitor_.find(30005);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->level, 1);
  EXPECT_EQ(record->message,
            "Nil block dispatched asynchronously on worker queue. Block ID=APMMeasurement:618.");

  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:7", nullptr);
  record = monitor_.find(30002);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->message,
            "Nil block dispatched synchronously on worker queue. Block ID=APMMeasurement:7.");
}

TEST_F(SchedulerTest, ThrowingItemIsLoggedAndTheNextItemStillRuns) {
  bool secondRan = false;
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:1",
                                          [] { throw std::runtime_error("boom"); });
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:2", [&] { secondRan = true; });
  runtime_->runUntilIdle();
  EXPECT_TRUE(secondRan);
  auto record = monitor_.find(30000);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->message, "Exception on worker queue. Block ID=APMMeasurement:1. Exception");
  ASSERT_EQ(record->contexts.size(), 1u);
  EXPECT_EQ(record->contexts[0].kind(), APMLogContext::Kind::kException);
  EXPECT_EQ(record->contexts[0].exception().reason, "boom");
  EXPECT_EQ(record->contexts[0].exception().name, "std::runtime_error");
}

TEST_F(SchedulerTest, SyncItemRunsBeforeReturningAndReportsFailure) {
  int value = 0;
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3", [&] { value = 7; });
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(monitor_.codes().empty());

  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:4", [] { throw 42; });
  EXPECT_THAT(monitor_.codes(), ElementsAre(30003, 30004));
  EXPECT_EQ(monitor_.find(30004)->message, "Synchronous task failed. Block ID=APMMeasurement:4");
  EXPECT_EQ(monitor_.find(30004)->level, 4);
}

TEST_F(SchedulerTest, SyncFromTheWorkerQueueRunsInPlace) {
  bool inner = false;
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:5", [&] {
    scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:6", [&] { inner = true; });
    EXPECT_TRUE(inner);
  });
  runtime_->runUntilIdle();
  EXPECT_TRUE(inner);
  EXPECT_FALSE(monitor_.logged(30004));
}

TEST_F(SchedulerTest, MainThreadCheckLogsOnlyOnTheMainQueue) {
  std::vector<bool> answers;
  platform::dispatch::mainQueue()->async([&] {
    answers.push_back(APMScheduler::checkOnBackgroundThreadWithMethodName(""));
    answers.push_back(APMScheduler::checkOnBackgroundThreadWithMethodName("startOnWorkerQueue"));
  });
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:8", [&] {
    answers.push_back(APMScheduler::checkOnBackgroundThreadWithMethodName("x"));
  });
  runtime_->runUntilIdle();
  EXPECT_THAT(answers, ElementsAre(false, false, true));
  std::vector<APMScopedMonitor::Record> records = monitor_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].messageCode, 30001);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].message, "Method <empty method name> should execute on background thread");
  EXPECT_EQ(records[1].message, "Method startOnWorkerQueue should execute on background thread");
}

// The dispatch layer's item observer sees every item of the worker queue once: a block under its
// block ID (a synchronous one from off the queue too, while one run in place adds no item), an
// alarm's run under the alarm's name, and work handed to the queue itself under the line that
// queued it.
TEST_F(SchedulerTest, EveryItemOfTheWorkerQueueIsToldOnceUnderItsBlockIDOrWhereItWasQueued) {
  std::vector<std::string> items;
  platform::dispatch::setItemObserverForTesting([&](const platform::dispatch::ItemRun& item) {
    if (item.queue == scheduler_.workerQueue()->label()) items.emplace_back(item.label);
  });
  APMAlarm alarm(scheduler_.workerQueue(), "test alarm");
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:block", [&] {
    scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:inPlace", [] {});
    alarm.runAfterDelay(1, [] {});
  });
  const int line = (scheduler_.workerQueue()->async([] {}), __LINE__);
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:sync", [] {});
  runtime_->advance(std::chrono::seconds(2));
  platform::dispatch::setItemObserverForTesting(nullptr);
  EXPECT_THAT(items, ElementsAre("APMMeasurement:block",
                                 "measurement/foundation/scheduler_test.cc:" + std::to_string(line),
                                 "APMMeasurement:sync", "test alarm"));
}

}  // namespace
