/*
 * Tests Semaphore, Group and OnceFlag on both runtimes. On a ManualRuntime a wait runs the
 * runtime's work and moves its clock, so timeouts are checked against elapsed manual time. On the
 * ThreadedRuntime the same primitives are checked across real threads, bounded by kTestHangLimit.
 * Death tests check the messages for misuse.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/once.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ManualSyncTest : public ManualRuntimeFixture {
 protected:
  // Order in which work ran; captured by reference in each work item.
  std::vector<std::string> log_;
};

TEST_F(ManualSyncTest, SemaphoreWaitRunsTheWorkThatSignalsIt) {
  Semaphore reply;
  QueuePtr worker = makeSerialQueue("worker");
  worker->async([&] { log_.push_back("before"); });
  worker->asyncAfter(seconds(3), [&] {
    log_.push_back("reply");
    reply.signal();
  });
  // On the owner thread this wait first runs "before"; with nothing else ready it moves the clock
  // 3 s to the delayed item, which signals.
  reply.wait();
  EXPECT_THAT(log_, ElementsAre("before", "reply"));
  EXPECT_EQ(elapsed(), seconds(3));  // the wait let the manual clock run to the reply
  EXPECT_EQ(reply.count(), 0);
}

TEST_F(ManualSyncTest, SemaphoreTimeoutIsManualTime) {
  Semaphore never;
  // Nothing can signal, so the wait runs the clock to the end of its timeout and fails.
  EXPECT_FALSE(never.waitFor(seconds(10)));
  EXPECT_EQ(elapsed(), seconds(10));

  // A reply due after the limit does not arrive in time, and stays scheduled.
  Semaphore late;
  globalQueue()->asyncAfter(seconds(11), [late]() mutable { late.signal(); });
  // At 10 s the reply is due at 21 s; this wait ends at 20 s and fails, and the next one runs from
  // 20 s to 21 s and succeeds.
  EXPECT_FALSE(late.waitFor(seconds(10)));
  EXPECT_EQ(elapsed(), seconds(20));
  EXPECT_EQ(runtime_->delayedCount(), 1u);
  EXPECT_TRUE(late.waitFor(seconds(10)));
  EXPECT_EQ(elapsed(), seconds(21));
}

TEST_F(ManualSyncTest, SemaphoreCountsAndTryWait) {
  Semaphore s(2);
  EXPECT_TRUE(s.tryWait());
  EXPECT_TRUE(s.tryWait());
  // The count starts at 2, so the third take finds zero and fails at once.
  EXPECT_FALSE(s.tryWait());
  s.signal();
  EXPECT_EQ(s.count(), 1);
  // With the count at 1, the wait returns without running anything or moving the clock.
  s.wait();  // does not need to run anything
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(elapsed(), Duration::zero());
}

TEST_F(ManualSyncTest, GroupNotifiesOnceEveryMemberHasRun) {
  Group group;
  QueuePtr a = makeSerialQueue("a");
  QueuePtr b = makeSerialQueue("b");
  group.async(a, [&] { log_.push_back("a"); });
  // The delayed work counts as a member by hand; the leave() inside it balances this enter().
  group.enter();
  b->asyncAfter(seconds(2), [&, group]() mutable {
    log_.push_back("b-late");
    group.leave();
  });
  group.notify(mainQueue(), [&] { log_.push_back("notified:" + currentQueueLabel()); });
  EXPECT_EQ(group.pending(), 2);
  // Time does not move, so "b-late" stays due at 2 s and the notification stays unposted.
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("a"));
  // Firing "b-late" empties the group, and the notification posted to the main queue runs within
  // the same advance.
  runtime_->advance(seconds(2));
  EXPECT_THAT(log_, ElementsAre("a", "b-late", "notified:main"));
  EXPECT_EQ(group.pending(), 0);

  // On an empty group the notification is posted at once, never run inline.
  group.notify(a, [&] { log_.push_back("empty"); });
  EXPECT_EQ(log_.size(), 3u);
  runtime_->runUntilIdle();
  EXPECT_EQ(log_.back(), "empty");
}

TEST_F(ManualSyncTest, GroupWaitRunsMembersAndTimesOutOnManualTime) {
  Group group;
  QueuePtr q = makeSerialQueue("q");
  for (int i = 0; i < 3; ++i) group.async(q, [&, i] { log_.push_back(std::to_string(i)); });
  group.wait();
  EXPECT_THAT(log_, ElementsAre("0", "1", "2"));

  group.enter();
  // The enter() has no matching leave() yet, so the wait gives up after 5 s of manual time.
  EXPECT_FALSE(group.waitFor(seconds(5)));
  EXPECT_EQ(elapsed(), seconds(5));
  group.leave();
  EXPECT_TRUE(group.waitFor(seconds(5)));
}

TEST(GroupLifetimeTest, WorkDiscardedWithItsRuntimeStillLeavesTheGroup) {
  Group group;
  {
    auto runtime = std::make_shared<ManualRuntime>();
    QueuePtr q = runtime->makeSerialQueue("q", QoS::kDefault);
    group.async(q, [] { FAIL() << "must not run"; });
    EXPECT_EQ(group.pending(), 1);
  }
  // Destroying the runtime discarded the unrun member, and the group still counts it as left.
  EXPECT_EQ(group.pending(), 0);
}

TEST(GroupDeathTest, LeavingMoreThanEnteringIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Group group;
  group.enter();
  group.leave();
  EXPECT_DEATH(group.leave(), "Group::leave\\(\\) without a matching enter\\(\\)");
}

class ThreadedSyncTest : public ThreadedRuntimeFixture {};

TEST_F(ThreadedSyncTest, SemaphoreAndGroupAcrossThreads) {
  constexpr int kItems = 200;
  std::atomic<int> ran{0};
  Group group;
  Semaphore notified;
  QueuePtr serial = makeSerialQueue("serial");
  for (int i = 0; i < kItems; ++i) {
    // Odd i go to the serial queue and even i to the utility global queue, 100 items each.
    group.async(i % 2 ? serial : globalQueue(QoS::kUtility), [&] { ++ran; });
  }
  group.notify(serial, [&] {
    EXPECT_EQ(ran, kItems);
    notified.signal();
  });
  ASSERT_TRUE(group.waitFor(kTestHangLimit));
  EXPECT_EQ(ran, kItems);
  ASSERT_TRUE(notified.waitFor(kTestHangLimit));

  // A real-time timeout, and a signal that comes after the waiter gave up: the copy the work
  // holds keeps the count alive.
  Semaphore late;
  Semaphore release;
  // The work holds copies, so its signal reaches the count that `late` shares even after that
  // waiter has given up.
  globalQueue()->async([late, release]() mutable {
    release.wait();
    late.signal();
  });
  // The work is blocked on `release`, so this 5 ms real-time wait fails.
  EXPECT_FALSE(late.waitFor(milliseconds(5)));
  release.signal();
  EXPECT_TRUE(late.waitFor(kTestHangLimit));
}

TEST(OnceTest, RunsOnceAndEveryCallerSeesItDone) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  int value = 0;  // written by the once work, read by every caller after call()
  std::vector<std::thread> threads;
  std::vector<int> seen(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      flag.call([&] {
        ++runs;
        value = 42;
      });
      // Every thread reads `value` only after call() returns, whether or not it ran the work.
      seen[i] = value;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(seen, ::testing::Each(42));
}

TEST(OnceDeathTest, WorkCallingItsOwnFlagIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static OnceFlag flag;
  // Calling the same flag from inside its own work aborts with this message.
  EXPECT_DEATH(flag.call([] { flag.call([] {}); }), "called its own OnceFlag");
}

}  // namespace
}  // namespace platform::dispatch
