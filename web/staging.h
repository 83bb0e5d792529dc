// The private folder where files picked in the browser land before the import copies them into
// the vault. Each upload gets its own batch folder (0700, random name) inside the staging root
// (0700); every file keeps its safe base name in a numbered sub-folder of its own, so two picked
// files of the same name both arrive. A batch is removed when the upload is refused, once the
// import it was handed to has ended, and whatever an earlier run left behind is removed at start.
// Thread-safe: batches are made on the server's threads and removed on the main thread.
#ifndef WEB_STAGING_H_
#define WEB_STAGING_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "web/multipart.h"

namespace web {

// The most parts naming a file one upload may bring (staged, or listed as skipped). What each file
// costs the server (its framing, a folder and a file in staging, a look at the vault on the main
// thread, its name kept) is bounded by the framing bound; the count is set where the framing a
// browser sends for any file it can name (a boundary of 70, a 255-byte name every byte of which
// is written as 3, a long type: under 1 KiB) still fits in that bound, with room for the rest. So a
// larger selection meets this clear refusal, never the framing's.
inline constexpr size_t kMaxFramingPerFile = 1024;
inline constexpr size_t kMaxUploadFiles = 16000;
static_assert(kMaxUploadFiles * kMaxFramingPerFile + 256 * 1024 <= kMaxFramingBytes);

// A batch folder made by StagingArea::newBatch: its path (what the picker is handed) and the folder
// itself, open, so that what goes into it is made relative to it and never through a path.
class BatchFolder {
 public:
  BatchFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  BatchFolder(BatchFolder&& other) noexcept;
  BatchFolder& operator=(BatchFolder&& other) noexcept;
  ~BatchFolder();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class StagingArea {
 public:
  // Makes `root` (0700, tightened if it exists) and empties it. The way to it is walked from
  // `base` (the data folder; empty: the root's parent) one folder at a time without following a
  // link: a link anywhere below `base`, or a folder not of this user, is refused (emptying the
  // root would empty whatever it points to) and nothing is done through it. The root stays open:
  // entries are made and removed relative to it, never through a path that could have been
  // changed into a link meanwhile.
  static absl::StatusOr<std::shared_ptr<StagingArea>> open(std::filesystem::path root,
                                                           std::filesystem::path base = {});
  ~StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // A new empty batch folder, made and opened relative to the root.
  absl::StatusOr<BatchFolder> newBatch() const;
  // The bytes this user may still write on the root's file system (what statvfs calls available).
  absl::StatusOr<uint64_t> freeBytes() const;
  // Removes a batch folder and everything in it; only folders directly inside the root.
  void remove(const std::filesystem::path& batch) const;
  // Removes every batch but those `keep` names (given the batch folder's path).
  void clear(const std::function<bool(const std::filesystem::path&)>& keep = {}) const;

 private:
  StagingArea(std::filesystem::path root, int fd) : root_(std::move(root)), fd_(fd) {}
  std::filesystem::path root_;
  int fd_ = -1;  // the root, opened without following links
};

// Receives the files of one multipart upload into a batch folder, counting their bytes against a
// cap: each part of the field "file" that names a file becomes one staged file of its own, however
// the body was cut into pieces on its way. Other fields are read and dropped; one that names a
// file is listed as skipped, with why. Each file's folder
// and the file are made relative to the open batch folder, without following a link. Used by one
// request at a time (its connection's thread).
class UploadReceiver : private MultipartReader::Sink {
 public:
  enum class Error { kNone, kTooLarge, kTooMany, kMalformed, kWriteFailed };

  // `limit`: the most bytes of content (every part's, a plain field's too) the body may hold; the
  // server sets none (the disk bounds what is staged).
  UploadReceiver(BatchFolder batch, uint64_t limit, std::string boundary,
                 size_t maxFiles = kMaxUploadFiles);
  ~UploadReceiver() override;
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // The next piece of the body, cut anywhere. Returns false once an error stopped the upload.
  bool write(std::string_view piece);
  // The body has ended: closes the last file; a body that stopped before its closing boundary is
  // kMalformed.
  void finish();

  Error error() const { return error_; }
  uint64_t received() const { return received_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Each staged file's name as it was sent (decoded), beside files(): a name the vault could not
  // hold as it is was staged under a safe one.
  const std::vector<std::string>& sentNames() const { return sentNames_; }
  // Parts that name a file and were not staged: the name as sent (decoded), and why.
  struct Skipped {
    std::string name;
    std::string reason;
  };
  const std::vector<Skipped>& skipped() const { return skipped_; }

 private:
  bool partBegin(const MultipartReader::Part& part) override;
  bool partData(std::string_view data) override;
  bool partEnd() override;
  bool open(std::string_view filename);
  bool roomForAnother();
  void close();

  BatchFolder batch_;
  uint64_t limit_;
  size_t maxFiles_;
  MultipartReader reader_;
  uint64_t received_ = 0;
  bool inFile_ = false;  // the current part is a staged file
  int fd_ = -1;
  Error error_ = Error::kNone;
  std::vector<std::filesystem::path> files_;
  std::vector<std::string> sentNames_;
  std::vector<Skipped> skipped_;
};

}  // namespace web

#endif  // WEB_STAGING_H_
