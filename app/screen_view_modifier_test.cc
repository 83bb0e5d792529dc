// The library's screen-view modifier on a vault screen, run headless: each time the screen appears
// it logs a screen view, which the library reports as "_vs" with the modifier's name and class.
#include <memory>
#include <string>
#include <vector>

#include "app/settings_view.h"
#include "app/user_settings.h"
#include "measurement/core/core_test_support.h"
#include "measurement/core/logged_analytics_modifier.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/driver.h"
#include "platform/ui/scene.h"
#include "platform/uikit/application.h"

namespace {

class ScreenViewModifierTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
  }
  void TearDown() override {
    runtime_->runUntilIdle();
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  platform::uikit::ScopedApplication application_;
};

TEST_F(ScreenViewModifierTest, TheSettingsScreenLogsItsScreenViewWhenItAppears) {
  configure();
  listen();
  auto root = platform::ui::AnyView(logScreenView(
      SettingsView(), "Settings", "SettingsView",
      {{"screen_name", APMValue("overridden")}, {"vault_section", APMValue("preferences")}}));
  auto driver = std::make_unique<platform::ui::Driver>(runtime_, platform::ui::Scene::make(root));
  driver->settle();
  runtime_->runUntilIdle();

  std::vector<std::shared_ptr<APMEvent>> views;
  for (const auto& e : events_) {
    // The hosting controller's own automatic screen view comes beside it.
    auto name = e->parameters().find("_sn");
    if (e->name() == "_vs" && name != e->parameters().end() && name->second.isString() &&
        *name->second.stringValue() == "Settings") {
      views.push_back(e);
    }
  }
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(*views[0]->parameters().at("_sn").stringValue(), "Settings");
  EXPECT_EQ(*views[0]->parameters().at("_sc").stringValue(), "SettingsView");
  EXPECT_EQ(*views[0]->parameters().at("vault_section").stringValue(), "preferences");
  std::optional<APMScreen> screen = APMScreenViewReporter::sharedInstance()->currentScreen();
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->name, "Settings");
}

}  // namespace
