// The library starting while the app's threads already call it, as an app with a consent banner at
// launch does: consent calls, events, user properties and a reset from app threads during the
// controller's start-up. Run under ThreadSanitizer, this finds any controller state that another
// thread reads while the worker queue writes it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/barrier.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "measurement/core/core_test_support.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

class StartupThreadsTest : public CoreFixture<platform::dispatch::ThreadedRuntimeFixture> {
 protected:
  // The controller once its components are initialised (the host starts it on its own queues);
  // nullptr after a ceiling against hanging.
  static std::shared_ptr<APMMeasurement> startedController() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (APMMeasurement::hasSharedInstance()) {
        std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
        if (controller != nullptr && controller->didInitializeComponents()) return controller;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }
  // Waits for everything queued so far on the worker and the entry object's queues.
  static void drain(APMMeasurement& controller) {
    for (int round = 0; round < 3; ++round) {
      controller.scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [] {});
      APMAnalytics::queue()->sync([] {});
    }
  }
};

TEST_F(StartupThreadsTest, AppThreadsCallTheLibraryWhileItStarts) {
  constexpr int kCalls = 40;
  constexpr int kMaxConsentCalls = 20000;
  absl::Mutex mu;
  int logged = 0;
  absl::Notification lastEventLogged;
  APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    if (event->name() != "banner_closed") return;
    absl::MutexLock lock(&mu);
    if (++logged == kCalls) lastEventLogged.Notify();
  });

  auto started = [] {
    if (!APMMeasurement::hasSharedInstance()) return false;
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    return controller != nullptr && controller->didInitializeComponents();
  };
  // The consent banner keeps answering until the library has started (each answer reads the
  // controller's configuration, which start-up assigns on the worker queue), then settles.
  std::thread banner([&] {
    for (int i = 0; i < kMaxConsentCalls && !(i >= kCalls && started()); ++i) {
      APMAnalytics::setConsent({{"ad_storage", platform::Value(i % 2 == 0 ? "granted" : "denied")},
                                {"analytics_storage", platform::Value("granted")}});
    }
    APMAnalytics::setConsent({{"ad_storage", platform::Value("granted")}});
  });
  std::vector<std::function<void(int)>> callers = {
      [](int i) {
        APMAnalytics::logEventWithName("banner_closed", {{"i", platform::Value(int64_t{i})}});
      },
      [](int i) {
        APMAnalytics::setUserPropertyString(platform::Value("v" + std::to_string(i)), "plan");
        APMAnalytics::setDefaultEventParameters(
            APMObjectParameters{{"screen", APMObject(APMValue("s" + std::to_string(i)))}});
      },
      [](int i) {
        if (i == kCalls / 2) APMAnalytics::resetAnalyticsData();
        APMAnalytics::setSessionTimeoutInterval(1800 + i);
      },
  };
  absl::Barrier* start = new absl::Barrier(static_cast<int>(callers.size()) + 1);
  std::vector<std::thread> threads;
  for (const auto& caller : callers) {
    threads.emplace_back([&caller, start] {
      if (start->Block()) delete start;
      for (int i = 0; i < kCalls; ++i) caller(i);
    });
  }
  if (start->Block()) delete start;
  VUROptions options;
  options.duruziAppID = "1:1:ios:startup";
  ASSERT_TRUE(VURApp::configureWithOptions(options));
  for (auto& thread : threads) thread.join();
  banner.join();

  std::shared_ptr<APMMeasurement> controller = startedController();
  ASSERT_NE(controller, nullptr);
  ASSERT_TRUE(lastEventLogged.WaitForNotificationWithTimeout(absl::Seconds(60)));
  drain(*controller);
  EXPECT_TRUE(controller->didInitializeComponents());
  // The configuration handed to other threads is the controller's own.
  EXPECT_EQ(APMMeasurement::remoteConfig(), controller->remoteConfigInstance());
  // The last answer holds.
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
  absl::MutexLock lock(&mu);
  EXPECT_EQ(logged, kCalls);
}

// Finishing the queued work (as the program does at a normal stop) writes the events logged
// before it, the listeners' calls for them, and what those listeners log in turn.
TEST_F(StartupThreadsTest, FinishingQueuedWorkWritesWhatListenersLog) {
  VUROptions options;
  options.duruziAppID = "1:1:ios:finish";
  ASSERT_TRUE(VURApp::configureWithOptions(options));
  std::shared_ptr<APMMeasurement> controller = startedController();
  ASSERT_NE(controller, nullptr);
  drain(*controller);
  APMAnalytics::addLogEventListener([](const std::shared_ptr<APMEvent>& event) {
    if (event->name() == "first") APMAnalytics::logEventWithName("logged_by_listener", {});
  });
  // What is on disk right after the finish, read by another connection: nothing the worker
  // writes later (nor its uncommitted batch) counts.
  const std::string path = controller->database()->databasePath();
  auto stored = [&](const char* name) {
    testing_support::RawDatabase raw(path, testing_support::RawDatabase::Access::kReadOnly);
    const std::string count =
        raw.scalar(absl::StrCat("SELECT count(*) FROM raw_events WHERE name = '", name, "'"));
    return count.empty() ? int64_t{-1} : std::stoll(count);
  };
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    APMAnalytics::logEventWithName("first", {});
    ASSERT_TRUE(APMAnalytics::finishQueuedWork(absl::Seconds(60)));
    ASSERT_EQ(stored("first"), round + 1) << "round " << round;
    ASSERT_EQ(stored("logged_by_listener"), round + 1) << "round " << round;
  }
}

// A reset swaps the session reporter while the main thread, becoming active, may hold the old one.
// Whatever the interleaving, the data after the reset has exactly one session: started by the new
// reporter (the reset's first open, or becoming active after it), never by both reporters.
TEST_F(StartupThreadsTest, AResetDuringBecomingActiveStartsOneSession) {
  VUROptions options;
  options.duruziAppID = "1:1:ios:sessions";
  ASSERT_TRUE(VURApp::configureWithOptions(options));
  std::shared_ptr<APMMeasurement> controller = startedController();
  ASSERT_NE(controller, nullptr);
  drain(*controller);
  std::shared_ptr<APMScreenViewReporter> screens = APMScreenViewReporter::sharedInstance();
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    screens->handleApplicationDidEnterBackground();
    drain(*controller);
    absl::Barrier* start = new absl::Barrier(2);
    std::thread resetter([&, start] {
      if (start->Block()) delete start;
      EXPECT_TRUE(
          controller->resetAnalyticsDataWithAppInstanceID("instance-" + std::to_string(round)));
    });
    if (start->Block()) delete start;
    screens->handleApplicationDidBecomeActive();
    resetter.join();
    drain(*controller);
    ASSERT_EQ(controller->persistedConfig()->sessionNumber(), 1) << "round " << round;
    // And one session start stored: not one from each reporter.
    int64_t sessionStarts = -1;
    controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [&] {
      std::optional<platform::Value> count = controller->database()->store()->numberForQuery(
          "SELECT count(*) FROM raw_events WHERE name = '_s'", {}, nullptr);
      if (count) sessionStarts = count->asInt().value_or(-1);
    });
    ASSERT_EQ(sessionStarts, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace core_testing
