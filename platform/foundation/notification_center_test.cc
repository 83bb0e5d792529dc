/*
 * Tests NotificationCenter under two runtimes. In the manual one, queued deliveries wait until the
 * test calls runUntilIdle(); in the threaded one, posts, deliveries and removals race on real
 * threads. The manual tests trace matching, order, reentrant posts and changes made during a
 * delivery step by step. The threaded tests use notifications, counters and atomics to check that
 * every post arrives and that nothing fires after removeObserver() returns. Recorder turns each
 * call into "label:name" so that call order can be compared as a list.
 */
#include "platform/foundation/notification_center.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Records what each observer saw, by observer label.
class Recorder {
 public:
  NotificationCenter::Block block(std::string label) {
    // The block captures `this`, so the Recorder must outlive every call of it.
    return [this, label](const Notification& n) {
      absl::MutexLock lock(&mu_);
      seen_.push_back(label + ":" + n.name);
    };
  }
  std::vector<std::string> take() {
    absl::MutexLock lock(&mu_);
    // Taking empties the record, so each check sees only the calls made since the last take.
    return std::exchange(seen_, {});
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> seen_ ABSL_GUARDED_BY(mu_);
};

class ManualNotificationCenterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  NotificationCenter center_;
  Recorder recorder_;
};

TEST_F(ManualNotificationCenterTest, DeliversOnThePostingThreadDuringThePost) {
  auto sender = std::make_shared<int>(7);
  std::thread::id calledOn;
  Notification received;
  center_.addObserverForName("changed", nullptr, [&](const Notification& n) {
    calledOn = std::this_thread::get_id();
    received = n;
  });
  // The center receives the shared_ptr; the observer compares its address and reads the int back
  // through senderAs.
  center_.postNotificationName("changed", sender, Value::Dictionary{{"count", 2}});
  EXPECT_EQ(calledOn, std::this_thread::get_id());
  EXPECT_EQ(received.name, "changed");
  EXPECT_EQ(received.sender.get(), sender.get());
  EXPECT_EQ(*received.senderAs<int>(), 7);
  EXPECT_EQ(received.userInfo, Value(Value::Dictionary{{"count", 2}}));
  // Nothing was queued, because an observer without a queue runs inside the post.
  EXPECT_EQ(runtime_->pendingCount(), 0u);
}

TEST_F(ManualNotificationCenterTest, MatchesByNameAndSender) {
  auto x = std::make_shared<int>(1);
  auto y = std::make_shared<int>(2);
  center_.addObserverForName("", nullptr, recorder_.block("all"));
  center_.addObserverForName("a", nullptr, recorder_.block("a-any"));
  center_.addObserverForName("a", x.get(), recorder_.block("a-x"));
  center_.addObserverForName("", x.get(), recorder_.block("all-x"));
  center_.addObserverForName("b", nullptr, recorder_.block("b-any"));
  struct Case {
    std::string name;
    std::shared_ptr<const void> sender;
    std::vector<std::string> expected;
  };
  // Names match exactly, so "A" reaches only the any-name observers; a null sender or a different
  // sender reaches only the any-sender ones.
  const Case cases[] = {
      {"a", x, {"all:a", "a-any:a", "a-x:a", "all-x:a"}},
      {"a", y, {"all:a", "a-any:a"}},
      {"a", nullptr, {"all:a", "a-any:a"}},
      {"b", x, {"all:b", "all-x:b", "b-any:b"}},
      {"c", nullptr, {"all:c"}},
      {"A", x, {"all:A", "all-x:A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center_.postNotificationName(c.name, c.sender);
    // ElementsAreArray also checks order, which is the order in which the observers were added.
    EXPECT_THAT(recorder_.take(), ElementsAreArray(c.expected));
  }
}

TEST_F(ManualNotificationCenterTest, DeliversOnTheGivenQueueLater) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  bool onQueue = false;
  Notification received;
  center_.addObserverForName("saved", nullptr, queue, [&](const Notification& n) {
    onQueue = queue->isCurrent();
    received = n;
  });
  std::weak_ptr<int> watch;
  {
    auto sender = std::make_shared<int>(3);
    watch = sender;
    // The sender leaves scope right after the post; only the queued task's copy keeps it alive.
    center_.postNotificationName("saved", sender, Value::Dictionary{{"file", "a.txt"}});
  }
  EXPECT_TRUE(received.name.empty());
  // The queued delivery keeps the sender alive.
  EXPECT_FALSE(watch.expired());
  // Exactly one task was queued, for the one observer.
  EXPECT_EQ(runtime_->runUntilIdle(), 1u);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(received.name, "saved");
  EXPECT_EQ(*received.senderAs<int>(), 3);
  EXPECT_EQ(received.userInfo, Value(Value::Dictionary{{"file", "a.txt"}}));
}

TEST_F(ManualNotificationCenterTest, CallsObserversInTheOrderTheyWereAdded) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  for (int i = 0; i < 5; ++i) {
    // Odd i gets the queue, so 0, 2 and 4 run during the post, and 1 and 3 run only when the
    // runtime runs.
    center_.addObserverForName("n", nullptr, i % 2 ? queue : nullptr,
                               recorder_.block(std::to_string(i)));
  }
  center_.postNotificationName("n");
  EXPECT_THAT(recorder_.take(), ElementsAre("0:n", "2:n", "4:n"));
  runtime_->runUntilIdle();
  EXPECT_THAT(recorder_.take(), ElementsAre("1:n", "3:n"));
}

TEST_F(ManualNotificationCenterTest, RemovedObserverNeverFires) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  ObserverToken direct = center_.addObserverForName("n", nullptr, recorder_.block("direct"));
  ObserverToken queued = center_.addObserverForName("n", nullptr, queue, recorder_.block("queued"));
  center_.addObserverForName("n", nullptr, recorder_.block("stays"));
  EXPECT_NE(direct, queued);
  EXPECT_TRUE(direct.isValid());

  center_.postNotificationName("n");  // the queued delivery is now waiting on the queue
  // The removal comes after the post but before the queue runs, so the waiting delivery finds
  // `removed` set and does nothing.
  center_.removeObserver(queued);
  runtime_->runUntilIdle();
  EXPECT_THAT(recorder_.take(), ElementsAre("direct:n", "stays:n"));

  center_.removeObserver(direct);
  center_.removeObserver(direct);           // twice: ignored
  center_.removeObserver(ObserverToken());  // default token: ignored
  NotificationCenter other;
  // This observer is added to and removed from a second center; the posts below go to center_ and
  // never reach it.
  other.removeObserver(other.addObserverForName("n", nullptr, recorder_.block("other")));
  center_.postNotificationName("n");
  runtime_->runUntilIdle();
  EXPECT_THAT(recorder_.take(), ElementsAre("stays:n"));
}

TEST_F(ManualNotificationCenterTest, ObserversAddedOrRemovedDuringADelivery) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  ObserverToken later;
  ObserverToken laterQueued;
  ObserverToken self;
  bool added = false;
  // Runs first on every post; the `added` flag limits the add and the two removals to the first
  // post.
  center_.addObserverForName("n", nullptr, [&](const Notification&) {
    recorder_.block("first")(Notification{"n"});
    if (!added) {
      added = true;
      center_.addObserverForName("n", nullptr, recorder_.block("added"));
      // Both are still in this post's copied list: `later` is skipped as removed, and
      // laterQueued's task is queued but returns without calling its block.
      center_.removeObserver(later);
      center_.removeObserver(laterQueued);
    }
  });
  self = center_.addObserverForName("n", nullptr, [&](const Notification& n) {
    recorder_.block("self")(n);
    // Self-removal from inside its own block; removeObserver does not wait on this running call.
    center_.removeObserver(self);
  });
  later = center_.addObserverForName("n", nullptr, recorder_.block("later"));
  laterQueued = center_.addObserverForName("n", nullptr, queue, recorder_.block("laterQueued"));

  center_.postNotificationName("n");
  runtime_->runUntilIdle();
  // "added" missed the post it was added in; "later" was removed before its turn.
  EXPECT_THAT(recorder_.take(), ElementsAre("first:n", "self:n"));
  center_.postNotificationName("n");
  runtime_->runUntilIdle();
  // On the second post "added" is now in the list, while self, later and laterQueued are gone.
  EXPECT_THAT(recorder_.take(), ElementsAre("first:n", "added:n"));
}

TEST_F(ManualNotificationCenterTest, BlocksMayPostAgain) {
  int depth = 0;
  center_.addObserverForName("ping", nullptr, [&](const Notification& n) {
    recorder_.block("ping")(n);
    if (++depth < 3) center_.postNotificationName("ping");
  });
  center_.addObserverForName("ping", nullptr, recorder_.block("second"));
  center_.postNotificationName("ping");
  // Each nested post finishes before the outer post reaches "second". That gives three pings at
  // depths 1, 2 and 3, then three calls of "second", innermost post first.
  EXPECT_THAT(recorder_.take(), ElementsAre("ping:ping", "ping:ping", "ping:ping", "second:ping",
                                            "second:ping", "second:ping"));
}

TEST(NotificationCenterTest, DefaultCenterIsOneObject) {
  EXPECT_EQ(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter());
  int calls = 0;
  auto center = NotificationCenter::defaultCenter();
  ObserverToken token =
      center->addObserverForName("default-test", nullptr, [&](const Notification&) { ++calls; });
  NotificationCenter::defaultCenter()->postNotificationName("default-test");
  // Removing before the second post keeps the shared default center clean for other tests and
  // limits calls to 1.
  center->removeObserver(token);
  NotificationCenter::defaultCenter()->postNotificationName("default-test");
  EXPECT_EQ(calls, 1);
}

class ThreadedNotificationCenterTest : public ::testing::Test {
 protected:
  // A ThreadedRuntime, held by ScopedRuntime for the fixture's lifetime, so the queues run on real
  // threads.
  dispatch::ScopedRuntime scoped_{std::make_shared<dispatch::ThreadedRuntime>()};
  NotificationCenter center_;
};

TEST_F(ThreadedNotificationCenterTest, QueueObserverRunsOnItsQueue) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  absl::Notification done;
  bool onQueue = false;
  std::thread::id thread;
  center_.addObserverForName("n", nullptr, queue, [&](const Notification& n) {
    onQueue = queue->isCurrent();
    thread = std::this_thread::get_id();
    EXPECT_EQ(n.userInfo, Value(Value::Dictionary{{"k", 1}}));
    done.Notify();
  });
  center_.postNotificationName("n", nullptr, Value::Dictionary{{"k", 1}});
  done.WaitForNotification();
  EXPECT_TRUE(onQueue);
  // The block ran on the queue's thread, not on the posting thread.
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(ThreadedNotificationCenterTest, PostsFromManyThreadsAllArrive) {
  constexpr int kTasks = 8;
  constexpr int kPosts = 200;
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  std::atomic<int> direct{0};
  absl::BlockingCounter queued(kTasks * kPosts);
  // Direct calls run concurrently on the posting threads, which is why the counter is atomic.
  center_.addObserverForName("n", nullptr, [&](const Notification&) { direct.fetch_add(1); });
  center_.addObserverForName("n", nullptr, queue,
                             [&](const Notification&) { queued.DecrementCount(); });
  absl::BlockingCounter posted(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    dispatch::globalQueue()->async([&] {
      for (int i = 0; i < kPosts; ++i) center_.postNotificationName("n");
      posted.DecrementCount();
    });
  }
  posted.Wait();
  queued.Wait();
  // 8 tasks × 200 posts = 1600 direct calls, counted after every queued call has also arrived.
  EXPECT_EQ(direct.load(), kTasks * kPosts);
}

TEST_F(ThreadedNotificationCenterTest, NothingFiresAfterRemovalReturns) {
  for (bool onQueue : {false, true}) {
    SCOPED_TRACE(onQueue ? "queue observer" : "posting-thread observer");
    dispatch::QueuePtr queue = onQueue ? dispatch::makeSerialQueue("observer") : nullptr;
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
    absl::Notification started;
    ObserverToken token = center_.addObserverForName("n", nullptr, queue, [&](const Notification&) {
      if (removed.load()) lateCalls.fetch_add(1);
      // fetch_add returns the old count, so `started` fires on the 21st call, while posting is in
      // full swing.
      if (calls.fetch_add(1) == 20) started.Notify();
    });
    std::atomic<bool> stop{false};
    absl::Notification posterDone;
    dispatch::globalQueue()->async([&] {
      while (!stop.load()) center_.postNotificationName("n");
      posterDone.Notify();
    });
    started.WaitForNotification();
    center_.removeObserver(token);
    // Set only after removal returns, so any call that sees true began after removal returned.
    removed.store(true);
    // Keep posting for a while after the removal.
    const int callsAtRemoval = calls.load();
    for (int i = 0; i < 1000; ++i) center_.postNotificationName("n");
    stop.store(true);
    posterDone.WaitForNotification();
    // An empty sync on the serial queue lets deliveries queued earlier finish before the counts
    // are read.
    if (queue) queue->sync([] {});
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(calls.load(), callsAtRemoval);
  }
}

TEST_F(ThreadedNotificationCenterTest, RemovalWaitsForARunningBlock) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  absl::Notification entered;
  absl::Notification removalReturned;
  // Starts true so that the check also fails if the block never runs.
  bool returnedWhileRunning = true;
  ObserverToken token = center_.addObserverForName("n", nullptr, queue, [&](const Notification&) {
    entered.Notify();
    // If removal did not wait for this block it would return within this time.
    returnedWhileRunning = removalReturned.WaitForNotificationWithTimeout(absl::Milliseconds(200));
  });
  center_.postNotificationName("n");
  entered.WaitForNotification();
  // The block is now inside its wait, so removal must block until that wait times out after 200
  // ms; removalReturned is therefore notified too late for the block.
  center_.removeObserver(token);
  removalReturned.Notify();
  EXPECT_FALSE(returnedWhileRunning);
}

TEST_F(ThreadedNotificationCenterTest, QueueObserverRemovesItselfAndAddsAnother) {
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("observer");
  absl::Notification second;
  std::atomic<int> firstCalls{0};
  ObserverToken first;
  // Holding mu across the add makes the block's read of `first` wait until the assignment is done.
  absl::Mutex mu;
  {
    absl::MutexLock lock(&mu);
    first = center_.addObserverForName("n", nullptr, queue, [&](const Notification&) {
      firstCalls.fetch_add(1);
      ObserverToken me;
      {
        absl::MutexLock lock(&mu);
        me = first;
      }
      center_.removeObserver(me);
      // Added during a delivery, so it misses this post and receives the next one.
      center_.addObserverForName("n", nullptr, queue,
                                 [&](const Notification&) { second.Notify(); });
    });
  }
  center_.postNotificationName("n");
  // By this point the first delivery has run and `first` is removed, before the second post.
  queue->sync([] {});
  center_.postNotificationName("n");
  second.WaitForNotification();
  queue->sync([] {});
  // The second post reaches only the new observer.
  EXPECT_EQ(firstCalls.load(), 1);
}

}  // namespace
}  // namespace platform
