// The application's lifecycle notifications and background tasks.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"

namespace platform::uikit {
namespace {

// Runs on the manual dispatch runtime with a fresh application and collects the names of posted
// notifications.
class LifecycleTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    token_ = NotificationCenter::defaultCenter()->addObserverForName(
        "", nullptr, [this](const Notification& n) {
          // rfind from position 0 is a prefix test, so only names beginning with UIApplication are
          // kept.
          if (n.name.rfind("UIApplication", 0) == 0) posted_.push_back(n.name);
        });
  }
  // Removing the observer stops later posts from reaching a block that captures this destroyed
  // fixture.
  void TearDown() override { NotificationCenter::defaultCenter()->removeObserver(token_); }

  ScopedApplication application_;
  ObserverToken token_;
  std::vector<std::string> posted_;
};

TEST_F(LifecycleTest, StateChangesPostTheNotificationsInTheSystemsOrder) {
  using S = UIApplicationState;
  struct Case {
    S from;
    S to;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {S::kActive, S::kInactive, {UIApplicationWillResignActiveNotification}},
      {S::kActive,
       S::kBackground,
       {UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification}},
      {S::kInactive, S::kBackground, {UIApplicationDidEnterBackgroundNotification}},
      {S::kBackground, S::kInactive, {UIApplicationWillEnterForegroundNotification}},
      {S::kBackground,
       S::kActive,
       {UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification}},
      {S::kInactive, S::kActive, {UIApplicationDidBecomeActiveNotification}},
      {S::kActive, S::kActive, {}},
  };
  auto app = application_.app();
  for (const auto& c : cases) {
    // Entering the from state first and then clearing checks only what the single step posts; a
    // two-step move such as active to background posts both notifications in order.
    app->setApplicationState(c.from);
    posted_.clear();
    app->setApplicationState(c.to);
    // On failure the states print as their enum numbers.
    EXPECT_EQ(posted_, c.expected) << static_cast<int>(c.from) << "->" << static_cast<int>(c.to);
  }
  posted_.clear();
  app->didFinishLaunching();
  EXPECT_EQ(posted_, std::vector<std::string>{UIApplicationDidFinishLaunchingNotification});
}

TEST_F(LifecycleTest, BackgroundTasksEndOnceAndExpireThroughTheirHandlers) {
  auto app = application_.app();
  // Declared before the task begins so that the expiry handler, capturing by reference, ends its
  // task with the identifier assigned afterwards.
  UIBackgroundTaskIdentifier first = kUIBackgroundTaskInvalid;
  int expired = 0;
  first = app->beginBackgroundTaskWithName("first", [&] {
    ++expired;
    app->endBackgroundTask(first);
  });
  UIBackgroundTaskIdentifier second = app->beginBackgroundTaskWithName("second");
  EXPECT_NE(first, kUIBackgroundTaskInvalid);
  EXPECT_NE(second, first);
  EXPECT_EQ(app->activeBackgroundTaskNames(), (std::vector<std::string>{"first", "second"}));

  // Only first has a handler, so expiry calls it once and second stays active.
  app->expireBackgroundTasks();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(app->activeBackgroundTaskNames(), std::vector<std::string>{"second"});

  app->endBackgroundTask(second);
  // Ending the same task a second time and ending the invalid identifier leave nothing behind and
  // do not fail.
  app->endBackgroundTask(second);
  app->endBackgroundTask(kUIBackgroundTaskInvalid);
  EXPECT_TRUE(app->activeBackgroundTaskNames().empty());
}

}  // namespace
}  // namespace platform::uikit
