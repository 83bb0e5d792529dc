#include "web/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "platform/foundation/container.h"
#include "platform/foundation/log.h"
#include "platform/security/secure_random.h"
#include "web/files.h"

namespace web {

namespace fs = std::filesystem;

absl::StatusOr<std::shared_ptr<StagingArea>> StagingArea::open(fs::path root) {
  if (absl::Status s = platform::createDirectories(root); !s.ok()) return s;
  if (::chmod(root.c_str(), 0700) != 0) {
    return absl::InternalError(absl::StrCat("cannot protect the upload folder: errno ", errno));
  }
  std::shared_ptr<StagingArea> area(new StagingArea(std::move(root)));
  area->clear();
  return area;
}

absl::StatusOr<fs::path> StagingArea::newBatch() const {
  absl::StatusOr<std::string> bytes = platform::security::secureRandomData(12);
  if (!bytes.ok()) return bytes.status();
  static const char kHex[] = "0123456789abcdef";
  std::string name = "batch-";
  for (unsigned char c : *bytes) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  fs::path batch = root_ / name;
  if (::mkdir(batch.c_str(), 0700) != 0) {
    return absl::InternalError(absl::StrCat("cannot make an upload folder: errno ", errno));
  }
  return batch;
}

void StagingArea::remove(const fs::path& batch) const {
  if (batch.parent_path() != root_ || batch.filename().string().rfind("batch-", 0) != 0) return;
  std::error_code ec;
  fs::remove_all(batch, ec);  // never follows links: they are removed as links
  if (ec) platform::log(platform::LogLevel::kWarning, "An upload folder could not be removed.");
}

void StagingArea::clear() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

UploadReceiver::UploadReceiver(fs::path batch, uint64_t limit)
    : batch_(std::move(batch)), limit_(limit) {}

UploadReceiver::~UploadReceiver() { close(); }

bool UploadReceiver::open(std::string_view filename) {
  close();
  fs::path folder = batch_ / absl::StrCat(files_.size());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    error_ = Error::kWriteFailed;
    return false;
  }
  fs::path path = folder / safeBaseName(filename);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = Error::kWriteFailed;
    return false;
  }
  files_.push_back(path);
  return true;
}

void UploadReceiver::close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && error_ == Error::kNone) error_ = Error::kWriteFailed;
    fd_ = -1;
  }
}

bool UploadReceiver::write(std::string_view filename, uint64_t offset, std::string_view data) {
  if (error_ != Error::kNone) return false;
  if ((offset == 0 || fd_ < 0) && !open(filename)) return false;
  if (data.size() > limit_ - std::min(limit_, received_)) {
    error_ = Error::kTooLarge;
    close();
    return false;
  }
  received_ += data.size();
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = Error::kWriteFailed;
      close();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void UploadReceiver::finish() { close(); }

}  // namespace web
