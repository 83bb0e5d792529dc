#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/queue_position.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

class ThreadedRuntimeTest : public ThreadedRuntimeFixture {};

TEST_F(ThreadedRuntimeTest, SerialQueueRunsItemsAndSyncsOneAtATimeInEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  QueuePtr q = makeSerialQueue("serial");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> sync_out_of_order{false};
  std::vector<std::vector<int>> seen(kSenders);  // touched only on q
  Group done;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        done.async(q, [&, s, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[s].push_back(i);
          inside.fetch_sub(1);
        });
        // Now and then a sync, which must find this sender's items before it done.
        if (i % 50 == 49) {
          q->sync([&, s, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            if (seen[s].empty() || seen[s].back() != i) sync_out_of_order = true;
            inside.fetch_sub(1);
          });
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(sync_out_of_order);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(seen[s].size(), static_cast<size_t>(kPerSender));
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(seen[s][i], i);
  }
}

// A serial queue's last item whose last step hands another queue work (an ItemEndHandOff) wakes
// no thread for it: the thread that ran the item runs it once the item returns. A chain of such
// hand-offs (the entry object to the worker) then costs one wake-up, not one per queue.
TEST_F(ThreadedRuntimeTest, WorkHandedOnByAQueuesLastItemRunsOnTheSameThread) {
  QueuePtr first = makeSerialQueue("first");
  QueuePtr second = makeSerialQueue("second");
  std::thread::id handedBy;
  std::thread::id ranOn;
  Semaphore done;
  first->async([&] {
    handedBy = std::this_thread::get_id();
    ItemEndHandOff end;
    second->async([&] {
      ranOn = std::this_thread::get_id();
      done.signal();
    });
    // Time for a thread woken for it to take it first, were one woken: the outcome does not
    // depend on it.
    std::this_thread::sleep_for(milliseconds(20));
  });
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
  EXPECT_EQ(ranOn, handedBy);
}

// An item knows that nothing waits behind it only as its queue's last: not with an item queued
// behind it (even one queued while it ran), not inside a sync onto another queue, and work that is
// not an item of the queue (a sync onto it, an item of another queue) never does.
TEST_F(ThreadedRuntimeTest, AnItemKnowsWhetherAnythingWaitsBehindIt) {
  QueuePtr q = makeSerialQueue("q");
  QueuePtr other = makeSerialQueue("other");
  std::map<std::string, bool> seen;  // written by one item or sync at a time, in order
  Semaphore entered;
  Semaphore release;
  Semaphore done;
  q->async([&] {
    entered.signal();
    release.wait();
    seen["an item queued behind it while it ran"] = nothingQueuedBehindCurrentItem(*q);
  });
  ASSERT_TRUE(entered.waitFor(kTestHangLimit));
  q->async([&] {
    seen["the last item"] = nothingQueuedBehindCurrentItem(*q);
    other->sync(
        [&] { seen["inside a sync onto another queue"] = nothingQueuedBehindCurrentItem(*q); });
    seen["the last item after its sync"] = nothingQueuedBehindCurrentItem(*q);
    other->async([&] {
      seen["an item of another queue"] = nothingQueuedBehindCurrentItem(*q);
      done.signal();
    });
  });
  release.signal();
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
  q->sync([&] { seen["a sync onto the queue"] = nothingQueuedBehindCurrentItem(*q); });
  EXPECT_THAT(seen, ElementsAre(std::pair("a sync onto the queue", false),
                                std::pair("an item of another queue", false),
                                std::pair("an item queued behind it while it ran", false),
                                std::pair("inside a sync onto another queue", false),
                                std::pair("the last item", true),
                                std::pair("the last item after its sync", true)));
}

// What a last item handed on is never held up by the item itself: waiting for it (a semaphore, a
// sync onto the queue while it is busy) wakes a thread for it first, and so do more items reaching
// the handing queue (they run after the hand-off, not before it).
TEST_F(ThreadedRuntimeTest, WorkHandedOnByALastItemRunsWhileTheItemWaitsOrItsQueueGoesOn) {
  QueuePtr first = makeSerialQueue("first");
  QueuePtr second = makeSerialQueue("second");
  Semaphore handedOnRan;
  Semaphore waited;
  first->async([&] {
    {
      ItemEndHandOff end;
      second->async([&] { handedOnRan.signal(); });
    }
    handedOnRan.wait();
    waited.signal();
  });
  ASSERT_TRUE(waited.waitFor(kTestHangLimit));

  // A sync onto the queue handed the work waits behind it.
  Semaphore synced;
  first->async([&] {
    {
      ItemEndHandOff end;
      second->async([] {});
    }
    second->sync([] {});
    synced.signal();
  });
  ASSERT_TRUE(synced.waitFor(kTestHangLimit));

  // The handing queue is given more work behind its last item, work that waits outside the
  // dispatch layer: the hand-off does not wait for it.
  Semaphore secondRan;
  std::atomic<bool> firstMayEnd{false};
  Semaphore ended;
  first->async([&] {
    {
      ItemEndHandOff end;
      second->async([&] { secondRan.signal(); });
    }
    first->async([&] {
      while (!firstMayEnd.load()) std::this_thread::yield();
      ended.signal();
    });
  });
  const bool ran = secondRan.waitFor(kTestHangLimit);
  firstMayEnd = true;
  EXPECT_TRUE(ran);
  ASSERT_TRUE(ended.waitFor(kTestHangLimit));
}

// Every other post wakes a thread: its caller may go on (computing, or waiting outside the dispatch
// layer) for as long as it likes, and what it posted does not wait for it. Each caller here posts,
// then waits outside the dispatch layer for the posted work to run (the wait's bound only fails
// the row). The make-up of the drain's batch is set by the row, never left to a race: items
// queued while the queue is held (a sync of the test's own) are taken together when it is let go,
// and an item queued by the running item itself comes after the batch that item was taken with.
TEST_F(ThreadedRuntimeTest, WorkPostedWhereItsCallerMayGoOnWakesAThread) {
  enum class Caller {
    kLastItem,
    kSyncInLastItem,
    kItemBeforeOthers,
    kQueuedAfterTheBatch,
    kAppThread
  };
  struct Case {
    const char* name;
    Caller caller;
  };
  static constexpr Case kCases[] = {
      {"a queue's last item, not at its end", Caller::kLastItem},
      {"an item's end inside a sync onto another queue", Caller::kSyncInLastItem},
      {"the end of an item with more behind it", Caller::kItemBeforeOthers},
      {"an item queued after the batch whose last item handed work on",
       Caller::kQueuedAfterTheBatch},
      {"the end of a thread of the app's own", Caller::kAppThread},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueuePtr first = makeSerialQueue("first");
    QueuePtr second = makeSerialQueue("second");
    QueuePtr other = makeSerialQueue("other");
    absl::Notification ran;
    std::atomic<bool> ranInTime{false};
    auto post = [&] { second->async([&] { ran.Notify(); }); };
    auto waitForPosted = [&] { ranInTime = ran.WaitForNotificationWithTimeout(absl::Seconds(10)); };
    auto postThenWait = [&](bool atEnd) {
      if (atEnd) {
        ItemEndHandOff end;
        post();
      } else {
        post();
      }
      waitForPosted();
    };
    Semaphore done;
    switch (c.caller) {
      case Caller::kLastItem:
        first->async([&] {
          postThenWait(false);
          done.signal();
        });
        break;
      case Caller::kSyncInLastItem:
        first->async([&] {
          other->sync([&] {
            ItemEndHandOff end;
            post();
          });
          waitForPosted();
          done.signal();
        });
        break;
      case Caller::kItemBeforeOthers:
        // Both items are queued while the test holds the queue: its drain takes them as one
        // batch, the hand-off's item first.
        first->sync([&] {
          first->async([&] { postThenWait(true); });
          first->async([&] { done.signal(); });
        });
        break;
      case Caller::kQueuedAfterTheBatch:
        // The queue's only item hands work on at its end, then queues the item that waits for
        // that work: the drain takes it after the batch, and wakes a thread for the hand-off first.
        first->async([&] {
          {
            ItemEndHandOff end;
            post();
          }
          first->async([&] {
            waitForPosted();
            done.signal();
          });
        });
        break;
      case Caller::kAppThread:
        std::thread([&] {
          postThenWait(true);
          done.signal();
        }).join();
        break;
    }
    ASSERT_TRUE(done.waitFor(kTestHangLimit));
    EXPECT_TRUE(ranInTime.load());
  }
}

TEST_F(ThreadedRuntimeTest, GlobalQueueRunsWorkSideBySide) {
  // Each item waits for the other: only concurrent execution lets both finish. Blocking work
  // must also not keep the pool from starting the next item.
  constexpr int kItems = 8;
  Semaphore arrived;
  Semaphore release;
  Group done;
  for (int i = 0; i < kItems; ++i) {
    done.async(globalQueue(QoS::kUserInitiated), [&] {
      arrived.signal();
      release.wait();
    });
  }
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(arrived.waitFor(kTestHangLimit));
  for (int i = 0; i < kItems; ++i) release.signal();
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
}

TEST_F(ThreadedRuntimeTest, SyncWaitsForEarlierItemsAndRunsAsTheQueue) {
  QueuePtr q = makeSerialQueue("com.example.sync");
  std::vector<int> order;  // touched only on q
  Semaphore gate;
  q->async([&] {
    gate.wait();  // keeps the queue busy until the sync below is queued
    order.push_back(1);
  });
  q->async([&] { order.push_back(2); });
  std::thread releaser([&] { gate.signal(); });
  std::string label;
  bool current = false;
  q->sync([&] {
    order.push_back(3);
    label = currentQueueLabel();
    current = q->isCurrent();
  });
  releaser.join();
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
  EXPECT_EQ(label, "com.example.sync");
  EXPECT_TRUE(current);
  EXPECT_FALSE(q->isCurrent());
  EXPECT_EQ(currentQueueLabel(), "");
  // The queue goes on after a sync.
  Semaphore after;
  q->async([&] { after.signal(); });
  EXPECT_TRUE(after.waitFor(kTestHangLimit));
}

TEST_F(ThreadedRuntimeTest, NestedSyncKnowsEveryQueueOnTheChain) {
  QueuePtr a = makeSerialQueue("a");
  QueuePtr b = makeSerialQueue("b");
  std::vector<std::string> log;
  a->sync([&] {
    b->sync([&] {
      log.push_back(currentQueueLabel());
      log.push_back(std::string(a->isCurrent() ? "a" : "") + (b->isCurrent() ? "b" : ""));
      mainQueue()->sync([&] { log.push_back(isMainThread() ? "main" : "not-main"); });
    });
    log.push_back(currentQueueLabel());
  });
  EXPECT_THAT(log, ElementsAre("b", "ab", "main", "a"));
}

TEST_F(ThreadedRuntimeTest, SyncOntoACurrentQueueIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QueuePtr a = makeSerialQueue("com.example.worker");
  QueuePtr b = makeSerialQueue("b");
  EXPECT_DEATH(a->sync([&] { a->sync([] {}); }),
               "sync onto queue \"com.example.worker\" from work already running on it");
  EXPECT_DEATH(a->sync([&] { b->sync([&] { a->sync([] {}); }); }),
               "sync onto queue \"com.example.worker\"");
  EXPECT_DEATH(
      {
        Semaphore never;
        a->async([&] { a->sync([] {}); });
        never.wait();
      },
      "sync onto queue \"com.example.worker\"");
}

TEST_F(ThreadedRuntimeTest, MainLoopRunsTheMainQueueUntilStopped) {
  std::vector<std::string> log;  // touched only on the main queue
  QueuePtr worker = makeSerialQueue("worker");
  std::thread::id loop_thread;
  mainQueue()->async([&] {
    loop_thread = std::this_thread::get_id();
    log.push_back(std::string("first:") + (isMainThread() ? "main" : "?"));
    worker->async([&] {
      mainQueue()->async([&] {
        log.push_back("from-worker");
        runtime_->stopMainLoop();
      });
    });
  });
  runtime_->runMainLoop();
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_THAT(log, ElementsAre("first:main", "from-worker"));

  // A stop takes effect between items; what is left waits for the next loop.
  mainQueue()->async([&] {
    log.push_back("a");
    runtime_->stopMainLoop();
  });
  mainQueue()->async([&] {
    log.push_back("b");
    runtime_->stopMainLoop();
  });
  runtime_->runMainLoop();
  EXPECT_THAT(log, ElementsAre("first:main", "from-worker", "a"));
  runtime_->runMainLoop();
  EXPECT_THAT(log, ElementsAre("first:main", "from-worker", "a", "b"));
}

// On the real clock delayed work never runs early. (Its order is checked on an injected clock
// below: on the real one, a busy machine may put more time between two calls than between their
// delays.)
TEST_F(ThreadedRuntimeTest, DelayedWorkNeverRunsEarlyOnTheRealClock) {
  QueuePtr q = makeSerialQueue("q");
  Group done;
  std::vector<Duration> waited(3);  // touched only on q
  for (int ms : {30, 10, 20}) {
    done.enter();
    const MonotonicTime start = runtimeClock()->monotonicNow();
    q->asyncAfter(milliseconds(ms), [&, ms, start] {
      waited[ms / 10 - 1] = runtimeClock()->monotonicNow() - start;
      done.leave();
    });
  }
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
  for (int i = 0; i < 3; ++i) EXPECT_GE(waited[i], milliseconds(10 * (i + 1)));
}

TEST(ThreadedRuntimeClockTest, DelayedWorkRunsInDueOrder) {
  auto clock = std::make_shared<ManualClock>();
  auto runtime = std::make_shared<ThreadedRuntime>(clock);
  QueuePtr q = runtime->makeSerialQueue("q", QoS::kDefault);
  std::vector<int> order;  // touched only on q
  Semaphore done;
  for (int ms : {30, 10, 20}) {
    q->asyncAfter(milliseconds(ms), [&, ms] {
      order.push_back(ms);
      if (order.size() == 3) done.signal();
    });
  }
  clock->advance(milliseconds(30));
  ASSERT_TRUE(done.waitFor(kTestHangLimit));
  EXPECT_THAT(order, ElementsAre(10, 20, 30));
}

TEST(ThreadedRuntimeClockTest, DelayedWorkFollowsTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  auto runtime = std::make_shared<ThreadedRuntime>(clock);
  EXPECT_EQ(runtime->clock(), clock);
  QueuePtr q = runtime->makeSerialQueue("q", QoS::kDefault);
  std::atomic<int> fired{0};
  Semaphore ran;
  q->asyncAfter(seconds(60), [&] {
    ++fired;
    ran.signal();
  });
  EXPECT_FALSE(ran.waitFor(milliseconds(20)));  // a minute has not passed on that clock
  clock->advance(seconds(60));
  ASSERT_TRUE(ran.waitFor(kTestHangLimit));
  EXPECT_EQ(fired, 1);
}

// Signals a semaphore when destroyed: tells the test that discarded work has been let go.
struct SignalOnDestruction {
  explicit SignalOnDestruction(Semaphore s) : semaphore(std::move(s)) {}
  ~SignalOnDestruction() { semaphore.signal(); }
  Semaphore semaphore;
};

TEST(ThreadedRuntimeLifetimeTest, DestructionDiscardsWaitingWorkAndWaitsForRunningWork) {
  std::atomic<int> ran{0};
  QueuePtr survivor;
  Semaphore started;
  Semaphore release;
  {
    auto runtime = std::make_shared<ThreadedRuntime>();
    survivor = runtime->makeSerialQueue("s", QoS::kDefault);
    survivor->async([&] {
      started.signal();
      release.wait();
      ++ran;
    });
    // Behind the running item, holding their own queue: a cycle the runtime must break.
    for (int i = 0; i < 10; ++i) survivor->async([&ran, q = survivor] { ++ran; });
    runtime->globalQueue(QoS::kDefault)->asyncAfter(seconds(3600), [&ran] { ++ran; });
    // Delayed work is discarded after the queues stop taking items; its captures, let go, let the
    // running item finish.
    auto releaser = std::make_shared<SignalOnDestruction>(release);
    survivor->asyncAfter(seconds(3600), [&ran, releaser, q = survivor] { ++ran; });
    releaser.reset();
    ASSERT_TRUE(started.waitFor(kTestHangLimit));
    runtime.reset();
  }
  EXPECT_EQ(ran, 1);
  survivor->async([&ran] { ++ran; });
  survivor->sync([&ran] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// Work that looks the current runtime up holds it for a moment; when everyone else lets go in that
// moment, the last owner is the runtime's own thread. It stops all the same, without a crash.
TEST(ThreadedRuntimeLifetimeTest, TheLastOwnerMayBeOneOfItsOwnThreads) {
  auto runtime = std::make_shared<ThreadedRuntime>();
  QueuePtr queue = runtime->makeSerialQueue("holder", QoS::kDefault);
  Semaphore holding;
  Semaphore dropped;
  Semaphore released;
  std::shared_ptr<Runtime> held = runtime;
  queue->async([&held, &holding, &dropped, &released] {
    std::shared_ptr<Runtime> mine = std::move(held);
    holding.signal();
    ASSERT_TRUE(dropped.waitFor(kTestHangLimit));
    mine.reset();  // the last owner: the runtime goes on this thread
    released.signal();
  });
  ASSERT_TRUE(holding.waitFor(kTestHangLimit));
  runtime.reset();
  dropped.signal();
  EXPECT_TRUE(released.waitFor(kTestHangLimit));
}

TEST(ThreadedRuntimeDefaultTest, CurrentRuntimeIsThreadedUntilOneIsInstalled) {
  std::shared_ptr<Runtime> before = Runtime::current();
  EXPECT_NE(dynamic_cast<ThreadedRuntime*>(before.get()), nullptr);
  auto manual = std::make_shared<ManualRuntime>();
  {
    ScopedRuntime scope(manual);
    EXPECT_EQ(Runtime::current(), manual);
    EXPECT_EQ(runtimeClock(), manual->clock());
  }
  EXPECT_EQ(Runtime::current(), before);
}

}  // namespace
}  // namespace platform::dispatch
