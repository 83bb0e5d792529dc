/*
 * Replaces a file by writing a new sibling temp file created with O_EXCL, fixing its mode, writing
 * every byte, then syncing and closing it. The temp file is then renamed over the target and the
 * folder is synced; a failure before the rename removes the temp file. Reads refuse anything but a
 * regular file and enforce the size cap both from fstat and while reading. Failed system calls
 * become Status values by errno through one helper.
 */
#include "platform/foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "absl/strings/str_cat.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

absl::Status errnoStatus(std::string_view what, const fs::path& path, int err) {
  std::string message =
      absl::StrCat(std::string(what), " ", path.string(), ": ", std::strerror(err));
  // ENOENT becomes NotFound, as readFile promises for a missing file; permission errors become
  // PermissionDenied and all others Internal.
  if (err == ENOENT) return absl::NotFoundError(message);
  if (err == EACCES || err == EPERM) return absl::PermissionDeniedError(message);
  return absl::InternalError(message);
}

std::string tempSuffix() {
  // Seeded once per thread from the system's random device.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Linux pids stay below 2^22 (7 digits); the number has at most 9.
  static_assert(sizeof(".tmp-") - 1 + 7 + 1 + 9 == kAtomicTempSuffixMaxBytes);
  return absl::StrCat(".tmp-", getpid(), "-", rng() % 1000000000);
}

}  // namespace

absl::Status writeFileAtomically(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const fs::path temp = path.string() + tempSuffix();
  // O_EXCL fails on an existing name instead of reusing it, and O_NOFOLLOW refuses a symlink
  // placed at the temp path.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return errnoStatus("cannot create", temp, errno);
  // The umask may have narrowed the owner's bits; secrets rely on those being exact. What it took
  // from group and others stays taken (a private program's files stay private).
  struct stat made {};
  const mode_t wanted = static_cast<mode_t>(mode);
  // Example: with umask 077 and 0644 asked, the file is created 0600, others is 0600 & 0644 & 077
  // = 0, and the final mode is 0600. With umask 0277 and 0600 asked, creation gives 0400 and
  // fchmod restores 0600.
  const mode_t others = ::fstat(fd, &made) == 0 ? (made.st_mode & wanted & 077) : 0;
  ::fchmod(fd, (wanted & 07700) | others);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return errnoStatus("cannot write", temp, err);
    }
    // A write may be short; advance past what was written and retry the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errnoStatus("cannot flush", temp, err);
  }
  // The temp file is in the same folder, so the rename stays on one filesystem and replaces the
  // target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errnoStatus("cannot replace", path, err);
  }
  // Make the rename itself durable.
  int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".",
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place if the folder cannot be opened or synced.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> readFile(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errnoStatus("cannot stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return absl::FailedPreconditionError(absl::StrCat("not a regular file: ", path.string()));
  }
  if (static_cast<size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return absl::ResourceExhaustedError(absl::StrCat("file too large: ", path.string()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoStatus("cannot read", path, err);
    }
    if (n == 0) break;
    // Checked again while reading, since the file may have grown after fstat.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return absl::ResourceExhaustedError(absl::StrCat("file too large: ", path.string()));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace platform
