// Where the measurement library keeps its files, and the few file operations it needs: the
// library's folder "Duruzi/Measurement" under the container's Application Support folder, the
// preferences files of user-defaults suites, deleting a file, and excluding a file from backups.
//
// Names given here are single file names: a name that could leave its folder ("..", "a/b") gives
// the empty path.
#ifndef MEASUREMENT_FOUNDATION_FILE_PATHS_H_
#define MEASUREMENT_FOUNDATION_FILE_PATHS_H_

#include <filesystem>
#include <string_view>

#include "platform/foundation/error.h"

// The library's folder itself ("Duruzi/Measurement" under Application Support).
std::filesystem::path APMLibraryDirectoryPath();
// The path of `name` in the library's folder; "" for an empty or unusable name.
std::filesystem::path APMApplicationSupportDirectoryPath(std::string_view name);
// The same with the extension "plist" added when it is missing.
std::filesystem::path APMApplicationSupportPlistPath(std::string_view name);
// The property-list file of a user-defaults suite ("<suite>.plist" in Library/Preferences); "" for
// an empty or unusable suite name.
std::filesystem::path APMPreferencesPlistPath(std::string_view suiteName);

// Removes the item at `path`. An empty path fails with code 1 "Received empty path for deleting
// file"; a failed removal gives the file system's error.
bool APMDeleteFileAtPath(const std::filesystem::path& path, platform::Error* error);

// Marks the file as one that backups leave out (the extended attribute "user.xdg.robots.backup" =
// "false", the desktop convention for it). False with the file system's error when it cannot.
bool APMExcludeFileFromBackup(const std::filesystem::path& path, platform::Error* error);
// Whether the file carries that mark.
bool APMIsFileExcludedFromBackup(const std::filesystem::path& path);

// Moves a suite's property list from Library/Preferences to the library's folder, creating folders.
// True when there was nothing to move, when it moved, or when both existed (the old one is then
// deleted); the old suite's domain is then forgotten. False when either path is a folder or a file
// operation fails; the old file is then left in place.
bool APMMigratePreferencesPlist(std::string_view suiteName);

#endif  // MEASUREMENT_FOUNDATION_FILE_PATHS_H_
