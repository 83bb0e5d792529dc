// Test support for the vault's file screens (tests only: includes GoogleTest): a fresh container
// with the storage folder, fresh settings, a manual runtime, a shared application, and helpers to
// put files into the vault or next to it, and to start a "new process" over the same container.
#ifndef APP_VAULT_TEST_UTIL_H_
#define APP_VAULT_TEST_UTIL_H_

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_analytics.h"
#include "app/main_folder_view_model.h"
#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/user_defaults.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/ui/ui_test_util.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

class VaultTest : public platform::ui::testing::UiTest {
 protected:
  VaultTest() {
    AppAnalytics::setRecording(true);
    startProcess();
  }
  ~VaultTest() override {
    AppAnalytics::setRecording(false);
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    resetRatingPromptForNewProcess();
  }
  void SetUp() override {
    ASSERT_TRUE(platform::storage::FileSystem::shared()->createDirectoriesIfNeeded().ok());
  }

  // What a new process over the same container starts with: no settings object, defaults read
  // again from disk (registrations gone), the rating counter's process flags cleared.
  void startProcess() {
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    resetRatingPromptForNewProcess();
    AppAnalytics::clearRecordedEvents();
  }

  std::filesystem::path vault() const {
    return platform::storage::FileSystem::shared()->outputsPath();
  }
  // A file written straight into the vault, last modified `age` before the runtime clock's now.
  platform::URL put(const std::string& name, const std::string& content,
                    std::chrono::seconds age = std::chrono::seconds(0)) {
    platform::thumbnails::samples::writeFile(vault() / name, content);
    EXPECT_TRUE(
        platform::FileManager::setModificationDate(vault() / name, runtime()->clock()->now() - age)
            .ok());
    return *platform::URL::fileURL(vault() / name);
  }
  // A file outside the vault, as a picker would hand it over.
  platform::URL outside(const std::string& name, const std::string& content) {
    platform::thumbnails::samples::writeFile(picked_ / name, content);
    return *platform::URL::fileURL(picked_ / name);
  }
  std::vector<std::string> vaultNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(vault())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool flag(const std::string& key) {
    return UserSettings::shared()->userDefaults()->boolForKey(key);
  }
  static void setFlag(const std::string& key, bool value) {
    UserSettings::shared()->userDefaults()->setBool(value, key);
  }
  static int64_t ratingCounter() {
    return platform::UserDefaults::standardUserDefaults()->integerForKey(
        MainFolderViewModel::kRelevantActionCountKey);
  }
  static std::vector<std::string> names(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const File& f : files) out.push_back(f.url.lastPathComponent());
    return out;
  }

  testing_support::TempContainer container_;
  testing_support::TempDir picked_;
};

#endif  // APP_VAULT_TEST_UTIL_H_
