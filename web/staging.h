// The private folder where files picked in the browser land before the import copies them into
// the vault. Each upload gets its own batch folder (0700, random name) inside the staging root
// (0700); every file keeps its safe base name in a numbered sub-folder of its own, so two picked
// files of the same name both arrive. A batch is removed as soon as the import no longer needs it,
// when the upload is refused, and whatever an earlier run left behind is removed at start.
// Thread-safe: batches are made on the server's threads and removed on the main thread.
#ifndef WEB_STAGING_H_
#define WEB_STAGING_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace web {

class StagingArea {
 public:
  // Makes `root` (0700, tightened if it exists) and empties it. A root that is a link, or not a
  // folder of this user, is refused (emptying it would empty whatever it points to). The folder
  // stays open: entries are made and removed relative to it, never through a path that could
  // have been changed into a link meanwhile.
  static absl::StatusOr<std::shared_ptr<StagingArea>> open(std::filesystem::path root);
  ~StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // A new empty batch folder.
  absl::StatusOr<std::filesystem::path> newBatch() const;
  // Removes a batch folder and everything in it; only folders directly inside the root.
  void remove(const std::filesystem::path& batch) const;
  // Removes every batch.
  void clear() const;

 private:
  StagingArea(std::filesystem::path root, int fd) : root_(std::move(root)), fd_(fd) {}
  std::filesystem::path root_;
  int fd_ = -1;  // the root, opened without following links
};

// Receives the files of one multipart upload into a batch folder, counting bytes against a cap.
// Used by one request at a time (its connection's thread).
class UploadReceiver {
 public:
  enum class Error { kNone, kTooLarge, kWriteFailed };

  UploadReceiver(std::filesystem::path batch, uint64_t limit);
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // A piece of the file field whose part starts a new file when `offset` is 0. Returns false once
  // an error stopped the upload.
  bool write(std::string_view filename, uint64_t offset, std::string_view data);
  // Closes the last file.
  void finish();

  Error error() const { return error_; }
  uint64_t received() const { return received_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  bool open(std::string_view filename);
  void close();

  std::filesystem::path batch_;
  uint64_t limit_;
  uint64_t received_ = 0;
  int fd_ = -1;
  Error error_ = Error::kNone;
  std::vector<std::filesystem::path> files_;
};

}  // namespace web

#endif  // WEB_STAGING_H_
