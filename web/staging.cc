/*
 * Stages the files of a multipart upload on disk under a private root folder that stays open,
 * making, opening and removing everything relative to an open folder descriptor without following
 * links. StagingArea::open checks that the root lies under its base, opens it through
 * platform::openPrivateFolder and empties it. newBatch makes a randomly named "batch-" folder and
 * returns a BatchFolder that owns its descriptor. UploadReceiver feeds body pieces to a
 * MultipartReader, which calls back partBegin, partData and partEnd, and each file part gets its
 * own numbered sub-folder. The first error recorded sticks and makes later writes fail.
 */
#include "web/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/foundation/container.h"
#include "platform/foundation/log.h"
#include "platform/security/secure_random.h"
#include "web/files.h"

namespace web {

namespace fs = std::filesystem;

namespace {

// How deep a staged tree may go (a batch holds numbered folders of one file each); anything
// deeper is not ours and is left.
constexpr int kMaxRemoveDepth = 8;

// Removes the entry `name` of the open folder `dir` and, for a folder, everything in it, never
// following a link (a link is removed as a link).
bool removeAt(int dir, const char* name, int depth) {
  struct stat st {};
  // A missing entry counts as already removed.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
  // Depth 0 is the entry asked for, so a batch/number/file tree reaches only depth 2; a folder at
  // depth 8 is refused unopened.
  if (depth >= kMaxRemoveDepth) return false;
  const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  DIR* listing = ::fdopendir(sub);
  if (!listing) {
    ::close(sub);
    return false;
  }
  bool ok = true;
  // Names are gathered before anything is removed, so the listing is never read while its folder
  // changes.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // `&& ok` comes after the call so every entry is still tried after one fails.
  for (const std::string& n : names) ok = removeAt(::dirfd(listing), n.c_str(), depth + 1) && ok;
  ::closedir(listing);
  // Removing the folder fails if any entry inside remained, so the result reflects both.
  return (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

}  // namespace

absl::StatusOr<std::shared_ptr<StagingArea>> StagingArea::open(fs::path root, fs::path base) {
  if (base.empty()) base = root.parent_path();
  const fs::path inside = root.lexically_relative(base);
  // For example, root /data/staging with base /data gives "staging", while root /tmp/x gives
  // "../tmp/x" and is refused.
  if (inside.empty() || *inside.begin() == "..") {
    return absl::InvalidArgumentError(
        absl::StrCat("The upload folder ", root.string(), " is not inside ", base.string(), "."));
  }
  absl::StatusOr<int> fd = platform::openPrivateFolder(base, inside);
  if (!fd.ok()) {
    // Other errors pass through unchanged; a failed precondition is reworded to name the root.
    if (!absl::IsFailedPrecondition(fd.status())) return fd.status();
    return absl::FailedPreconditionError(absl::StrCat("The upload folder ", root.string(),
                                                      " cannot be used: ", fd.status().message()));
  }
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<StagingArea> area(new StagingArea(std::move(root), *fd));
  // With no `keep`, everything left from an earlier run is removed.
  area->clear();
  return area;
}

StagingArea::~StagingArea() {
  if (fd_ >= 0) ::close(fd_);
}

BatchFolder::BatchFolder(BatchFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

BatchFolder& BatchFolder::operator=(BatchFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    // The source is left at -1 so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BatchFolder::~BatchFolder() {
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<uint64_t> StagingArea::freeBytes() const {
  struct statvfs st {};
  if (::fstatvfs(fd_, &st) != 0) {
    return absl::ErrnoToStatus(errno, "the free space of the staging folder is unknown");
  }
  // The block count is widened before multiplying so a large disk does not overflow.
  return uint64_t{st.f_bavail} * st.f_frsize;
}

absl::StatusOr<BatchFolder> StagingArea::newBatch() const {
  // 12 bytes become 24 hex digits, for example 0xa7 becomes "a7", so names look like "batch-" plus
  // 24 characters.
  absl::StatusOr<std::string> bytes = platform::security::secureRandomData(12);
  if (!bytes.ok()) return bytes.status();
  static const char kHex[] = "0123456789abcdef";
  std::string name = "batch-";
  for (unsigned char c : *bytes) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  // A name that already exists makes mkdirat fail, and the call is not retried.
  if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
    return absl::InternalError(absl::StrCat("cannot make an upload folder: errno ", errno));
  }
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // The folder just made is removed so no unusable batch is left behind.
    removeAt(fd_, name.c_str(), 0);
    return absl::InternalError(absl::StrCat("cannot open an upload folder: errno ", error));
  }
  return BatchFolder(root_ / name, fd);
}

void StagingArea::remove(const fs::path& batch) const {
  // Anything not directly inside the root, or not named "batch-…", is silently ignored.
  if (batch.parent_path() != root_ || batch.filename().string().rfind("batch-", 0) != 0) return;
  if (!removeAt(fd_, batch.filename().c_str(), 0)) {
    platform::log(platform::LogLevel::kWarning, "An upload folder could not be removed.");
  }
}

void StagingArea::clear(const std::function<bool(const fs::path&)>& keep) const {
  // "." is reopened so closedir closes this copy and fd_ stays open.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);
  for (const std::string& n : names) {
    if (keep && keep(root_ / n)) continue;
    removeAt(fd_, n.c_str(), 0);
  }
}

UploadReceiver::UploadReceiver(BatchFolder batch, uint64_t limit, std::string boundary,
                               size_t maxFiles)
    : batch_(std::move(batch)),
      limit_(limit),
      maxFiles_(maxFiles),
      reader_(std::move(boundary), this) {}

UploadReceiver::~UploadReceiver() { close(); }

bool UploadReceiver::open(std::string_view filename) {
  if (!roomForAnother()) return false;
  // Numbers follow the staged count, so files are 0, 1, 2…; skipped parts take no number.
  const std::string number = absl::StrCat(files_.size());
  if (::mkdirat(batch_.fd(), number.c_str(), 0700) != 0) {
    error_ = Error::kWriteFailed;
    return false;
  }
  const int folder =
      ::openat(batch_.fd(), number.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    error_ = Error::kWriteFailed;
    return false;
  }
  const std::string name = safeBaseName(filename);
  fd_ = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(folder);
  if (fd_ < 0) {
    error_ = Error::kWriteFailed;
    return false;
  }
  files_.push_back(batch_.path() / number / name);
  sentNames_.emplace_back(filename);
  return true;
}

// A named part, staged or listed as skipped, counts against the most files one upload may bring.
bool UploadReceiver::roomForAnother() {
  // With maxFiles 16000, a part is refused once staged plus skipped reaches 16000.
  if (files_.size() + skipped_.size() < maxFiles_) return true;
  error_ = Error::kTooMany;
  return false;
}

void UploadReceiver::close() {
  if (fd_ >= 0) {
    // A failed close is recorded only when no earlier error is set, so the first cause is kept.
    if (::close(fd_) != 0 && error_ == Error::kNone) error_ = Error::kWriteFailed;
    fd_ = -1;
  }
}

bool UploadReceiver::write(std::string_view piece) {
  if (error_ != Error::kNone) return false;
  if (reader_.feed(piece)) return true;
  // A callback may already have set a more precise error before the reader failed.
  if (error_ == Error::kNone) error_ = Error::kMalformed;
  close();
  return false;
}

void UploadReceiver::finish() {
  if (error_ == Error::kNone && !reader_.complete()) error_ = Error::kMalformed;
  close();
}

bool UploadReceiver::partBegin(const MultipartReader::Part& part) {
  // Only a part named "file" that carries a filename is staged.
  inFile_ = part.name == "file" && part.filename.has_value();
  if (!inFile_ && part.filename) {
    if (!roomForAnother()) return false;
    skipped_.push_back({*part.filename, "it was not sent as one of the files to import"});
  }
  return !inFile_ || open(*part.filename);
}

bool UploadReceiver::partData(std::string_view data) {
  // Every part's content counts, a field's as much as a file's.
  if (data.size() > limit_ - std::min(limit_, received_)) {
    error_ = Error::kTooLarge;
    return false;
  }
  received_ += data.size();
  if (!inFile_) return true;  // another field: read and dropped
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    // The write is retried after an interruption, and the loop also finishes short writes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = Error::kWriteFailed;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool UploadReceiver::partEnd() {
  if (inFile_) close();
  inFile_ = false;
  return error_ == Error::kNone;
}

}  // namespace web
