// The session reporter on real threads: two threads that want a new session at the same moment
// (the controller's worker queue and the main thread becoming active) start exactly one, and
// engagement time read on two threads at once is counted once.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/storage_test_support.h"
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

// Under efficient reporting a screen view cuts the free-ride time on the screen-view reporter's
// queue while the main thread reports engagement (and the event takes a while to go out). The
// engagement starts are shared by both (the thread-sanitizer build checks they are guarded), and
// the times reported add up to no more than the time that passed: no stretch is counted twice.
TEST_F(SessionStartThreadsTest, FreeRideTimeReadOnTwoThreadsIsCountedOnce) {
  testing_support::TempContainer container;
  auto config = APMPersistedConfig::initWithSuiteName("engagement-threads.test");
  ASSERT_NE(config, nullptr);
  platform::Error error;
  auto database = APMDatabase::initWithDatabaseName(APMDatabase::kDatabaseName, config, &error);
  ASSERT_NE(database, nullptr) << error.description();
  auto remote = storage_test::remoteConfigWithSettings(
      database, config, {{"measurement.collection.efficient_engagement_reporting_enabled", "1"}});
  ASSERT_NE(remote, nullptr);
  APMMeasurementState::shared().setRemoteConfig(remote);
  APMReporterHooks::setEventLogger(
      [](const std::string&, const std::string&, const APMParameters&, std::optional<double>) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
  auto reporter = std::make_shared<APMSessionReporter>(config);
  reporter->setReportingEnabled(true);
  const double begin = reporter->currentUptime();
  reporter->handleAppDidBecomeActive();

  std::atomic<int64_t> counted{0};
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done.load()) {
      counted.fetch_add(reporter->cutFreerideEngagementTimeMillis());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 150; ++i) {
    counted.fetch_add(reporter->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.store(true);
  cutter.join();
  const double elapsedMillis = (reporter->currentUptime() - begin) * 1000;
  EXPECT_LE(static_cast<double>(counted.load()), elapsedMillis);
  EXPECT_GT(counted.load(), 0);
  reporter->setReportingEnabled(false);
  APMReporterHooks::reset();
  APMMeasurementState::shared().reset();
}

}  // namespace
