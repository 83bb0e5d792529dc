/*
 * Tests OperationQueue under two runtimes. The manual one runs posted work on the test thread only
 * inside runUntilIdle and waits, so order and counts can be checked step by step. The threaded one
 * shows that the width limit holds under real concurrency. The tests cover suspension and
 * resumption, the gate pattern with hand-offs, discarding on destruction, waiting for completion
 * and the fatal self-wait.
 */
#include "platform/dispatch/operation_queue.h"

#include <atomic>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records which operations ran, in order, for the ElementsAre checks.
class ManualOperationQueueTest : public ManualRuntimeFixture {
 protected:
  std::vector<std::string> log_;
};

TEST_F(ManualOperationQueueTest, SuspendedQueueKeepsOperationsInOrderUntilResumed) {
  OperationQueue ops("com.example.gate");
  ops.setSuspended(true);
  for (int i = 1; i <= 3; ++i) {
    // Suspended before adding, so all three stay waiting and count toward operationCount without
    // reaching the runtime.
    ops.addOperation(
        [this, i] { log_.push_back("op" + std::to_string(i) + ":" + currentQueueLabel()); });
  }
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, IsEmpty());
  EXPECT_EQ(ops.operationCount(), 3u);
  EXPECT_TRUE(ops.isSuspended());

  ops.setSuspended(false);
  // One wide: only the first is handed to the runtime; each finishing one starts the next.
  EXPECT_EQ(runtime_->pendingCount(), 1u);
  runtime_->runUntilIdle();
  EXPECT_THAT(log_,
              ElementsAre("op1:com.example.gate", "op2:com.example.gate", "op3:com.example.gate"));
  EXPECT_EQ(ops.operationCount(), 0u);
}

TEST_F(ManualOperationQueueTest, GateHandsEarlyWorkOnAfterTheStartBlock) {
  // The entry object's pattern: events logged before start wait in a suspended one-wide queue
  // whose operations only post to the serial queue; start posts its block, then opens the gate.
  QueuePtr serial = makeSerialQueue("com.example.serial");
  OperationQueue gate("com.example.gate");
  gate.setSuspended(true);
  auto log_event = [&](std::string name) {
    gate.addOperation([&, name] { serial->async([&, name] { log_.push_back(name); }); });
  };
  log_event("early1");
  log_event("early2");
  runtime_->runUntilIdle();
  // Posted to the serial queue before the gate opens; the early operations only reach the serial
  // queue when they run, so their blocks land behind start.
  serial->async([&] { log_.push_back("start"); });
  gate.setSuspended(false);
  // Added while the early ones still wait in the gate, so it queues behind them and its block
  // lands last.
  log_event("late");
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("start", "early1", "early2", "late"));
}

TEST_F(ManualOperationQueueTest, HandOffRunsAtOnceThroughAnOpenGateAndInTurnOtherwise) {
  OperationQueue gate("com.example.gate");
  gate.setSuspended(true);
  gate.addHandOff([this] { log_.push_back("held:" + currentQueueLabel()); });
  EXPECT_THAT(log_, IsEmpty());
  gate.setSuspended(false);
  // One is still waiting to start: this one goes behind it.
  gate.addHandOff([this] { log_.push_back("behind"); });
  EXPECT_THAT(log_, IsEmpty());
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("held:com.example.gate", "behind"));
  // Open and idle: it runs on the caller before the call returns, with no operation left over.
  gate.addHandOff([this] { log_.push_back("at once:" + currentQueueLabel()); });
  // The label is empty because the hand-off ran on the test thread, not on the gate's queue.
  EXPECT_THAT(log_, ElementsAre("held:com.example.gate", "behind", "at once:"));
  EXPECT_EQ(gate.operationCount(), 0u);
  EXPECT_EQ(runtime_->pendingCount(), 0u);
}

TEST_F(ManualOperationQueueTest, SuspendingLetsTheRunningOperationFinishAndStartsNothingMore) {
  OperationQueue ops("ops");
  ops.addOperation([&] {
    log_.push_back("first");
    // When first finishes, startReady sees the suspension and leaves second waiting, which
    // operationCount still shows.
    ops.setSuspended(true);
  });
  ops.addOperation([&] { log_.push_back("second"); });
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("first"));
  EXPECT_EQ(ops.operationCount(), 1u);
  ops.setSuspended(false);
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("first", "second"));
}

TEST_F(ManualOperationQueueTest, WaitRunsTheOperationsAndWhatTheyNeed) {
  OperationQueue ops("ops");
  QueuePtr worker = makeSerialQueue("worker");
  ops.addOperation([&] {
    Semaphore done;
    worker->asyncAfter(seconds(1), [&] {
      log_.push_back("worker");
      done.signal();
    });
    done.wait();
    log_.push_back("op1");
  });
  ops.addOperation([&] { log_.push_back("op2"); });
  // Nothing has run yet; the wait drives the manual runtime, including the worker's one-second
  // delayed block that op1's semaphore needs, until both operations finish.
  ops.waitUntilAllOperationsAreFinished();
  EXPECT_THAT(log_, ElementsAre("worker", "op1", "op2"));
}

TEST_F(ManualOperationQueueTest, DestroyingTheQueueDiscardsOperationsNotStarted) {
  {
    OperationQueue ops("ops");
    ops.setSuspended(true);
    // Still suspended when ops goes out of scope, so the destructor discards it and runUntilIdle
    // finds nothing to run.
    ops.addOperation([&] { log_.push_back("never"); });
  }
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, IsEmpty());
}

TEST(OperationQueueDeathTest, WaitingFromOneOfItsOwnOperationsIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runtime = std::make_shared<ManualRuntime>();
  ScopedRuntime scope(runtime);
  OperationQueue ops("com.example.ops");
  // Runs on the ops queue, so isCurrent() is true and the wait aborts rather than waiting on
  // itself.
  ops.addOperation([&] { ops.waitUntilAllOperationsAreFinished(); });
  EXPECT_DEATH(runtime->runUntilIdle(),
               "called from an operation of \"com.example.ops\" would wait for itself");
}

// Real worker threads, so overlap and order reflect actual concurrency.
class ThreadedOperationQueueTest : public ThreadedRuntimeFixture {};

TEST_F(ThreadedOperationQueueTest, OneWideQueueRunsOperationsOneAtATimeInOrder) {
  OperationQueue ops("ops");
  EXPECT_EQ(ops.maxConcurrentOperationCount(), 1);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // written by one operation at a time
  // Suspended while adding, so all 100 are waiting before the first starts and only the width
  // keeps them apart.
  ops.setSuspended(true);
  for (int i = 0; i < 100; ++i) {
    ops.addOperation([&, i] {
      // A nonzero previous value means another operation was still inside, so two ran at once.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  ops.setSuspended(false);
  ops.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ThreadedOperationQueueTest, WiderQueueRunsOperationsSideBySide) {
  OperationQueue ops("ops");
  ops.setMaxConcurrentOperationCount(2);
  // Each waits for the other: they can only finish if both run at once.
  Semaphore a;
  Semaphore b;
  std::atomic<bool> timed_out{false};
  ops.addOperation([&] {
    a.signal();
    // Bounded so that a queue running them one at a time fails the test instead of hanging.
    if (!b.waitFor(kTestHangLimit)) timed_out = true;
  });
  ops.addOperation([&] {
    b.signal();
    if (!a.waitFor(kTestHangLimit)) timed_out = true;
  });
  ops.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(timed_out);
  // 0 is below the minimum, so it is stored as 1.
  ops.setMaxConcurrentOperationCount(0);
  EXPECT_EQ(ops.maxConcurrentOperationCount(), 1);
}

}  // namespace
}  // namespace platform::dispatch
