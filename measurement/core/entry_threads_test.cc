// The entry road on real threads: events logged at once from several threads reach the controller
// each exactly once, in the order of their timestamps, and each thread's events in its own order;
// an event logged from a queue whose block goes on after the call is stored while the block runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "measurement/core/core_test_support.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

class EntryThreadsTest : public CoreFixture<platform::dispatch::ThreadedRuntimeFixture> {};

TEST_F(EntryThreadsTest, ConcurrentEventsArriveOnceInTimestampOrder) {
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 50;
  absl::Mutex mu;
  std::vector<std::shared_ptr<APMEvent>> events;
  absl::Notification allArrived;
  APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    if (event->origin() == "auto") return;  // the library's own first open, session, engagement
    absl::MutexLock lock(&mu);
    events.push_back(event);
    if (events.size() == kThreads * kEventsPerThread) allArrived.Notify();
  });

  // Half of each thread's events are logged before the host is configured.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        if (i == kEventsPerThread / 2) {
          ready.fetch_add(1);
          while (!VURApp::isDefaultAppConfigured()) std::this_thread::yield();
        }
        APMAnalytics::logEventWithName(absl::StrCat("t", t), {{"i", platform::Value(int64_t{i})}});
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  VUROptions options;
  options.duruziAppID = "1:1:ios:threads";
  ASSERT_TRUE(VURApp::configureWithOptions(options));
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(allArrived.WaitForNotificationWithTimeout(absl::Seconds(30)));

  // Let the last hand-offs (worker queue -> gate -> serial queue) finish before the state is reset.
  for (int round = 0; round < 2; ++round) {
    APMMeasurement::sharedInstance()->scheduler().dispatchSyncOnWorkerQueueBlockID(
        "APMMeasurement:test", [] {});
    APMAnalytics::queue()->sync([] {});
  }
  absl::MutexLock lock(&mu);
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEventsPerThread));
  std::map<std::string, int64_t> next;
  double lastTimestamp = 0;
  for (const auto& event : events) {
    EXPECT_GE(event->timestamp(), lastTimestamp);
    lastTimestamp = event->timestamp();
    EXPECT_EQ(event->parameters().at("i").int64Value(), next[event->name()]++) << event->name();
  }
}

// What an app's block does after it logged its events, until they are stored or its time is up.
enum class AfterLogging { kComputes, kSleeps };

struct BusyCaller {
  const char* name;
  bool mainQueue;  // the app's main queue instead of serial queues of its own
  AfterLogging after;
  int queues;
  int eventsPerQueue;  // logged 10 ms apart, the queues taking turns
};

// The library's timings start at the log call, whatever thread the app calls it on and whatever its
// block does next: an event logged from an app's background queue whose block then computes, or
// sleeps outside the dispatch layer, for 3 s is stored within 0.5 s, while that block still runs;
// so is each event of four such queues at once (taking turns, so that no call meets another in
// the library's own queues), in its queue's order. The main queue (drained by a thread of its own)
// is the control. A block watches the controller's count of committed events (no read of the file
// to contend with the writes) and stops once its events are in, so a passing row costs the store's
// own time; 0.5 s only fails the row. The slowest store of each case is printed.
TEST_F(EntryThreadsTest, EventsFromABusyCallerAreStoredWhileItsBlockGoesOn) {
  static constexpr BusyCaller kCases[] = {
      {"a background queue, computing", false, AfterLogging::kComputes, 1, 1},
      {"a background queue, asleep", false, AfterLogging::kSleeps, 1, 1},
      // Asleep: twelve events take the worker a while, and four computing blocks would compete
      // with it for the cores of a loaded machine; the hand-off is the same either way.
      {"four background queues, asleep", false, AfterLogging::kSleeps, 4, 3},
      {"the main queue, computing", true, AfterLogging::kComputes, 1, 1},
  };
  constexpr auto kBlockTime = std::chrono::seconds(3);
  constexpr auto kStoredWithin = std::chrono::milliseconds(500);
  VUROptions options;
  options.duruziAppID = "1:1:ios:busy";
  ASSERT_TRUE(VURApp::configureWithOptions(options));
  std::shared_ptr<APMMeasurement> controller;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       controller == nullptr && std::chrono::steady_clock::now() < until;) {
    if (APMMeasurement::hasSharedInstance()) {
      std::shared_ptr<APMMeasurement> current = APMMeasurement::sharedInstance();
      if (current != nullptr && current->didInitializeComponents()) controller = current;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(controller, nullptr);
  ASSERT_TRUE(APMAnalytics::finishQueuedWork(absl::Seconds(60)));
  // Start-up leaves work due a second after it: the pool's threads woken for it would also take a
  // hand-off left waiting for its caller, and hide the fault this row is for. The cases start once
  // it has run (this wait decides nothing: a passing case never needs it).
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string path = controller->database()->databasePath();

  for (size_t c = 0; c < std::size(kCases); ++c) {
    const BusyCaller& caller = kCases[c];
    SCOPED_TRACE(caller.name);
    auto eventName = [c](int queue, int i) { return absl::StrCat("busy", c, "_", queue, "_", i); };
    // Each block's outcome, written by the block before it ends: the longest time from an event's
    // log call to the block seeing it stored, or nullopt when one was not stored before it ended.
    std::vector<std::optional<std::chrono::steady_clock::duration>> slowest(caller.queues);
    std::atomic<int> turn{0};
    std::atomic<int> ended{0};
    absl::Notification allEnded;
    // The controller's count of committed events before the case, and the last row stored: the
    // case's events are committed in the order of their log calls (the queues take turns), so the
    // k-th event is stored once the count has gone up by k, which the stored rows confirm below.
    const int64_t committedBefore = controller->storedEventCount();
    const std::string lastRowBefore = [&] {
      testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
      return raw.scalar("SELECT coalesce(max(rowid), 0) FROM raw_events");
    }();
    std::atomic<int> started{0};
    auto block = [&](int queue) {
      // Every block runs before the first log call, and the pool's other threads have gone back
      // to waiting: nothing but the log call itself may wake one for what it hands on.
      started.fetch_add(1);
      while (started.load() < caller.queues) std::this_thread::yield();
      if (queue == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::vector<std::chrono::steady_clock::time_point> logged;
      for (int i = 0; i < caller.eventsPerQueue; ++i) {
        // The queues take turns, a round every 10 ms: each log call meets the library alone.
        const int mine = i * caller.queues + queue;
        while (turn.load() != mine) std::this_thread::yield();
        if (i > 0 && queue == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logged.push_back(std::chrono::steady_clock::now());
        ZOZOvuzadudi::logEventWithName(eventName(queue, i), {});
        turn.fetch_add(1);
      }
      // Goes on until its events are stored or its time is up.
      const auto until = logged.front() + kBlockTime;
      int count = 0;
      std::chrono::steady_clock::duration longest{0};
      volatile uint64_t work = 0;
      while (count < caller.eventsPerQueue && std::chrono::steady_clock::now() < until) {
        const int64_t committed = controller->storedEventCount() - committedBefore;
        if (committed > count * caller.queues + queue) {
          longest = std::max(longest, std::chrono::steady_clock::now() - logged[count]);
          ++count;
          continue;
        }
        if (caller.after == AfterLogging::kSleeps) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          // Computes, offering its core between rounds: on a loaded machine the block still
          // runs all along, and the library's threads are not starved by the row itself.
          for (int i = 0; i < 10000; ++i) work = work + static_cast<uint64_t>(i);
          std::this_thread::yield();
        }
      }
      if (count == caller.eventsPerQueue) slowest[queue] = longest;
      if (ended.fetch_add(1) + 1 == caller.queues) allEnded.Notify();
    };
    if (caller.mainQueue) {
      platform::dispatch::mainQueue()->async([&] {
        block(0);
        runtime_->stopMainLoop();
      });
      runtime_->runMainLoop();
    } else {
      std::vector<platform::dispatch::QueuePtr> queues;
      for (int q = 0; q < caller.queues; ++q) {
        queues.push_back(platform::dispatch::makeSerialQueue(absl::StrCat("app.busy", q)));
      }
      for (int q = 0; q < caller.queues; ++q) queues[q]->async([&block, q] { block(q); });
    }
    ASSERT_TRUE(allEnded.WaitForNotificationWithTimeout(absl::Seconds(60)));
    std::chrono::steady_clock::duration longest{0};
    for (int q = 0; q < caller.queues; ++q) {
      if (!slowest[q]) {
        ADD_FAILURE() << "queue " << q << ": stored only after its block ended";
        continue;
      }
      EXPECT_LE(*slowest[q], kStoredWithin) << "queue " << q;
      longest = std::max(longest, *slowest[q]);
    }
    std::printf("%s: the slowest event stored %.3f s after it was logged\n", caller.name,
                std::chrono::duration<double>(longest).count());
    // What the case stored, in order: its events alone (nothing else was counted), in the order
    // of their log calls, so each queue's in its own order.
    ASSERT_TRUE(APMAnalytics::finishQueuedWork(absl::Seconds(60)));
    testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
    std::vector<std::string> stored;
    for (const auto& row : raw.query("SELECT name FROM raw_events WHERE rowid > " + lastRowBefore +
                                     " ORDER BY rowid")) {
      stored.push_back(row[0]);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < caller.eventsPerQueue; ++i) {
      for (int q = 0; q < caller.queues; ++q) expected.push_back(eventName(q, i));
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(controller->storedEventCount() - committedBefore,
              static_cast<int64_t>(expected.size()));
  }
}

}  // namespace
}  // namespace core_testing
