#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/cpu_watcher.h"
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

class ManualRuntimeTest : public ManualRuntimeFixture {
 protected:
  std::vector<std::string> log_;
};

TEST_F(ManualRuntimeTest, RunsNothingUntilDrainedThenEverythingInSubmissionOrder) {
  QueuePtr a = makeSerialQueue("a");
  QueuePtr b = makeSerialQueue("b");
  a->async([&] { log_.push_back("a1"); });
  mainQueue()->async([&] { log_.push_back("main1"); });
  b->async([&] { log_.push_back("b1"); });
  globalQueue(QoS::kBackground)->async([&] { log_.push_back("bg1"); });
  a->async([&] {
    log_.push_back("a2");
    // Work posted by work goes behind everything already waiting.
    b->async([&] { log_.push_back("b3"); });
  });
  b->async([&] { log_.push_back("b2"); });

  EXPECT_THAT(log_, IsEmpty());
  EXPECT_EQ(runtime_->pendingCount(), 6u);
  EXPECT_EQ(runtime_->runUntilIdle(), 7u);
  EXPECT_THAT(log_, ElementsAre("a1", "main1", "b1", "bg1", "a2", "b2", "b3"));
  EXPECT_FALSE(runtime_->runOne());
  EXPECT_EQ(elapsed(), Duration::zero());
}

TEST_F(ManualRuntimeTest, RunOneRunsTheOldestItem) {
  QueuePtr a = makeSerialQueue("a");
  a->async([&] { log_.push_back("1"); });
  globalQueue()->async([&] { log_.push_back("2"); });
  EXPECT_TRUE(runtime_->runOne());
  EXPECT_THAT(log_, ElementsAre("1"));
  EXPECT_EQ(runtime_->pendingCount(), 1u);
}

TEST_F(ManualRuntimeTest, LabelsAndCurrentQueue) {
  QueuePtr a = makeSerialQueue("com.example.a");
  QueuePtr c = makeConcurrentQueue("com.example.c");
  EXPECT_EQ(currentQueueLabel(), "");
  EXPECT_FALSE(isMainThread());
  std::vector<std::string> seen;
  for (const QueuePtr& q : {a, c, mainQueue(), globalQueue(QoS::kUtility)}) {
    q->async([&seen, q] {
      seen.push_back(currentQueueLabel() + (q->isCurrent() ? "+" : "-") +
                     (isMainThread() ? "M" : ""));
    });
  }
  runtime_->runUntilIdle();
  EXPECT_THAT(seen, ElementsAre("com.example.a+", "com.example.c+", "main+M", "global.utility+"));
  EXPECT_TRUE(a->isSerial());
  EXPECT_FALSE(c->isSerial());
  EXPECT_TRUE(mainQueue()->isSerial());
  EXPECT_FALSE(globalQueue()->isSerial());
}

TEST_F(ManualRuntimeTest, SyncRunsThatQueuesEarlierItemsFirstAndLeavesOthers) {
  QueuePtr a = makeSerialQueue("a");
  QueuePtr b = makeSerialQueue("b");
  a->async([&] {
    log_.push_back("a1");
    a->async([&] { log_.push_back("a-later"); });  // after the sync in a's order
  });
  b->async([&] { log_.push_back("b1"); });
  a->async([&] { log_.push_back("a2"); });
  a->sync([&] { log_.push_back("sync:" + currentQueueLabel()); });
  EXPECT_THAT(log_, ElementsAre("a1", "a2", "sync:a"));
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("a1", "a2", "sync:a", "b1", "a-later"));
}

TEST_F(ManualRuntimeTest, NestedSyncKnowsEveryQueueOnTheChain) {
  QueuePtr a = makeSerialQueue("a");
  QueuePtr b = makeSerialQueue("b");
  a->async([&] {
    b->sync([&] {
      log_.push_back(currentQueueLabel());
      log_.push_back(std::string(a->isCurrent() ? "a" : "") + (b->isCurrent() ? "b" : ""));
      globalQueue()->sync([&] { log_.push_back(currentQueueLabel()); });
    });
    log_.push_back(currentQueueLabel());
    log_.push_back(b->isCurrent() ? "b-still" : "b-left");
  });
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("b", "ab", "global.default", "a", "b-left"));
}

TEST(ManualRuntimeDeathTest, SyncOntoACurrentQueueIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    std::function<void(ManualRuntime&)> setup;
  };
  const Case cases[] = {
      {"sync onto queue \"com.example.worker\" from work already running on it",
       [](ManualRuntime& rt) {
         QueuePtr a = rt.makeSerialQueue("com.example.worker", QoS::kDefault);
         a->async([a] { a->sync([] {}); });
       }},
      {"sync onto queue \"x\"",
       [](ManualRuntime& rt) {
         QueuePtr x = rt.makeSerialQueue("x", QoS::kDefault);
         QueuePtr y = rt.makeSerialQueue("y", QoS::kDefault);
         x->async([x, y] { y->sync([x] { x->sync([] {}); }); });
       }},
      {"sync onto queue \"main\"",
       [](ManualRuntime& rt) {
         QueuePtr main = rt.mainQueue();
         main->async([main] { main->sync([] {}); });
       }},
  };
  for (const Case& c : cases) {
    auto runtime = std::make_shared<ManualRuntime>();
    ScopedRuntime scope(runtime);
    c.setup(*runtime);
    EXPECT_DEATH(runtime->runUntilIdle(), c.message);
  }
}

TEST_F(ManualRuntimeTest, SyncOntoTheCurrentConcurrentQueueJustRuns) {
  QueuePtr c = makeConcurrentQueue("c");
  c->async([&] { c->sync([&] { log_.push_back("inner"); }); });
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, ElementsAre("inner"));
}

TEST_F(ManualRuntimeTest, WaitInsideWorkRunsOtherQueuesButNotItsOwn) {
  QueuePtr a = makeSerialQueue("a");
  QueuePtr b = makeSerialQueue("b");
  Semaphore reply;
  a->async([&] {
    log_.push_back("a1-start");
    b->async([&] {
      log_.push_back("b-reply");
      reply.signal();
    });
    reply.wait();
    log_.push_back("a1-end");
  });
  a->async([&] { log_.push_back("a2"); });
  runtime_->runUntilIdle();
  // a2 was ready before the reply but its queue was busy with a1.
  EXPECT_THAT(log_, ElementsAre("a1-start", "b-reply", "a1-end", "a2"));
}

struct DelayCase {
  const char* name;
  std::vector<std::pair<int, std::string>> posts;  // delay in ms, tag
  int advance_ms;
  std::vector<std::string> expected;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class ManualDelayTest : public ManualRuntimeTest,
                        public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ManualDelayTest, DelayedWorkFiresOnAdvanceInDueOrderAtItsDueTime) {
  const DelayCase& c = GetParam();
  QueuePtr q = makeSerialQueue("q");
  QueuePtr other = makeConcurrentQueue("other");
  bool flip = false;
  for (const auto& [ms, tag] : c.posts) {
    (flip ? other : q)->asyncAfter(milliseconds(ms), [this, tag = tag] {
      log_.push_back(tag + "@" +
                     std::to_string(std::chrono::duration_cast<milliseconds>(elapsed()).count()));
    });
    flip = !flip;
  }
  runtime_->runUntilIdle();
  EXPECT_THAT(log_, IsEmpty());
  runtime_->advance(milliseconds(c.advance_ms));
  EXPECT_EQ(log_, c.expected);
  EXPECT_EQ(elapsed(), milliseconds(c.advance_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualDelayTest,
    ::testing::Values(
        DelayCase{"DueOrder", {{30, "c"}, {10, "a"}, {20, "b"}}, 100, {"a@10", "b@20", "c@30"}},
        DelayCase{
            "TiesInSubmissionOrder", {{5, "x"}, {5, "y"}, {5, "z"}}, 5, {"x@5", "y@5", "z@5"}},
        DelayCase{"NotYetDue", {{10, "a"}, {11, "b"}}, 10, {"a@10"}},
        DelayCase{"ZeroAndNegativeFireOnAdvanceZero", {{0, "a"}, {-5, "b"}}, 0, {"a@0", "b@0"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManualRuntimeTest, AdvanceRunsReadyWorkFirstAndWorkPostedAtADueTime) {
  QueuePtr q = makeSerialQueue("q");
  q->async([&] { log_.push_back("ready"); });
  q->asyncAfter(seconds(1), [&] {
    log_.push_back("due1");
    q->async([&] { log_.push_back("follow-up@" + std::to_string(elapsed() / milliseconds(1))); });
    q->asyncAfter(seconds(0), [&] { log_.push_back("zero-delay"); });
    q->asyncAfter(seconds(2), [&] { log_.push_back("due3"); });
  });
  q->asyncAfter(seconds(2), [&] { log_.push_back("due2"); });
  runtime_->advance(seconds(3));
  EXPECT_THAT(log_, ElementsAre("ready", "due1", "follow-up@1000", "zero-delay", "due2", "due3"));
  EXPECT_EQ(runtime_->delayedCount(), 0u);
}

TEST_F(ManualRuntimeTest, RunUntilMovesTimeOnlyAsFarAsNeeded) {
  QueuePtr q = makeSerialQueue("q");
  bool done = false;
  q->asyncAfter(seconds(5), [&] { done = true; });
  q->asyncAfter(seconds(9), [&] { log_.push_back("later"); });
  EXPECT_TRUE(runtime_->runUntil([&] { return done; }));
  EXPECT_EQ(elapsed(), seconds(5));
  EXPECT_THAT(log_, IsEmpty());

  EXPECT_FALSE(runtime_->runUntil([] { return false; }, seconds(2)));
  EXPECT_EQ(elapsed(), seconds(7));
  EXPECT_EQ(runtime_->delayedCount(), 1u);
}

TEST_F(ManualRuntimeTest, AWaitThatCanNeverEndIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime_->setForeignWaitLimit(milliseconds(0));
  QueuePtr a = makeSerialQueue("com.example.stuck");
  Semaphore never;
  a->async([&] {
    a->async([&] { never.signal(); });  // cannot run while its queue waits
    never.wait();
  });
  EXPECT_DEATH(runtime_->runUntilIdle(), "can never end.*\"com.example.stuck\"");
}

TEST_F(ManualRuntimeTest, OtherThreadsMaySubmitAndSyncButOnlyTheOwnerRunsWork) {
  QueuePtr q = makeSerialQueue("q");
  std::atomic<bool> synced{false};
  std::thread::id ran_on;
  std::thread other([&] {
    q->async([&] { log_.push_back("async"); });
    q->sync([&] {
      ran_on = std::this_thread::get_id();
      log_.push_back("sync");
    });
    synced = true;
  });
  // The other thread's sync needs us; a wait on the owner thread runs its work when it comes.
  runtime_->setForeignWaitLimit(seconds(30));
  EXPECT_TRUE(runtime_->runUntil([&] { return log_.size() == 2; }));
  other.join();
  EXPECT_TRUE(synced);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_THAT(log_, ElementsAre("async", "sync"));
}

TEST(ManualRuntimeLifetimeTest, DestructionDiscardsWorkAndLetsQueuesOutliveIt) {
  QueuePtr survivor;
  int ran = 0;
  {
    auto runtime = std::make_shared<ManualRuntime>();
    survivor = runtime->makeSerialQueue("s", QoS::kDefault);
    // Work that holds its own queue, and delayed work holding it too: cycles the runtime breaks.
    survivor->async([&ran, q = survivor] { ++ran; });
    survivor->asyncAfter(seconds(1), [&ran, q = survivor] { ++ran; });
  }
  // Both dropped: the runtime is gone.
  survivor->async([&ran] { ++ran; });
  survivor->sync([&ran] { ++ran; });
  EXPECT_EQ(ran, 0);
}

// The processor-time fuse: on the manual clock it blows exactly past its limit and stays blown; on
// the real clock the calling thread's own work moves it.
TEST(CpuFuseTest, BlowsPastItsLimitOnTheManualClockAndStaysBlown) {
  ManualClock clock;
  clock.advanceThreadCpu(seconds(5));  // what the thread used before the work started
  CpuFuse fuse(clock, milliseconds(50));
  clock.advanceThreadCpu(milliseconds(50));
  EXPECT_FALSE(fuse.blown());
  clock.advance(seconds(10));  // wall and monotonic time are not processor time
  EXPECT_FALSE(fuse.blown());
  clock.advanceThreadCpu(std::chrono::nanoseconds(1));
  EXPECT_TRUE(fuse.blown());
  EXPECT_TRUE(fuse.wasBlown());
}

TEST(CpuFuseTest, ProcessorTimePerReadUsesTheFuseUpOneCheckAtATime) {
  ManualClock clock;
  clock.setThreadCpuPerRead(milliseconds(20));
  CpuFuse fuse(clock, milliseconds(50));  // the start reading: 0, then 20
  EXPECT_FALSE(fuse.blown());             // 20
  EXPECT_FALSE(fuse.blown());             // 40
  EXPECT_TRUE(fuse.blown());              // 60
  EXPECT_FALSE(CpuFuse(clock, milliseconds(50)).wasBlown());
}

TEST(CpuFuseTest, TheSystemClockCountsTheCallingThreadsWork) {
  const auto clock = Clock::system();
  const Duration start = clock->threadCpuTime();
  CpuFuse fuse(*clock, std::chrono::microseconds(200));
  volatile uint64_t sink = 0;
  // Runs until this thread's own processor time passes the limit; a thread that only waits
  // would never blow it.
  while (!fuse.blown()) {
    for (int i = 0; i < 10'000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  EXPECT_GT(clock->threadCpuTime() - start, std::chrono::microseconds(200));
}

// On the real clock the alarm watches the thread that made the fuse and no other: a thread that
// only waits keeps its fuse whole while each of three other threads' work blows that thread's own
// fuse, longer than the waiting one's, and fuses made and dropped by the hundred before they can
// blow leave the watcher sound. The waiting thread's fuse leaves room for what starting it and
// waiting cost under a sanitizer on a loaded machine (a 5 ms one blew there).
TEST(CpuFuseTest, TheRealClocksAlarmWatchesOnlyTheThreadThatMadeTheFuse) {
  const auto clock = Clock::system();
  for (int i = 0; i < 500; ++i) {
    CpuFuse dropped(*clock, std::chrono::microseconds(i % 7));
  }
  Semaphore armed;
  Semaphore busy_done;
  std::atomic<bool> idle_blown{true};
  std::thread idle([&] {
    CpuFuse fuse(*clock, milliseconds(40));
    armed.signal();
    busy_done.wait();
    idle_blown = fuse.blown();
  });
  armed.wait();
  std::vector<std::thread> busy;
  std::vector<Duration> used(3);
  for (size_t t = 0; t < used.size(); ++t) {
    busy.emplace_back([&clock, &used, t] {
      const Duration start = clock->threadCpuTime();
      CpuFuse fuse(*clock, milliseconds(60));
      volatile uint64_t sink = 0;
      while (!fuse.blown()) sink = sink + 1;
      used[t] = clock->threadCpuTime() - start;
    });
  }
  for (auto& thread : busy) thread.join();
  busy_done.signal();
  idle.join();
  for (const Duration d : used) EXPECT_GT(d, milliseconds(60));
  EXPECT_FALSE(idle_blown);
}

// How late the real clock's alarm blows a fuse once the thread that made it waited: the thread
// uses its processor time up to a little short of the limit, waits (the watcher sees it make no
// progress), then works until it sees the fuse blown, and what it used past the limit at that
// moment is the lateness. The waits fall at different points of any schedule the watcher could
// read a waiting thread by. Between them, threads that never wait show how late the watcher is on
// this machine now. On the thread's own processor time, so a machine that holds the thread back
// does not count against the watcher; but the watcher may be held back, and a thread's clock can
// jump by a millisecond between two readings (time the host takes from its processor counts as
// its own). So the bound is generous, grows to twice what the threads that never wait saw (up to
// kMostLate, which binds them too), and a third of the shapes may pass it. A shape whose fuse blew
// before the wait says nothing and is tried again.
TEST(CpuFuseTest, TheRealClocksAlarmIsOnTimeWhenAThreadWorksAgainAfterWaiting) {
  using std::chrono::microseconds;
  const auto clock = Clock::system();
  constexpr Duration kLimit = milliseconds(20);
  constexpr Duration kLate = milliseconds(6);
  constexpr Duration kMostLate = milliseconds(12);
  volatile uint64_t sink = 0;
  // The processor time used past the limit when the fuse is seen blown, or nothing when it blew
  // before the wait.
  const auto lateness = [&](Duration left, int waitMs) -> std::optional<Duration> {
    const Duration start = clock->threadCpuTime();
    CpuFuse fuse(*clock, kLimit);
    while (clock->threadCpuTime() < start + kLimit - left) {
      for (int i = 0; i < 100; ++i) sink = sink + static_cast<uint64_t>(i);
    }
    if (waitMs > 0) {
      if (fuse.blown()) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(waitMs));
    }
    while (!fuse.blown()) sink = sink + 1;
    return clock->threadCpuTime() - start - kLimit;
  };
  std::vector<Duration> waited;
  std::vector<Duration> busy;
  int shapes = 0;
  for (const Duration left : {microseconds(500), microseconds(1000)}) {
    for (const int waitMs : {33, 35, 37, 39, 42, 45, 51, 54, 57, 63, 66, 70}) {
      ++shapes;
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (const std::optional<Duration> late = lateness(left, waitMs)) {
          waited.push_back(*late);
          break;
        }
      }
      if (shapes % 3 == 0) busy.push_back(*lateness(left, 0));
    }
  }
  const auto shown = [](std::vector<Duration> lateness) {
    std::sort(lateness.begin(), lateness.end());
    std::string text;
    for (const Duration d : lateness) text += std::to_string(d.count() / 1000) + " us ";
    return text;
  };
  const auto over = [](const std::vector<Duration>& lateness, Duration bound) {
    return std::count_if(lateness.begin(), lateness.end(), [&](Duration d) { return d > bound; });
  };
  std::vector<Duration> sorted = busy;
  std::sort(sorted.begin(), sorted.end());
  const Duration bound = std::clamp(2 * sorted[sorted.size() / 2], kLate, kMostLate);
  EXPECT_LE(over(busy, kMostLate) * 3, static_cast<std::ptrdiff_t>(busy.size()))
      << "threads that never waited, processor time used past the limit: " << shown(busy);
  EXPECT_GE(waited.size() * 2, static_cast<size_t>(shapes)) << shown(waited);
  EXPECT_LE(over(waited, bound) * 3, static_cast<std::ptrdiff_t>(waited.size()))
      << "past " << bound.count() / 1000 << " us, processor time used past the limit by threads "
      << "that waited: " << shown(waited) << "; by threads that did not: " << shown(busy);
}

// How late the real clock's alarm blows a fuse on a thread that works without a break, after the
// process was idle (the watcher waiting with nothing due), against how late a timed wait wakes on
// this machine at that moment: the watcher reads the thread once what is left of its limit has
// passed, so it is at most its shortest wait and a wake's lateness behind. A machine that holds
// threads back makes the timed wait late too, and takes processor time from the busy thread, so
// the comparison holds on a busy machine; the median of several tries decides. A watcher whose
// waits ran 10 ms past their deadlines let every busy thread run 10 ms past its limit.
TEST(CpuFuseTest, TheRealClocksAlarmIsNoLaterThanATimedWaitAfterAnIdleStretch) {
  const auto clock = Clock::system();
  constexpr Duration kLimit = milliseconds(20);
  volatile uint64_t sink = 0;
  std::vector<Duration> beyond;
  std::string shown;
  for (int attempt = 0; attempt < 9; ++attempt) {
    // Idle: no fuse armed, the watcher waits for the next alarm.
    std::this_thread::sleep_for(milliseconds(30));
    absl::Mutex mu;
    absl::CondVar never;
    const MonotonicTime asleep = std::chrono::steady_clock::now();
    {
      absl::MutexLock lock(&mu);
      never.WaitWithTimeout(&mu, absl::FromChrono(kLimit));
    }
    const Duration waitLate = std::chrono::steady_clock::now() - asleep - kLimit;
    const Duration start = clock->threadCpuTime();
    {
      CpuFuse fuse(*clock, kLimit);
      while (!fuse.blown()) sink = sink + 1;
    }
    const Duration alarmLate = clock->threadCpuTime() - start - kLimit;
    beyond.push_back(alarmLate - std::max(waitLate, Duration::zero()));
    shown += std::to_string(alarmLate.count() / 1000) + " us (a wait " +
             std::to_string(waitLate.count() / 1000) + " us late) ";
  }
  std::sort(beyond.begin(), beyond.end());
  EXPECT_LE(beyond[beyond.size() / 2], CpuWatcher::kMinimumWait + milliseconds(2))
      << "processor time used past the limit: " << shown;
}

}  // namespace
}  // namespace platform::dispatch
