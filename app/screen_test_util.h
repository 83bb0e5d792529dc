// Test support for the app's screens (tests only): a ui test over a fresh container, with the
// standard user defaults and the shared user settings made anew for each test, and a popup
// coordinator to install in the screens' environment. Analytics events are recorded, not sent.
#ifndef APP_SCREEN_TEST_UTIL_H_
#define APP_SCREEN_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "app/app_analytics.h"
#include "app/popup_coordinator.h"
#include "app/user_settings.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/ui_test_util.h"
#include "testing/temp_container.h"

class ScreenTest : public platform::ui::testing::UiTest {
 protected:
  ScreenTest() {
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    AppAnalytics::setSink(nullptr);
    AppAnalytics::setRecording(true);
    AppAnalytics::clearRecordedEvents();
  }
  ~ScreenTest() override {
    AppAnalytics::setRecording(false);
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }

  // Analytics events sent since the last call.
  std::vector<AppAnalytics::Event> takeEvents() {
    std::vector<AppAnalytics::Event> events = AppAnalytics::recordedEvents();
    AppAnalytics::clearRecordedEvents();
    return events;
  }
  void allowUsageData(bool allowed) { defaults()->setBool(allowed, "SEND_USAGE_DATA"); }

  const std::shared_ptr<platform::UserDefaults>& defaults() {
    return UserSettings::shared()->userDefaults();
  }
  // Console lines printed since the last call.
  std::vector<std::string> takeConsole() {
    std::vector<std::string> lines = app().consoleLines();
    app().clearConsole();
    return lines;
  }
  // URLs the app asked the system to open, as text.
  std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    for (const auto& opened : app().openedURLs()) urls.push_back(opened.url.string());
    return urls;
  }

  testing_support::TempContainer container_;
  std::shared_ptr<PopupCoordinator> coordinator = PopupCoordinator::make();
};

#endif  // APP_SCREEN_TEST_UTIL_H_
