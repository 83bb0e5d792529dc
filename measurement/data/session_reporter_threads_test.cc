// Two threads that want a new session at the same moment (the controller's worker queue and the
// main thread becoming active) start exactly one.
#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/session_reporter.h"
#include "measurement/storage/persisted_config.h"
#include "platform/dispatch/test_support.h"
#include "testing/temp_container.h"

namespace {

class SessionStartThreadsTest : public platform::dispatch::ThreadedRuntimeFixture {};

TEST_F(SessionStartThreadsTest, ConcurrentSessionStartsStartOne) {
  testing_support::TempContainer container;
  auto config = APMPersistedConfig::initWithSuiteName("session-threads.test");
  ASSERT_NE(config, nullptr);
  auto reporter = std::make_shared<APMSessionReporter>(config);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    config->setLastSessionActivityClockTime(0);  // long ago: a new session is due
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (reporter->startNewSessionIfTimedOut()) started.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(started.load(), 1) << "round " << round;
  }
  EXPECT_EQ(config->sessionNumber(), kRounds);
}

}  // namespace
