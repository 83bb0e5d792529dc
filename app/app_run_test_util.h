// Test support for runs of the whole app (tests only: includes GoogleTest): the app launched over
// a temp container on the manual runtime, quit, and launched again as a new process would be
// (settings, user defaults and the rating counter's process flags start afresh; only the files
// stay). Password hashing runs at its cheapest.
#ifndef APP_APP_RUN_TEST_UTIL_H_
#define APP_APP_RUN_TEST_UTIL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/app_analytics.h"
#include "app/main_folder_view_model.h"
#include "app/marrowvellum_app.h"
#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/driver.h"
#include "platform/ui/ui_test_util.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"

class AppRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum());
    AppAnalytics::setSink(nullptr);
    AppAnalytics::setRecording(true);
    AppAnalytics::clearRecordedEvents();
    launch();
  }
  void TearDown() override {
    quit();
    AppAnalytics::setRecording(false);
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
  }

  // Runs in each launch once the settings are fresh, before the app is made (to store what the
  // "previous process" left).
  virtual void beforeLaunch() {}

  void launch() {
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    resetRatingPromptForNewProcess();
    beforeLaunch();
    application_.emplace();
    app_ = MarrowvellumApp::make();
    driver_ = std::make_unique<platform::ui::Driver>(runtime_, app_->launch());
    driver_->settle();
  }
  void quit() {
    driver_.reset();
    app_.reset();
    runtime_->runUntilIdle();
    application_.reset();
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  void relaunch() {
    quit();
    launch();
  }

  platform::ui::Driver& driver() { return *driver_; }
  platform::uikit::UIApplication& application() { return *application_->app(); }
  // Lets presentations finish, and those asked for after them.
  void wait() {
    driver().advance(std::chrono::milliseconds(500));
    driver().settle();
  }
  void enter(const std::string& text) {
    ASSERT_OK(driver().clear("Password"));
    ASSERT_OK(driver().type("Password", text));
    ASSERT_OK(driver().submit("Password"));
  }

  testing_support::TempContainer container_;
  std::shared_ptr<platform::dispatch::ManualRuntime> runtime_ =
      std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime scopedRuntime_{runtime_};
  std::optional<platform::uikit::ScopedApplication> application_;
  std::shared_ptr<MarrowvellumApp> app_;
  std::unique_ptr<platform::ui::Driver> driver_;
};

#endif  // APP_APP_RUN_TEST_UTIL_H_
