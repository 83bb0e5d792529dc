// A reset puts a new session reporter in place while the main thread, becoming active, may still
// hold the one it replaces. The session of the wiped data is the reset's own: its first open
// starts it with the new reporter, at the load time. The replaced reporter starts none, even when
// its start comes after the session state was cleared (a last activity of 0 reads as long ago)
// and before the new reporter is in place: the reset holds the session-start lock across that
// stretch, so the start waits and then finds itself replaced.
//
// The main thread is a real thread; the worker queue runs on the test's thread (manual runtime),
// where the reset stops at the moment the session state is cleared until the main thread's start
// has either run or is waiting for the lock.
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/session_reporter.h"
#include "measurement/storage/measurement_database.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;

class ResetSessionThreadsTest : public CoreTest {
 protected:
  ~ResetSessionThreadsTest() override {
    APMSessionReporter::setSessionStartLockObserverForTesting(nullptr);
    // After a failure too: the main thread may still need this thread to run its queue work.
    if (mainThread_.joinable()) waitForTheMainThread();
  }

  // Where the main thread's becoming active has got to, as the reset sees it.
  struct MainThread {
    absl::Mutex mu;
    std::thread::id id ABSL_GUARDED_BY(mu);
    // Its becoming active came to start a session.
    bool reachedStart ABSL_GUARDED_BY(mu) = false;
    // Its session start found the lock held and waits for it.
    bool startWaits ABSL_GUARDED_BY(mu) = false;
    bool becameActive ABSL_GUARDED_BY(mu) = false;
  };

  // Has the app become active on a thread of its own once the reset has cleared the session
  // state, and keeps the reset there until that thread's session start has run or waits.
  void becomeActiveWhenTheSessionStateIsCleared() {
    APMSessionReporter::setSessionStartLockObserverForTesting([this] {
      {
        absl::MutexLock lock(&main_.mu);
        if (std::this_thread::get_id() != main_.id) return;
        main_.reachedStart = true;
      }
      // A start cannot be seen waiting from outside, so ask the lock without waiting: held (by
      // the reset) means this start is about to wait for it.
      absl::Mutex& startLock = APMSessionReporter::sessionStartLock();
      if (startLock.TryLock()) {
        startLock.Unlock();
        return;
      }
      absl::MutexLock lock(&main_.mu);
      main_.startWaits = true;
      runtime_->wakeWaiters();
    });
    APMMeasurement::setInitializationStepObserverForTesting([this](std::string_view step) {
      if (step != "wipe-out: session state cleared") return;
      mainThread_ = std::thread([this] {
        {
          absl::MutexLock lock(&main_.mu);
          main_.id = std::this_thread::get_id();
        }
        APMScreenViewReporter::sharedInstance()->handleApplicationDidBecomeActive();
        absl::MutexLock lock(&main_.mu);
        main_.becameActive = true;
        runtime_->wakeWaiters();
      });
      // Work the main thread hands to queues (the persisted configuration's) runs meanwhile.
      ASSERT_TRUE(runtime_->runUntilOtherThreads([this] {
        absl::MutexLock lock(&main_.mu);
        return main_.startWaits || main_.becameActive;
      }));
    });
  }

  void waitForTheMainThread() {
    EXPECT_TRUE(runtime_->runUntilOtherThreads([this] {
      absl::MutexLock lock(&main_.mu);
      return main_.becameActive;
    }));
    mainThread_.join();
  }

  MainThread main_;
  std::thread mainThread_;
};

TEST_F(ResetSessionThreadsTest, TheReplacedReporterLeavesTheSessionOfTheWipedDataToTheReset) {
  std::vector<std::shared_ptr<APMEvent>> sessions;
  APMMeasurement::setEventHandlingObserverForTesting([&sessions](const APMEvent& event) {
    if (event.name() == "_s") sessions.push_back(event.copy());
  });
  configure();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  ASSERT_EQ(sessions.size(), 1u);
  const double loadTime = APMAnalytics::loadTimestamp();
  // A minute in the background: the session stays open (the timeout is 1800 s), so only a start
  // that sees the cleared state finds one due.
  std::shared_ptr<APMScreenViewReporter> screens = APMScreenViewReporter::sharedInstance();
  screens->handleApplicationWillResignActive();
  screens->handleApplicationDidEnterBackground();
  runtime_->runUntilIdle();
  runtime_->advance(60s);
  sessions.clear();

  becomeActiveWhenTheSessionStateIsCleared();
  ASSERT_TRUE(controller->resetAnalyticsDataWithAppInstanceID("0123456789abcdef0123456789abcdef"));
  waitForTheMainThread();
  runtime_->runUntilIdle();
  {
    absl::MutexLock lock(&main_.mu);
    ASSERT_TRUE(main_.reachedStart);
  }

  // One session, number 1, started by the reset's first open at the load time; none at the moment
  // the app became active (a minute later).
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->timestamp(), loadTime);
  EXPECT_EQ(sessions[0]->parameters().at("_sno").int64Value(), 1);
  EXPECT_EQ(sessions[0]->parameters().at("_sid").int64Value(), static_cast<int64_t>(loadTime));
  EXPECT_EQ(controller->persistedConfig()->sessionNumber(), 1);

  // What is stored, read with a connection of the test's own: the first open and its session
  // start at one time, and the session properties of that start.
  testing_support::RawDatabase raw(controller->database()->databasePath(),
                                   testing_support::RawDatabase::Access::kReadOnly);
  const std::vector<std::vector<std::string>> starts =
      raw.query("SELECT name, timestamp FROM raw_events WHERE name IN ('_f', '_s') ORDER BY rowid");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0][0], "_f");
  EXPECT_EQ(starts[1], (std::vector<std::string>{"_s", starts[0][1]}));
  EXPECT_EQ(raw.query("SELECT name, value FROM user_attributes WHERE name IN ('_sid', '_sno') "
                      "ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"_sid", std::to_string(static_cast<int64_t>(loadTime))}, {"_sno", "1"}}));
}

// The app asks for a reset on a thread of its own at the moment a session start hands the new
// session on (its first "_sid" reaches the controller): becoming active with the session expired,
// and a session start logged while active. The hand-over is done under the session-start lock, so
// the reset waits for it and is queued behind the session's "_sid", "_sno" and "_s": they go
// before the wipe, and the wiped data's only session is the reset's (number 1). Were the reset
// queued first, the old session's "_s" and number would land in the wiped data beside it.
TEST_F(ResetSessionThreadsTest, AResetAskedForWhileASessionIsHandedOnIsQueuedBehindIt) {
  configure();
  std::shared_ptr<APMScreenViewReporter> screens = APMScreenViewReporter::sharedInstance();
  const struct {
    const char* label;
    bool expireFirst;
    std::function<void()> start;
  } starts[] = {
      {"becoming active", true, [&screens] { screens->handleApplicationDidBecomeActive(); }},
      {"logging a session start", false,
       [] { APMMeasurement::sharedInstance()->sessionReporter()->logSessionStartEvent(); }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.label);
    if (start.expireFirst) {
      screens->handleApplicationWillResignActive();
      screens->handleApplicationDidEnterBackground();
      runtime_->runUntilIdle();
      runtime_->advance(2000s);
    }
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    ASSERT_GT(controller->persistedConfig()->sessionNumber(), 0);

    // Where the app's reset has got to, as the session's hand-over sees it.
    struct Reset {
      absl::Mutex mu;
      bool waitsForTheLock ABSL_GUARDED_BY(mu) = false;
      bool asked ABSL_GUARDED_BY(mu) = false;
    } reset;
    std::thread app;
    // The controller's setter, with the reset asked for at the session's first "_sid" (once).
    bool armed = true;
    std::weak_ptr<APMMeasurement> weak = controller;
    // The controller's own hooks are back once the row is over, whatever its end.
    absl::Cleanup restore = [] {
      if (auto current = APMMeasurement::sharedInstance()) current->installReporterHooks();
    };
    APMReporterHooks::setUserPropertySetter([&, weak](const std::string& name,
                                                      std::optional<APMValue> value,
                                                      const std::string& origin) {
      if (name == "_sid" && armed) {
        armed = false;
        app = std::thread([this, &reset] {
          // The lock held (by the hand-over) means the reset is about to wait for it.
          absl::Mutex& startLock = APMSessionReporter::sessionStartLock();
          const bool held = !startLock.TryLock();
          if (!held) startLock.Unlock();
          if (held) {
            absl::MutexLock lock(&reset.mu);
            reset.waitsForTheLock = true;
          }
          runtime_->wakeWaiters();
          APMAnalytics::resetAnalyticsData();
          absl::MutexLock lock(&reset.mu);
          reset.asked = true;
          runtime_->wakeWaiters();
        });
        // What the reset hands to queues (the consent state's) runs meanwhile.
        ASSERT_TRUE(runtime_->runUntilOtherThreads([&reset] {
          absl::MutexLock lock(&reset.mu);
          return reset.waitsForTheLock || reset.asked;
        }));
      }
      auto self = weak.lock();
      if (self == nullptr) return;
      std::optional<APMUserAttribute> attribute = APMUserAttribute::initWithOrigin(
          origin.empty() ? "auto" : origin, name, value.value_or(APMValue(0.0)),
          platform::dispatch::runtimeClock()->nowSeconds());
      if (!attribute) return;
      if (value.has_value()) {
        self->setUserAttribute(std::move(attribute));
      } else {
        self->removeUserAttribute(std::move(attribute));
      }
    });
    start.start();
    ASSERT_TRUE(app.joinable()) << "no session was handed on";
    ASSERT_TRUE(runtime_->runUntilOtherThreads([&reset] {
      absl::MutexLock lock(&reset.mu);
      return reset.asked;
    }));
    app.join();
    runtime_->runUntilIdle();

    testing_support::RawDatabase raw(APMMeasurement::sharedInstance()->database()->databasePath(),
                                     testing_support::RawDatabase::Access::kReadOnly);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events WHERE name = '_s'"), "1");
    EXPECT_EQ(raw.query("SELECT value FROM user_attributes WHERE name = '_sno'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(APMMeasurement::sharedInstance()->persistedConfig()->sessionNumber(), 1);
  }
}

}  // namespace
}  // namespace core_testing
