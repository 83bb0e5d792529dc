/*
 * Tests path building, deletion, backup marking and preferences migration inside a temporary
 * container fixture, so the container's folders resolve under a scratch root. The path test checks
 * that names are kept as single file names and that unusable ones give empty paths. The migration
 * tests place files or folders at the old and new places, then check the result and what remains
 * at each place.
 */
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
  // "..", a nested path and an escaping path all give the empty path under Application Support, as
  // the empty name does.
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
  // The temporary ofstream is flushed and closed at the end of this statement, so the file exists
  // before the backup checks.
  std::ofstream(file) << "x";
  EXPECT_FALSE(APMIsFileExcludedFromBackup(file));
  EXPECT_TRUE(APMExcludeFileFromBackup(file, &error));
  EXPECT_TRUE(APMIsFileExcludedFromBackup(file));
  EXPECT_TRUE(APMDeleteFileAtPath(file, &error));
  EXPECT_FALSE(fs::exists(file));
  // Once the file is gone, deleting it again fails, and so does marking it, which must fill in an
  // error description.
  EXPECT_FALSE(APMDeleteFileAtPath(file, &error));
  EXPECT_FALSE(APMExcludeFileFromBackup(file, &error));
  EXPECT_FALSE(error.localizedDescription().empty());
}

TEST_F(FilePathsTest, MovesASuitesPreferencesFile) {
  // With no old file the call still succeeds.
  EXPECT_TRUE(APMMigratePreferencesPlist("suite"));  // nothing to move
  fs::path oldPath = APMPreferencesPlistPath("suite");
  fs::create_directories(oldPath.parent_path());
  std::ofstream(oldPath) << "old";
  EXPECT_TRUE(APMMigratePreferencesPlist("suite"));
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_TRUE(fs::exists(APMApplicationSupportPlistPath("suite")));

  // A stale old file is deleted when the new one exists, and the moved "old" contents stay.
  std::ofstream(oldPath) << "stale";
  EXPECT_TRUE(APMMigratePreferencesPlist("suite"));
  EXPECT_FALSE(fs::exists(oldPath));
  std::ifstream kept(APMApplicationSupportPlistPath("suite"));
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "old");

  // A folder at the old place makes the migration refuse.
  fs::create_directories(APMPreferencesPlistPath("folder"));
  EXPECT_FALSE(APMMigratePreferencesPlist("folder"));
}

// The decision table: what is at the old and the new place, and what is left afterwards.
TEST_F(FilePathsTest, MigrationDecisionTable) {
  enum Kind { kNone, kFile, kFolder };
  struct Row {
    const char* name;
    Kind old, now;
    bool result;
    bool oldLeft;         // something is still at the old place
    const char* newText;  // the file at the new place ("" when none or a folder)
  };
  // Each row uses its own name as the suite, so rows never share files. Either place being a
  // folder fails and leaves the old item, and "new-only" keeps the new file untouched.
  const Row rows[] = {
      {"neither", kNone, kNone, true, false, ""},
      {"old-only", kFile, kNone, true, false, "old"},
      {"both", kFile, kFile, true, false, "new"},
      {"old-folder", kFolder, kNone, false, true, ""},
      {"new-folder", kFile, kFolder, false, true, ""},
      {"new-only", kNone, kFile, true, false, "new"},
      {"ext.plist", kFile, kNone, true, false, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path oldPath = APMPreferencesPlistPath(row.name);
    const fs::path newPath = APMApplicationSupportPlistPath(row.name);
    // Both parent folders are made first, so a row can put a file or a folder at either place.
    fs::create_directories(oldPath.parent_path());
    fs::create_directories(newPath.parent_path());
    if (row.old == kFile) std::ofstream(oldPath) << "old";
    if (row.old == kFolder) fs::create_directories(oldPath);
    if (row.now == kFile) std::ofstream(newPath) << "new";
    if (row.now == kFolder) fs::create_directories(newPath);

    EXPECT_EQ(APMMigratePreferencesPlist(row.name), row.result);
    EXPECT_EQ(fs::exists(oldPath), row.oldLeft);
    std::string text;
    // Only a regular file is read, so a folder or an absent item leaves the text empty.
    if (fs::is_regular_file(newPath)) std::ifstream(newPath) >> text;
    EXPECT_EQ(text, row.newText);
  }
  // A name already ending in .plist gets no second extension.
  EXPECT_EQ(APMApplicationSupportPlistPath("ext.plist").filename(), "ext.plist");
  // An empty suite name gives empty paths, so migration returns false.
  EXPECT_FALSE(APMMigratePreferencesPlist(""));
}

}  // namespace
