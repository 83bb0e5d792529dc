/*
 * Tests the shared settings object over a temporary container. Each test starts and ends with a
 * simulated restart that drops the shared settings and the standard defaults, so only what was
 * synchronized to disk carries over. The tests check what a fresh install reads from the
 * registered defaults, the stored key names, that shared() returns one object until it is reset,
 * and that a written value beats the registered default after a restart.
 */
#include "app/user_settings.h"

#include "gtest/gtest.h"
#include "platform/foundation/user_defaults.h"
#include "testing/temp_container.h"

namespace {

class UserSettingsTest : public testing_support::TempContainerTest {
 protected:
  // Restarting in both SetUp and TearDown keeps a shared object left by one test from reaching the
  // next.
  void SetUp() override { restart(); }
  void TearDown() override { restart(); }
  // What a new process sees: no shared objects, only what reached the disk.
  void restart() {
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
};

TEST_F(UserSettingsTest, FreshInstallReadsOnlyUsageDataAsTrue) {
  auto settings = UserSettings::shared();
  const auto& defaults = *settings->userDefaults();
  EXPECT_TRUE(defaults.boolForKey("SEND_USAGE_DATA"));
  for (const std::string& key :
       {settings->heicFormatEnabledKey(), settings->achievedSuccessKey(), settings->didRequestKey(),
        settings->didShowIntroKey(), settings->useFaceIDKey()}) {
    EXPECT_FALSE(defaults.boolForKey(key)) << key;
  }
  // This counter key reads 0 on a fresh install, like the flags that read false.
  EXPECT_EQ(defaults.integerForKey("RELEVANT_ACTION_COUNT_VAR3"), 0);
  // The registration answers reads but is never written.
  EXPECT_TRUE(defaults.storedKeys().empty());
}

TEST_F(UserSettingsTest, KeysAreTheStoredNames) {
  auto settings = UserSettings::shared();
  EXPECT_EQ(settings->sendUsageDataKey(), "SEND_USAGE_DATA");
  EXPECT_EQ(settings->heicFormatEnabledKey(), "USE_HEIC_FORMAT");
  EXPECT_EQ(settings->achievedSuccessKey(), "ACHIEVED_SUCCESS");
  EXPECT_EQ(settings->didRequestKey(), "DID_REQUEST");
  EXPECT_EQ(settings->didShowIntroKey(), "DID_SHOW_INTRO");
  EXPECT_EQ(settings->useFaceIDKey(), "USE_FACE_ID");
  // Before any reset, a second call returns the same pointer, not a new object.
  EXPECT_EQ(UserSettings::shared(), settings);
}

TEST_F(UserSettingsTest, SwitchedOffUsageDataWinsOverTheDefaultAfterRestart) {
  auto settings = UserSettings::shared();
  settings->userDefaults()->setBool(false, settings->sendUsageDataKey());
  settings->userDefaults()->setBool(true, settings->useFaceIDKey());
  // synchronize() puts both values on disk; without it, the restart would drop them along with the
  // in-memory defaults.
  ASSERT_TRUE(settings->userDefaults()->synchronize());
  restart();
  settings = UserSettings::shared();
  // This is read through a fresh shared object, so false here comes from the stored value and not
  // from the registered true.
  EXPECT_FALSE(settings->userDefaults()->boolForKey("SEND_USAGE_DATA"));
  EXPECT_TRUE(settings->userDefaults()->boolForKey("USE_FACE_ID"));
}

}  // namespace
