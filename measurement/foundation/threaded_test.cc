// The monitor, the scheduler and alarms on the threaded runtime: real queues on real threads.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "measurement/foundation/alarm.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/runtime.h"
#include "platform/utilities/logging.h"

namespace {

using platform::dispatch::ScopedRuntime;
using platform::dispatch::ThreadedRuntime;

// Declaration order matters here: runtime_ must exist before scoped_ installs it as the current
// runtime, so every queue and monitor a test makes runs on real threads. console_ captures the
// library's console logging for the test's duration.
class ThreadedTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThreadedRuntime> runtime_ = std::make_shared<ThreadedRuntime>();
  ScopedRuntime scoped_{runtime_};
  DOZScopedLogCapture console_;
};

// Eight global-queue tasks each log 200 messages. Every 50th iteration they also switch the log
// tag, context encoding, debug mode and verbose logging, all from different threads at once. The
// listener is expected to have seen all 1600 calls, whatever level each used and whatever settings
// were in force.
TEST_F(ThreadedTest, MonitorTakesMessagesAndSwitchesFromManyThreads) {
  APMScopedMonitor scoped;
  APMMonitor& monitor = scoped.monitor();
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  absl::BlockingCounter finished(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes. Everything else is captured by
    // reference, which only works because finished.Wait() keeps this frame alive until every task
    // has counted down.
    platform::dispatch::globalQueue()->async([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        monitor.logWithLevel(i % 10, 99000 + t, "concurrent", "text", i);
        if (i % 50 == 0) {
          monitor.setLogTag(t % 2 ? "<A>" : "<B>");
          monitor.setEncodeContexts(i % 100 == 0);
          monitor.setDebugModeEnabled(t % 2 == 0);
          monitor.setVerboseLoggingEnabled(t % 3 == 0);
        }
        (void)monitor.logTag();
      }
      finished.DecrementCount();
    });
  }
  // Records are read only after every task has finished. Otherwise the count would race with
  // logging still under way.
  finished.Wait();
  EXPECT_EQ(scoped.records().size(), static_cast<size_t>(kThreads * kMessages));
  // Dispatch waits for the monitor queue, so every sample update before it has been applied.
  std::optional<APMMonitoringSample> sample = monitor.sampledData();
  ASSERT_TRUE(sample.has_value());
  EXPECT_GT(sample->population, 0);
  // Clearing drops the sample, so a later read finds nothing.
  monitor.clearMonitoringData();
  EXPECT_FALSE(monitor.sampledData().has_value());
}

// The 100 items are queued asynchronously. The synchronous dispatch is queued after them on the
// same worker queue, so it runs only once all of them have run, and seen is 100.
TEST_F(ThreadedTest, SchedulerRunsItemsInOrderAndSyncWaits) {
  APMScopedMonitor scoped;
  APMScheduler scheduler("com.duruzi.measurement.worker");
  std::vector<int> order;  // only touched on the worker queue
  for (int i = 0; i < 100; ++i) {
    scheduler.scheduleOnWorkerQueueBlockID("APMMeasurement:1", [&order, i] { order.push_back(i); });
  }
  size_t seen = 0;
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2", [&] { seen = order.size(); });
  EXPECT_EQ(seen, 100u);
  // order is read on the test thread only after the synchronous dispatch has returned, and every
  // push ran before it.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(APMScheduler::checkOnBackgroundThreadWithMethodName("test"));
}

// The second runAfterDelay replaces the pending first one, so only the second closure runs. Both
// calls are made inside queue->sync, so the alarm is driven from its own queue.
TEST_F(ThreadedTest, AlarmFiresOnceAndReplacementWinsOnARealQueue) {
  APMScopedMonitor scoped;
  auto queue = platform::dispatch::makeSerialQueue("alarm");
  APMAlarm alarm(queue, "A");
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  absl::Notification fired;
  queue->sync([&] {
    alarm.runAfterDelay(0.05, [&] { ++first; });
    alarm.runAfterDelay(0.05, [&] {
      ++second;
      fired.Notify();
    });
  });
  // The 30-second limit turns a timer that never fires into a failure instead of a hang.
  ASSERT_TRUE(fired.WaitForNotificationWithTimeout(absl::Seconds(30)));
  // Once the alarm has fired, it holds no timer and no scheduled time. This is read on the alarm's
  // queue.
  queue->sync([&] {
    EXPECT_FALSE(alarm.hasActiveTimer());
    EXPECT_FALSE(alarm.scheduledTimestamp().has_value());
  });
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);

  // A cancelled alarm never fires.
  std::atomic<int> cancelled{0};
  queue->sync([&] {
    alarm.runAfterDelay(0.05, [&] { ++cancelled; });
    alarm.cancel();
  });
  // A probe due after it on the same queue shows the queue got past its time.
  absl::Notification probed;
  queue->asyncAfter(std::chrono::milliseconds(100), [&] { probed.Notify(); });
  ASSERT_TRUE(probed.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(cancelled.load(), 0);
}

}  // namespace
