/*
 * Builds paths under the library's folder in Application Support and under the preferences folder,
 * and wraps a few file operations that report failures through platform::Error. Names go through
 * FileManager::childPath, and an empty or rejected name yields an empty path, which callers treat
 * as unusable. The migration function uses these builders to move a suite's plist from the
 * preferences folder into the library's folder. It then drops the suite's old defaults domain.
 */
#include "measurement/foundation/file_paths.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "measurement/foundation/error_helpers.h"
#include "platform/foundation/container.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/user_defaults.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBackupAttribute[] = "user.xdg.robots.backup";

fs::path libraryFolder() {
  return platform::Container::applicationSupport() / "Duruzi" / "Measurement";
}

// A name childPath refuses (such as "a/b") gives the empty path, not an error.
fs::path childOrEmpty(const fs::path& folder, std::string_view name) {
  if (name.empty()) return {};
  absl::StatusOr<fs::path> path = platform::FileManager::childPath(folder, name);
  return path.ok() ? *path : fs::path();
}

void setFileSystemError(platform::Error* error, const absl::Status& status) {
  // The status code's number becomes the error code, and its message becomes the description.
  APMSetError(error, static_cast<int64_t>(status.code()), std::string(status.message()));
}

}  // namespace

fs::path APMLibraryDirectoryPath() { return libraryFolder(); }

fs::path APMApplicationSupportDirectoryPath(std::string_view name) {
  return childOrEmpty(libraryFolder(), name);
}

fs::path APMApplicationSupportPlistPath(std::string_view name) {
  if (name.empty()) return {};
  std::string file(name);
  // The extension is added only when missing, so "persisted" and "persisted.plist" both give
  // "persisted.plist".
  if (fs::path(file).extension() != ".plist") file += ".plist";
  return APMApplicationSupportDirectoryPath(file);
}

fs::path APMPreferencesPlistPath(std::string_view suiteName) {
  if (suiteName.empty()) return {};
  return childOrEmpty(platform::Container::preferences(), std::string(suiteName) + ".plist");
}

bool APMDeleteFileAtPath(const fs::path& path, platform::Error* error) {
  if (path.empty()) {
    APMSetError(error, 1, "Received empty path for deleting file");
    return false;
  }
  absl::Status status = platform::FileManager::removeItem(path);
  if (!status.ok()) {
    setFileSystemError(error, status);
    return false;
  }
  return true;
}

bool APMExcludeFileFromBackup(const fs::path& path, platform::Error* error) {
  static constexpr char kFalse[] = "false";
  // The value is written without its trailing NUL, five bytes, and flags 0 create or replace the
  // attribute.
  if (::setxattr(path.c_str(), kBackupAttribute, kFalse, sizeof kFalse - 1, 0) != 0) {
    // errno is saved at once, because building the message could change it.
    int saved = errno;
    APMSetError(error, saved,
                std::string("Cannot exclude file from backup: ") + std::strerror(saved));
    return false;
  }
  return true;
}

bool APMIsFileExcludedFromBackup(const fs::path& path) {
  char value[16] = {0};
  // Reads at most 15 bytes. Only a value of exactly the five bytes "false" counts, so a missing
  // attribute (n = -1) or a longer value gives false.
  ssize_t n = ::getxattr(path.c_str(), kBackupAttribute, value, sizeof value - 1);
  return n == 5 && std::string_view(value, 5) == "false";
}

bool APMMigratePreferencesPlist(std::string_view suiteName) {
  fs::path oldPath = APMPreferencesPlistPath(suiteName);
  fs::path newPath = APMApplicationSupportPlistPath(suiteName);
  if (oldPath.empty() || newPath.empty()) return false;
  // Once the file has left Library/Preferences, the suite's old domain must not write it back.
  auto forgetOldSuite = [suiteName] {
    platform::UserDefaults::standardUserDefaults()->removePersistentDomainForName(suiteName);
    return true;
  };
  // With no old file there is nothing to move, but the old domain is still forgotten.
  if (!platform::FileManager::itemExists(oldPath)) return forgetOldSuite();
  if (platform::FileManager::isDirectory(oldPath)) return false;
  if (!platform::FileManager::itemExists(newPath)) {
    if (!platform::FileManager::createDirectory(newPath.parent_path(), true).ok()) return false;
    if (!platform::FileManager::moveItem(oldPath, newPath).ok()) return false;
    return forgetOldSuite();
  }
  // A folder where the file should be: keep the old file rather than lose it.
  if (platform::FileManager::isDirectory(newPath)) return false;
  // When both files exist, the new one is kept and the old one is deleted.
  if (!platform::FileManager::removeItem(oldPath).ok()) return false;
  return forgetOldSuite();
}
