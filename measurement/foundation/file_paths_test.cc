#include "measurement/foundation/file_paths.h"

#include <fstream>

#include "gtest/gtest.h"
#include "platform/foundation/container.h"
#include "testing/temp_container.h"

namespace {

namespace fs = std::filesystem;

class FilePathsTest : public testing_support::TempContainerTest {};

TEST_F(FilePathsTest, PathsStayInTheirFolders) {
  fs::path support = platform::Container::applicationSupport() / "Duruzi" / "Measurement";
  EXPECT_EQ(APMApplicationSupportDirectoryPath("duruzi-measurement.sql"),
            support / "duruzi-measurement.sql");
  EXPECT_EQ(APMApplicationSupportPlistPath("persisted"), support / "persisted.plist");
  EXPECT_EQ(APMApplicationSupportPlistPath("persisted.plist"), support / "persisted.plist");
  EXPECT_EQ(APMPreferencesPlistPath("APMAnalyticsSuiteName"),
            platform::Container::preferences() / "APMAnalyticsSuiteName.plist");
  for (std::string_view bad : {"", "..", "a/b", "../escape"}) {
    EXPECT_TRUE(APMApplicationSupportDirectoryPath(bad).empty()) << bad;
  }
  for (std::string_view bad : {"", "a/b", "../escape"}) {
    EXPECT_TRUE(APMPreferencesPlistPath(bad).empty()) << bad;
  }
}

TEST_F(FilePathsTest, DeleteAndExcludeFromBackup) {
  platform::Error error;
  EXPECT_FALSE(APMDeleteFileAtPath("", &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty path for deleting file");

  fs::path file = containerRoot() / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(APMIsFileExcludedFromBackup(file));
  EXPECT_TRUE(APMExcludeFileFromBackup(file, &error));
  EXPECT_TRUE(APMIsFileExcludedFromBackup(file));
  EXPECT_TRUE(APMDeleteFileAtPath(file, &error));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(APMDeleteFileAtPath(file, &error));
  EXPECT_FALSE(APMExcludeFileFromBackup(file, &error));
  EXPECT_FALSE(error.localizedDescription().empty());
}

TEST_F(FilePathsTest, MovesASuitesPreferencesFile) {
  EXPECT_TRUE(APMMovePreferencesPlistToApplicationSupport("suite"));  // nothing to move
  fs::path oldPath = APMPreferencesPlistPath("suite");
  fs::create_directories(oldPath.parent_path());
  std::ofstream(oldPath) << "old";
  EXPECT_TRUE(APMMovePreferencesPlistToApplicationSupport("suite"));
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_TRUE(fs::exists(APMApplicationSupportPlistPath("suite")));

  std::ofstream(oldPath) << "stale";
  EXPECT_TRUE(APMMovePreferencesPlistToApplicationSupport("suite"));
  EXPECT_FALSE(fs::exists(oldPath));
  std::ifstream kept(APMApplicationSupportPlistPath("suite"));
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "old");

  fs::create_directories(APMPreferencesPlistPath("folder"));
  EXPECT_FALSE(APMMovePreferencesPlistToApplicationSupport("folder"));
}

}  // namespace
