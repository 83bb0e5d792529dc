/*
 * Tests Timer on the manual runtime, where advance() moves the clock and runs what is due, and on
 * the threaded runtime. Manual tests log each firing as tag@seconds, so one vector checks both
 * order and time. They cover one-shot and repeating timers, cancel and re-arm from outside and
 * from queue work due at the same instant, destruction, and ordering against asyncAfter work.
 * Threaded tests check that a cancel from another thread stops firings already handed to the
 * queue, and that a re-arm follows an injected clock.
 */
#include "platform/dispatch/timer.h"

#include <atomic>
#include <ostream>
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

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ManualTimerTest : public ManualRuntimeFixture {
 protected:
  // Whole seconds since the test started, on the manual clock.
  long now() const { return elapsed() / seconds(1); }
  // The tag is copied into the handler and now() is read when it runs, so the log holds the firing
  // time.
  Work record(std::string tag) {
    return [this, tag] { log_.push_back(tag + "@" + std::to_string(now())); };
  }

  QueuePtr queue_ = makeSerialQueue("timers");
  std::vector<std::string> log_;
};

TEST_F(ManualTimerTest, OneShotFiresOnceAtItsDeadline) {
  Timer timer(queue_, record("t"));
  EXPECT_FALSE(timer.isArmed());
  timer.scheduleOnce(seconds(5));
  EXPECT_TRUE(timer.isArmed());
  EXPECT_EQ(timer.nextFireTime(), start_ + seconds(5));
  runtime_->advance(seconds(4));
  EXPECT_THAT(log_, IsEmpty());
  runtime_->advance(seconds(1));
  EXPECT_THAT(log_, ElementsAre("t@5"));
  EXPECT_FALSE(timer.isArmed());
  EXPECT_EQ(timer.nextFireTime(), std::nullopt);
  runtime_->advance(seconds(60));
  EXPECT_THAT(log_, ElementsAre("t@5"));
  // No due entry is left once a one-shot has fired.
  EXPECT_EQ(runtime_->delayedCount(), 0u);
}

TEST_F(ManualTimerTest, CancelStopsItAndReArmingResetsTheDeadline) {
  Timer timer(queue_, record("t"));
  timer.scheduleOnce(seconds(5));
  runtime_->advance(seconds(3));
  timer.scheduleOnce(seconds(5));  // re-armed at 3: due at 8, not 5
  // The re-arm cancelled the first entry: one pending, not two.
  EXPECT_EQ(runtime_->delayedCount(), 1u);
  runtime_->advance(seconds(4));
  EXPECT_THAT(log_, IsEmpty());
  runtime_->advance(seconds(1));
  EXPECT_THAT(log_, ElementsAre("t@8"));

  timer.scheduleOnce(seconds(2));
  timer.cancel();
  EXPECT_FALSE(timer.isArmed());
  EXPECT_EQ(runtime_->delayedCount(), 0u);
  runtime_->advance(seconds(10));
  EXPECT_THAT(log_, ElementsAre("t@8"));

  // Armed again after a cancel, with a new handler.
  timer.setHandler(record("u"));
  timer.scheduleOnce(Duration::zero());
  // The clock is at 3 + 4 + 1 + 10 = 18; a zero delay is due at once, and advancing by zero runs
  // it.
  runtime_->advance(Duration::zero());
  EXPECT_THAT(log_, ElementsAre("t@8", "u@18"));
}

TEST_F(ManualTimerTest, CancelFromWorkAheadOfAFiringStopsThatFiring) {
  Timer timer(queue_, record("t"));
  // Both due at 5; the item submitted first runs first and cancels the timer, whose firing is
  // already on the queue behind it.
  queue_->asyncAfter(seconds(5), [&] {
    log_.push_back("cancel@" + std::to_string(now()));
    timer.cancel();
  });
  // Armed after the cancelling item was submitted, so the tie at 5 goes to that item.
  timer.scheduleOnce(seconds(5));
  runtime_->advance(seconds(10));
  EXPECT_THAT(log_, ElementsAre("cancel@5"));
}

TEST_F(ManualTimerTest, ReArmFromWorkAheadOfAFiringReplacesIt) {
  Timer timer(queue_, record("t"));
  queue_->asyncAfter(seconds(5), [&] { timer.scheduleOnce(seconds(2)); });
  timer.scheduleOnce(seconds(5));
  runtime_->advance(seconds(10));
  // The re-arm at 5 moves the deadline to 7, and the firing already queued for 5 does nothing.
  EXPECT_THAT(log_, ElementsAre("t@7"));
}

TEST_F(ManualTimerTest, RepeatingTimerFiresEveryIntervalUntilCancelled) {
  int fired = 0;
  Timer timer(queue_);
  timer.setHandler([&] {
    log_.push_back("r@" + std::to_string(now()));
    // The fourth firing, at 7, cancels from inside its own handler.
    if (++fired == 4) timer.cancel();
  });
  timer.scheduleRepeating(seconds(1), seconds(2));
  runtime_->advance(seconds(4));  // fires at 1 and 3
  EXPECT_THAT(log_, ElementsAre("r@1", "r@3"));
  EXPECT_TRUE(timer.isArmed());
  // Firings at 1 and 3 leave the next deadline on the grid at 5.
  EXPECT_EQ(timer.nextFireTime(), start_ + seconds(5));
  runtime_->advance(seconds(100));  // 5, 7, then cancelled by its own handler
  EXPECT_THAT(log_, ElementsAre("r@1", "r@3", "r@5", "r@7"));
  EXPECT_FALSE(timer.isArmed());

  // Re-armed with another period.
  log_.clear();
  timer.scheduleRepeating(seconds(10), seconds(10));
  runtime_->advance(seconds(25));
  // The clock stood at 104 when re-armed, giving firings at 114 and 124; 134 lies past 129.
  EXPECT_THAT(log_, ElementsAre("r@114", "r@124"));
}

TEST_F(ManualTimerTest, DestroyingATimerCancelsIt) {
  {
    Timer timer(queue_, record("t"));
    timer.scheduleRepeating(seconds(1), seconds(1));
    // Fires at 1; leaving the scope destroys the timer and removes its repeating entry.
    runtime_->advance(seconds(1));
  }
  runtime_->advance(seconds(10));
  EXPECT_THAT(log_, ElementsAre("t@1"));
  EXPECT_EQ(runtime_->delayedCount(), 0u);
}

// One ordering scenario; name labels the instantiated test through PrintTo and the name generator.
struct OrderCase {
  const char* name;
  // Each entry: a one-shot timer ("t") or asyncAfter ("a"), its delay in seconds, and its tag.
  std::vector<std::tuple<char, int, std::string>> plan;
  std::vector<std::string> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ManualTimerOrderTest : public ManualTimerTest,
                             public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ManualTimerOrderTest, TimersAndDelayedWorkFireInDueOrderTiesInSubmissionOrder) {
  std::vector<std::unique_ptr<Timer>> timers;
  QueuePtr other = makeSerialQueue("other");
  for (const auto& [kind, delay, tag] : GetParam().plan) {
    if (kind == 't') {
      // Timers alternate between the two queues, so due order must hold across queues, not only
      // within one.
      timers.push_back(std::make_unique<Timer>(timers.size() % 2 ? other : queue_, record(tag)));
      timers.back()->scheduleOnce(seconds(delay));
    } else {
      queue_->asyncAfter(seconds(delay), record(tag));
    }
  }
  // Every plan fits in 100 seconds. In "Ties", equal deadlines run in submission order even though
  // the first and third timers sit on different queues.
  runtime_->advance(seconds(100));
  EXPECT_EQ(log_, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualTimerOrderTest,
    ::testing::Values(
        OrderCase{"Mixed",
                  {{'t', 3, "t3"}, {'a', 1, "a1"}, {'t', 2, "t2"}, {'a', 4, "a4"}},
                  {"a1@1", "t2@2", "t3@3", "a4@4"}},
        OrderCase{"Ties",
                  {{'t', 2, "first"}, {'a', 2, "second"}, {'t', 2, "third"}, {'a', 1, "early"}},
                  {"early@1", "first@2", "second@2", "third@2"}}),
    [](const auto& info) { return info.param.name; });

TEST(ThreadedTimerTest, RepeatingTimerCancelledFromAnotherThreadNeverFiresAgain) {
  auto runtime = std::make_shared<ThreadedRuntime>();
  ScopedRuntime scope(runtime);
  QueuePtr queue = makeSerialQueue("timers");
  std::atomic<int> fired{0};
  Semaphore three;
  Timer timer(queue, [&] {
    if (++fired == 3) three.signal();
  });
  timer.scheduleRepeating(milliseconds(1), milliseconds(1));
  ASSERT_TRUE(three.waitFor(kTestHangLimit));
  timer.cancel();
  // Read after cancel() returned; no firing may begin after this point.
  int at_cancel = fired;
  // Firings the timer thread handed over before the cancel are still on the queue; none of them
  // may run. A probe behind them shows the queue got past them.
  Semaphore probe;
  // On the same serial queue, so it runs only after any firings handed over before the cancel.
  queue->asyncAfter(milliseconds(20), [&] { probe.signal(); });
  ASSERT_TRUE(probe.waitFor(kTestHangLimit));
  EXPECT_EQ(fired, at_cancel);
  EXPECT_FALSE(timer.isArmed());
}

TEST(ThreadedTimerTest, ReArmingFromAnotherThreadMovesTheDeadlineOnTheRuntimesClock) {
  // The threaded runtime reads this clock, so deadlines pass only when the test advances it.
  auto clock = std::make_shared<ManualClock>();
  auto runtime = std::make_shared<ThreadedRuntime>(clock);
  QueuePtr queue = runtime->makeSerialQueue("timers", QoS::kDefault);
  std::atomic<int> fired{0};
  Semaphore done;
  Timer timer(queue, [&] {
    ++fired;
    done.signal();
  });
  timer.scheduleOnce(seconds(10));
  clock->advance(seconds(5));
  timer.scheduleOnce(seconds(10));  // now due at 15
  clock->advance(seconds(6));       // 11: past the first deadline only
  Semaphore probe;
  queue->asyncAfter(Duration::zero(), [&] { probe.signal(); });
  // The probe waits for the queue to run work due at 11; the timer must not have fired by then.
  ASSERT_TRUE(probe.waitFor(kTestHangLimit));
  EXPECT_EQ(fired, 0);
  // Reaching 15, the re-armed deadline.
  clock->advance(seconds(4));
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace platform::dispatch
