#include "measurement/foundation/scheduler.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "measurement/foundation/testing/scoped_monitor.h"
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

}  // namespace
