// A biometric reply that arrives on another thread reaches the lock screen's model only through the
// main queue, under the threaded runtime the app runs on.
#include <memory>

#include "app/lock_screen_view_model.h"
#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/user_defaults.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"

namespace {

using namespace std::chrono_literals;

// The model lives and polls on the main thread, while the scripted biometrics reply on their own.
// The test then shows the success still unlocks and only one check was asked for.
TEST(LockScreenThreadsTest, BiometricReplyFromAnotherThreadUnlocksOnTheMainQueue) {
  testing_support::TempContainer container;
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  platform::uikit::ScopedApplication application;
  // The lowest hash cost keeps setPassword quick. The end of the test restores the interactive
  // cost for the tests that follow.
  PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum());
  UserSettings::resetShared();
  platform::UserDefaults::resetStandardUserDefaults();
  ASSERT_TRUE(PasswordKeychain::shared()->setPassword("pw").ok());
  UserSettings::shared()->userDefaults()->setBool(true, "USE_FACE_ID");
  platform::auth::ScriptedBiometrics biometrics;
  biometrics.setBiometricsAvailable(true);
  biometrics.setAutomaticReply(platform::auth::ScriptedBiometrics::Outcome{.success = true});

  std::shared_ptr<LockScreenViewModel> model;
  bool unlocked = false;
  int polls = 0;
  // Checks every millisecond on the main queue and gives up after 5000 checks. In both cases it
  // stops the main loop, so runMainLoop below always returns.
  std::function<void()> poll = [&] {
    EXPECT_TRUE(platform::dispatch::isMainThread());
    if (!model->isLocked.get() || ++polls > 5000) {
      unlocked = !model->isLocked.get();
      runtime->stopMainLoop();
      return;
    }
    platform::dispatch::mainQueue()->asyncAfter(1ms, poll);
  };
  // The model is created and started inside the main queue, because the model is meant for the
  // main thread. Polling starts right after the biometric request.
  platform::dispatch::mainQueue()->async([&] {
    model = std::make_shared<LockScreenViewModel>();
    model->unlockWithBiometrics();
    poll();
  });
  runtime->runMainLoop();
  EXPECT_TRUE(unlocked);
  EXPECT_EQ(biometrics.requestCount(), 1u);

  model.reset();
  UserSettings::resetShared();
  platform::UserDefaults::resetStandardUserDefaults();
  PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
}

}  // namespace
