// The app's container: the one folder that holds all of the system's state, laid out like the
// sandbox the app was designed for.
//
// The root is $MARROW_VELLUM_HOME if set, else $XDG_DATA_HOME/marrow-vellum, else
// ~/.local/share/marrow-vellum, where ~ is $HOME or, without it, the user's home folder from the
// user database. Never a folder that other users share: with no home at all there is no root, and
// createFolders() refuses. Tests point it at a temp folder with setRoot() (see
// testing/temp_container.h). Folders are created 0700 on demand.
#ifndef PLATFORM_FOUNDATION_CONTAINER_H_
#define PLATFORM_FOUNDATION_CONTAINER_H_

#include <filesystem>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform {

class Container {
 public:
  // The container root (not necessarily existing yet); empty when there is no home to put it in.
  static std::filesystem::path root();
  // Overrides the root for this process; an empty path returns to the environment's rule.
  static void setRoot(const std::filesystem::path& root);

  static std::filesystem::path documents();           // Documents
  static std::filesystem::path applicationSupport();  // Library/Application Support
  static std::filesystem::path preferences();         // Library/Preferences
  static std::filesystem::path caches();              // Library/Caches
  static std::filesystem::path library();             // Library
  static std::filesystem::path tmp();                 // tmp

  // Creates the root and the folders above, 0700. FailedPrecondition when there is no root, or the
  // root is not private: it must be a folder of this user that no one else can write to. A root
  // that others may read or enter (0755, 0750) is made 0700. The folders inside are reached
  // without following links (see openPrivateFolder): a link among them is refused.
  static absl::Status createFolders();

  // Claims the container for this process until it ends: a lock on "<root>/.lock" that a second
  // process claiming the same container cannot take (FailedPrecondition), so two instances never
  // share one data folder. Claiming again in the same process is fine; claiming another root
  // gives up the first.
  static absl::Status claim();
};

// Creates `dir` and its missing parents with the given mode (existing folders are left as they
// are).
absl::Status createDirectories(const std::filesystem::path& dir,
                               std::filesystem::perms mode = std::filesystem::perms::owner_all);

// Opens the folder `inside` of `base` (a relative path of plain names), walking it one component
// at a time from `base` without following a link: a missing folder is made, every folder on the
// way must be this user's and is made 0700. A link, or anything but a folder, on the way is refused
// with FailedPrecondition and what it points to is left as it was. `base` itself is opened as it
// is (the data folder may be reached through a link of the user's own). The descriptor
// (O_DIRECTORY, close-on-exec) is the caller's to close.
absl::StatusOr<int> openPrivateFolder(const std::filesystem::path& base,
                                      const std::filesystem::path& inside);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_CONTAINER_H_
