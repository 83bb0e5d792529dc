// File-system operations the system needs beyond reading and atomically replacing a file
// (atomic_file.h): listing folders, reading attributes, creating folders, copying, moving and
// removing items, and stamping modification dates. The vault's import copies picked files into its
// storage folder with these, and its file list reads sizes and dates through them.
//
// Rules that hold for every operation:
// - Symbolic links inside a folder are never followed: a listing shows a link as a link (its own
//   path and attributes, not its target's), recursive listing, copying and removal never descend
//   through one, and attributes describe the link itself. Only a path handed in by the caller is
//   taken as it is (a folder given as a link to a folder is listed).
// - Nothing is overwritten: copy and move fail with AlreadyExists when the destination exists
//   (also when it is a dangling link), and never touch it.
// - Names from outside (a picked file's name) become paths only through childPath(), which refuses
//   anything that could leave the folder.
// Errors carry the errno-derived code (NotFound, PermissionDenied, AlreadyExists, ...) and name the
// path.
//
// Real implementation (POSIX).
#ifndef PLATFORM_FOUNDATION_FILE_MANAGER_H_
#define PLATFORM_FOUNDATION_FILE_MANAGER_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/dispatch/clock.h"

namespace platform {

enum class FileType { kRegular, kDirectory, kSymbolicLink, kOther };

struct FileAttributes {
  FileType type = FileType::kOther;
  // Bytes of a regular file; for a link, the length of its target text.
  uint64_t size = 0;
  WallTime modification_date;
  // Present where the file system records a birth time.
  std::optional<WallTime> creation_date;
  std::filesystem::perms permissions = std::filesystem::perms::none;

  bool isDirectory() const { return type == FileType::kDirectory; }
};

struct ListOptions {
  // Leave out entries whose name starts with '.' (and, when recursive, what is inside them).
  bool skip_hidden_files = false;
  // Also list what sub-folders hold, each folder before its contents. Links are listed, not
  // entered.
  bool recursive = false;
};

class FileManager {
 public:
  // The entries of `folder` as full paths, sorted by name (byte order) within each folder.
  static absl::StatusOr<std::vector<std::filesystem::path>> contentsOfDirectory(
      const std::filesystem::path& folder, const ListOptions& options = {});

  // The attributes of the item itself (a link is not followed).
  static absl::StatusOr<FileAttributes> attributesOfItem(const std::filesystem::path& path);

  // Whether something (including a dangling link) is at `path`.
  static bool itemExists(const std::filesystem::path& path);
  // Whether `path` is a folder (a link to a folder is not).
  static bool isDirectory(const std::filesystem::path& path);

  // Creates `folder`, with `mode`. Without intermediates the parent must exist and an existing item
  // gives AlreadyExists; with intermediates missing parents are made and an existing folder is
  // fine.
  static absl::Status createDirectory(
      const std::filesystem::path& folder, bool with_intermediates,
      std::filesystem::perms mode = std::filesystem::perms::owner_all);

  // Copies a file or a whole folder to `destination`, which must not exist; the source stays.
  // A source given as a link is followed (what it names is copied); links inside a copied folder
  // are recreated as links, never followed. Permissions and modification dates are kept. When the
  // copy fails midway, what was created is removed again.
  static absl::Status copyItem(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

  // Renames `source` to `destination` (which must not exist); across file systems it copies and
  // then removes the source. A link is moved as a link.
  static absl::Status moveItem(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

  // Removes a file, a link (not its target) or a folder with everything in it. NotFound when there
  // is nothing at `path`.
  static absl::Status removeItem(const std::filesystem::path& path);

  // Sets the modification date of the item itself (a link's own date, not its target's).
  static absl::Status setModificationDate(const std::filesystem::path& path, WallTime date);

  // The item's excluded-from-backup resource value, kept as the freedesktop extended attribute
  // "user.xdg.robots.backup" ("false" excludes the item). Fails where the file system keeps no user
  // attributes.
  static absl::Status setExcludedFromBackup(const std::filesystem::path& path, bool excluded);
  static bool isExcludedFromBackup(const std::filesystem::path& path);

  // `folder` / `name` for a single file name given from outside. InvalidArgument for an empty name,
  // ".", "..", a name holding '/' or NUL, or one longer than 255 bytes.
  static absl::StatusOr<std::filesystem::path> childPath(const std::filesystem::path& folder,
                                                         std::string_view name);
  static absl::Status validateFileName(std::string_view name);
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_FILE_MANAGER_H_
