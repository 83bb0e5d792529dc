// The storage framework: owns the vault's storage folder, the one folder whose entries are the
// user's files. The app lists it, imports into it and deletes from it; where it lies is this
// framework's business.
//
// Real implementation. The folder is Library/Storage/Outputs in the app's container, 0700 (with its
// parent), outside Documents so nothing else in the container shows it. Main thread for changes;
// outputsURL() may be read from any thread.
#ifndef PLATFORM_STORAGE_FILE_SYSTEM_H_
#define PLATFORM_STORAGE_FILE_SYSTEM_H_

#include <filesystem>
#include <memory>

#include "absl/status/status.h"
#include "platform/foundation/url.h"

namespace platform::storage {

class FileSystem {
 public:
  // The process-wide instance, over the current container (looked up at each call).
  static std::shared_ptr<FileSystem> shared();

  // Over the container's storage folder.
  FileSystem() = default;
  // Over `outputs` instead.
  explicit FileSystem(std::filesystem::path outputs);

  // Creates the storage folder (and its parent) when missing, 0700; an existing folder is made
  // private again. The callers at launch go on whatever happens; the status says what did.
  absl::Status createDirectoriesIfNeeded();

  // The storage folder as a file URL (with a trailing '/').
  URL outputsURL() const;
  std::filesystem::path outputsPath() const;

  // Removes one entry of the storage folder (a file, a link or a folder with its content). The URL
  // must be a file URL naming a direct entry of the folder: anything else (the folder itself, a
  // path outside it, "..") is refused with InvalidArgument and nothing is touched. NotFound when
  // the entry is already gone.
  absl::Status deleteFile(const URL& at);

 private:
  std::filesystem::path outputs_;  // empty: the container's
};

}  // namespace platform::storage

#endif  // PLATFORM_STORAGE_FILE_SYSTEM_H_
