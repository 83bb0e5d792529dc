/*
 * Tests APMAlarm against the manual runtime of the monitor fixture. runtime_ moves the clock and
 * drains queues, and monitor_ records the codes the alarm logs. Each test schedules a run,
 * advances time, then checks which blocks ran, the alarm's state and the logged codes.
 */
#include "measurement/foundation/alarm.h"

#include <chrono>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

class AlarmTest : public APMMonitorFixture {
 protected:
  // The serial queue the alarm runs blocks on; the first test checks that blocks really run there.
  platform::dispatch::QueuePtr queue_ = platform::dispatch::makeSerialQueue("worker");
};

TEST_F(AlarmTest, FiresOnceOnItsQueueAtTheDueTime) {
  APMAlarm alarm(queue_, "APMUploadAlarm");
  int fired = 0;
  alarm.runAfterDelay(10, [&] {
    EXPECT_TRUE(queue_->isCurrent());
    ++fired;
  });
  EXPECT_TRUE(alarm.hasActiveTimer());
  ASSERT_TRUE(alarm.scheduledTimestamp().has_value());
  // The due time is the clock reading at scheduling plus the delay, taken here before any advance.
  EXPECT_EQ(*alarm.scheduledTimestamp(), runtime_->manualClock()->now() + seconds(10));
  runtime_->advance(seconds(9));
  EXPECT_EQ(fired, 0);
  // Nine seconds plus one reaches the due time exactly, so the run fires on this advance and not
  // before.
  runtime_->advance(seconds(1));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(alarm.hasActiveTimer());
  EXPECT_FALSE(alarm.scheduledTimestamp().has_value());
  runtime_->advance(seconds(100));
  EXPECT_EQ(fired, 1);
  // Scheduling logs 2002; a fired run then logs 2001 followed by 2003.
  EXPECT_THAT(monitor_.codes(), ElementsAre(2002, 2001, 2003));
  EXPECT_EQ(monitor_.find(2002)->message, "APMUploadAlarm scheduled to fire in approx. (s)");
  EXPECT_EQ(monitor_.find(2002)->contexts[0].doubleValue(), 10);
  EXPECT_EQ(monitor_.find(2001)->message, "APMUploadAlarm fired");
  EXPECT_EQ(monitor_.find(2003)->message, "APMUploadAlarm canceled");
}

TEST_F(AlarmTest, SecondScheduleReplacesThePendingRun) {
  APMAlarm alarm(queue_, "");
  std::vector<int> fired;
  alarm.runAfterDelay(5, [&] { fired.push_back(1); });
  alarm.runAfterDelay(20, [&] { fired.push_back(2); });
  // The second schedule cancels the first through cancel(), and the empty name is logged as Timer.
  EXPECT_EQ(monitor_.find(2003)->message, "Timer canceled");
  runtime_->advance(seconds(30));
  EXPECT_THAT(fired, ElementsAre(2));
}

TEST_F(AlarmTest, CancelDropsThePendingRunAndIdleCancelLogsNothing) {
  APMAlarm alarm(queue_, "A");
  alarm.cancel();
  // cancel() on an idle alarm returns before logging, because nothing is scheduled.
  EXPECT_TRUE(monitor_.codes().empty());
  bool fired = false;
  alarm.runAfterDelay(1, [&] { fired = true; });
  alarm.cancel();
  runtime_->advance(seconds(5));
  EXPECT_FALSE(fired);
  EXPECT_THAT(monitor_.codes(), ElementsAre(2002, 2003));
  // 2004 is not logged, since the run was still active when it was cancelled.
  EXPECT_FALSE(monitor_.logged(2004));
}

TEST_F(AlarmTest, ACancelledOrReplacedRunIsReleasedAtOnce) {
  APMAlarm alarm(queue_, "A");
  auto token = std::make_shared<int>(0);
  alarm.runAfterDelay(60, [token] {});
  // Two owners: the test itself and the block held in the alarm's state.
  EXPECT_EQ(token.use_count(), 2);
  alarm.cancel();
  EXPECT_EQ(token.use_count(), 1);
  // The timer entry is removed as well, rather than left to expire at its old due time.
  EXPECT_EQ(runtime_->delayedCount(), 0u);

  // An alarm re-armed many times holds one run, not one per arming until its old due time.
  int fired = 0;
  for (int i = 0; i < 10000; ++i) alarm.runAfterDelay(60 + i, [token, &fired] { ++fired; });
  EXPECT_EQ(token.use_count(), 2);
  // Each arming cancels the one before it, so one timer entry and one block remain.
  EXPECT_EQ(runtime_->delayedCount(), 1u);
  // The last arming is due at 60 + 9999 seconds, which falls inside this advance.
  runtime_->advance(seconds(60 + 10000));
  EXPECT_EQ(fired, 1);
  // fire() moves the block out of the state, so the block is freed once it has run.
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(AlarmTest, EmptyBlockIsRefusedAndLeavesThePendingRun) {
  APMAlarm alarm(queue_, "A");
  bool fired = false;
  alarm.runAfterDelay(1, [&] { fired = true; });
  // The nullptr is refused before cancel() is reached, so the earlier run stays pending.
  alarm.runAfterDelay(1, nullptr);
  EXPECT_EQ(monitor_.find(2000)->message, "A tried to schedule an empty block");
  EXPECT_EQ(monitor_.find(2000)->level, 1);
  runtime_->advance(seconds(1));
  EXPECT_TRUE(fired);
}

TEST_F(AlarmTest, ZeroNegativeAndNaNDelaysFireAtOnceAndHugeDelaysAreCapped) {
  APMAlarm alarm(queue_, "A");
  int fired = 0;
  // NaN and negative delays both become zero and go straight onto the queue, which runUntilIdle
  // drains without moving the clock.
  for (double delay : {0.0, -5.0, std::nan("")}) {
    alarm.runAfterDelay(delay, [&] { ++fired; });
    runtime_->runUntilIdle();
  }
  EXPECT_EQ(fired, 3);
  // 1e300 is clamped to kMaxDelaySeconds before it is converted to a duration.
  alarm.runAfterDelay(1e300, [&] { ++fired; });
  ASSERT_TRUE(alarm.scheduledTimestamp().has_value());
  EXPECT_EQ(*alarm.scheduledTimestamp(),
            runtime_->manualClock()->now() +
                std::chrono::duration_cast<platform::Duration>(
                    std::chrono::duration<double>(APMAlarm::kMaxDelaySeconds)));
}

TEST_F(AlarmTest, DestroyingAPendingAlarmCancelsIt) {
  bool fired = false;
  {
    APMAlarm alarm(queue_, "A");
    alarm.runAfterDelay(1, [&] { fired = true; });
  }
  runtime_->advance(seconds(2));
  EXPECT_FALSE(fired);
  // The destructor's cancel() logs 2003.
  EXPECT_TRUE(monitor_.logged(2003));
}

TEST_F(AlarmTest, BlockMayRescheduleItsOwnAlarm) {
  APMAlarm alarm(queue_, "A");
  int fired = 0;
  std::function<void()> again = [&] {
    // fire() clears the state before calling the block, so rescheduling from inside the block
    // starts a fresh run, and the cancel() it makes finds nothing scheduled.
    if (++fired < 3) alarm.runAfterDelay(1, again);
  };
  alarm.runAfterDelay(1, again);
  // Runs come at 1, 2 and 3 seconds; 3.5 seconds covers all three, and the third run does not
  // re-arm.
  runtime_->advance(milliseconds(3500));
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(alarm.hasActiveTimer());
}

}  // namespace
