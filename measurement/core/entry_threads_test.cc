// The entry road on real threads: events logged at once from several threads reach the controller
// each exactly once, in the order of their timestamps, and each thread's events in its own order.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "measurement/core/core_test_support.h"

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

}  // namespace
}  // namespace core_testing
