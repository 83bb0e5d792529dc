/*
 * Implements FileManager with POSIX calls and std::filesystem, turning errno values into
 * absl::Status codes whose messages name the paths. Listing gathers and byte-sorts each folder's
 * entries, then recurses entry by entry so a folder comes before its contents. copyTree does all
 * copying: it follows only the top-level source, recreates links as links, streams regular files
 * into exclusively created files and rebuilds folders, removing what it made on failure. moveItem
 * renames without replacing and, across file systems, falls back to copyTree and then removeItem.
 */
#include "platform/foundation/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "platform/foundation/container.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxNameBytes = 255;

// absl::ErrnoToStatus maps the errno to a code (ENOENT to NotFound, EEXIST to AlreadyExists,
// EACCES to PermissionDenied); the message reads like "cannot remove /vault/x".
absl::Status errnoError(int error, std::string_view what, const fs::path& path) {
  return absl::ErrnoToStatus(
      error, absl::StrCat(absl::string_view(what.data(), what.size()), " ", path.string()));
}

absl::Status errnoError(int error, std::string_view what, const fs::path& from,
                        const fs::path& to) {
  return absl::ErrnoToStatus(error, absl::StrCat(absl::string_view(what.data(), what.size()), " ",
                                                 from.string(), " to ", to.string()));
}

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  // A negative fd, as from a failed open, is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Seconds and nanoseconds are summed first; duration_cast truncates any part finer than WallTime's
// duration.
WallTime toWallTime(const statx_timestamp& t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymbolicLink;
  return FileType::kOther;
}

absl::Status listInto(const fs::path& folder, const ListOptions& options,
                      std::vector<fs::path>* out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return errnoError(ec.value(), "cannot list", folder);
  std::vector<fs::directory_entry> entries;
  // An increment error ends the loop and is reported before anything of this folder is appended.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Filtering before the recursion below means a hidden folder's contents are never listed
    // either.
    if (options.skip_hidden_files && !name.empty() && name[0] == '.') continue;
    entries.push_back(*it);
  }
  if (ec) return errnoError(ec.value(), "cannot list", folder);
  // Comparing native bytes makes "B.txt" sort before "a.txt", independent of locale and of the
  // order the directory returns.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().native() < b.path().filename().native();
            });
  // Appending each entry before walking into it gives the folder-before-contents order; a
  // sub-folder's failure stops the whole listing.
  for (const fs::directory_entry& entry : entries) {
    out->push_back(entry.path());
    if (!options.recursive) continue;
    // symlink_status: a link to a folder is listed but not entered.
    const fs::file_status status = entry.symlink_status(ec);
    // An entry whose status cannot be read is listed but not entered.
    if (!ec && fs::is_directory(status)) {
      if (absl::Status s = listInto(entry.path(), options, out); !s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

// Copies the bytes of the open file `in` into the new file `destination`, created exclusively.
absl::Status copyFileContents(int in, const struct stat& st, const fs::path& source,
                              const fs::path& destination) {
  // O_EXCL fails with EEXIST when anything, even a dangling link, is at destination, and
  // O_NOFOLLOW keeps the open off any link; the mode given is still reduced by the umask.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                st.st_mode & 07777));
  if (out.get() < 0) return errnoError(errno, "cannot copy", source, destination);
  // Each failure after creation unlinks the partial copy so nothing is left behind.
  auto fail = [&](int error) {
    ::unlink(destination.c_str());
    return errnoError(error, "cannot copy", source, destination);
  };
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so it loops until all n bytes are out.
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out.get(), buffer + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      written += w;
    }
  }
  // The source's times are set after the last write, which would otherwise change them.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno);
  // The source's mode, as far as the umask lets others have it (the open above applied it).
  struct stat made {};
  if (::fstat(out.get(), &made) != 0) return fail(errno);
  // Owner and special bits are copied outright; group and other bits keep only what both the
  // source and the umask allowed. Example: source 0640 under umask 077 opens as 0600, and 0600 |
  // (0600 & 0640 & 077) stays 0600; under umask 022 it is 0640.
  if (::fchmod(out.get(), (st.st_mode & 07700) | (made.st_mode & st.st_mode & 077)) != 0) {
    return fail(errno);
  }
  return absl::OkStatus();
}

// Copies `source` to the not yet existing `destination`. `follow` says whether `source` itself is
// followed when it is a link; entries inside a copied folder never are.
absl::Status copyTree(const fs::path& source, const fs::path& destination, bool follow) {
  // O_NONBLOCK keeps the open from waiting if a FIFO replaced the item after the stat, which the
  // fstat check then refuses; O_NOFOLLOW refuses a link put there when links are not followed.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  struct stat st;
  if ((follow ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st)) != 0) {
    return errnoError(errno, "cannot copy", source, destination);
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's st_size is its target length; readlink writes no NUL, so the spare byte is only
    // room and the string is cut to the n bytes returned.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
    if (n < 0) return errnoError(errno, "cannot read the link", source);
    target.resize(static_cast<size_t>(n));
    // EEXIST when destination exists: a link never replaces an item.
    if (::symlink(target.c_str(), destination.c_str()) != 0) {
      return errnoError(errno, "cannot copy", source, destination);
    }
    return absl::OkStatus();
  }
  if (S_ISREG(st.st_mode)) {
    Fd in(::open(source.c_str(), flags));
    if (in.get() < 0) return errnoError(errno, "cannot copy", source, destination);
    struct stat opened;
    // The item may have changed between the stat and the open.
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      return absl::FailedPreconditionError(
          absl::StrCat("cannot copy ", source.string(), ": it changed while being copied"));
    }
    return copyFileContents(in.get(), opened, source, destination);
  }
  if (!S_ISDIR(st.st_mode)) {
    return absl::FailedPreconditionError(
        absl::StrCat("cannot copy ", source.string(), ": not a file, folder or link"));
  }
  // Made owner-only so the entries can be written even when the source folder is read-only; the
  // real mode is set after the contents.
  if (::mkdir(destination.c_str(), S_IRWXU) != 0) {
    return errnoError(errno, "cannot copy", source, destination);
  }
  absl::Status status = [&]() -> absl::Status {
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      names.push_back(it->path().filename());
    }
    if (ec) return errnoError(ec.value(), "cannot list", source);
    for (const fs::path& name : names) {
      // follow=false recreates inner links as links, so nothing outside the folder is read through
      // them.
      if (absl::Status s = copyTree(source / name, destination / name, /*follow=*/false); !s.ok()) {
        return s;
      }
    }
    // Applied last because adding entries would change the folder's modification time, and a
    // read-only mode would block the writes.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0 ||
        ::chmod(destination.c_str(), st.st_mode & 07777) != 0) {
      return errnoError(errno, "cannot copy the attributes of", source);
    }
    return absl::OkStatus();
  }();
  // Removes whatever part of the tree was made, so a failure anywhere leaves no destination.
  if (!status.ok()) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  return status;
}

}  // namespace

absl::StatusOr<std::vector<fs::path>> FileManager::contentsOfDirectory(const fs::path& folder,
                                                                       const ListOptions& options) {
  std::vector<fs::path> out;
  if (absl::Status s = listInto(folder, options, &out); !s.ok()) return s;
  return out;
}

absl::StatusOr<FileAttributes> FileManager::attributesOfItem(const fs::path& path) {
  struct statx stx;
  // AT_SYMLINK_NOFOLLOW describes a link itself; STATX_BTIME is only requested, and stx_mask tells
  // whether it was supplied.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return errnoError(errno, "cannot read the attributes of", path);
  }
  FileAttributes attributes;
  attributes.type = typeOf(stx.stx_mode);
  attributes.size = stx.stx_size;
  attributes.modification_date = toWallTime(stx.stx_mtime);
  if (stx.stx_mask & STATX_BTIME) attributes.creation_date = toWallTime(stx.stx_btime);
  // 07777 keeps the setuid, setgid and sticky bits along with the permission bits.
  attributes.permissions = static_cast<fs::perms>(stx.stx_mode & 07777);
  return attributes;
}

bool FileManager::itemExists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool FileManager::isDirectory(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

absl::Status FileManager::createDirectory(const fs::path& folder, bool with_intermediates,
                                          fs::perms mode) {
  if (with_intermediates) return createDirectories(folder, mode);
  // mkdir fails with EEXIST for any existing item and ENOENT without the parent, which become
  // AlreadyExists and NotFound.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0) {
    return errnoError(errno, "cannot create the folder", folder);
  }
  // mkdir applies the umask; set exactly what was asked for.
  if (::chmod(folder.c_str(), static_cast<mode_t>(mode)) != 0) {
    return errnoError(errno, "cannot set the permissions of", folder);
  }
  return absl::OkStatus();
}

absl::Status FileManager::copyItem(const fs::path& source, const fs::path& destination) {
  return copyTree(source, destination, /*follow=*/true);
}

absl::Status FileManager::moveItem(const fs::path& source, const fs::path& destination) {
  // RENAME_NOREPLACE makes the kernel refuse an existing destination, with EEXIST.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return absl::OkStatus();
  }
  const int error = errno;
  // EINVAL or ENOSYS: the file system or kernel lacks the flag, so existence is checked before a
  // plain rename.
  if (error == EINVAL || error == ENOSYS) {
    // The file system cannot rename without replacing: check, then rename.
    if (itemExists(destination)) return errnoError(EEXIST, "cannot move", source, destination);
    if (::rename(source.c_str(), destination.c_str()) != 0) {
      return errnoError(errno, "cannot move", source, destination);
    }
    return absl::OkStatus();
  }
  // EXDEV means another file system; any other errno, such as ENOENT, is returned as it is.
  if (error != EXDEV) return errnoError(error, "cannot move", source, destination);
  // The source is removed only after the whole copy succeeded; follow=false moves a link as a
  // link, and a failed copy has already cleaned up and kept the source.
  if (absl::Status s = copyTree(source, destination, /*follow=*/false); !s.ok()) return s;
  return removeItem(source);
}

absl::Status FileManager::removeItem(const fs::path& path) {
  struct stat st;
  // fs::remove_all reports nothing for an absent path, so lstat supplies NotFound; remove_all
  // removes a link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return errnoError(errno, "cannot remove", path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return errnoError(ec.value(), "cannot remove", path);
  return absl::OkStatus();
}

absl::Status FileManager::setModificationDate(const fs::path& path, WallTime date) {
  // floor keeps tv_nsec within 0..999999999 before the epoch: -1.5 s becomes -2 s plus 500000000
  // ns.
  const auto since_epoch = date.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>(nanos.count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoError(errno, "cannot set the modification date of", path);
  }
  return absl::OkStatus();
}

namespace {
constexpr char kBackupAttribute[] = "user.xdg.robots.backup";
}  // namespace

absl::Status FileManager::setExcludedFromBackup(const fs::path& path, bool excluded) {
  if (!excluded) {
    // ENODATA means the attribute was absent, so including an already included item succeeds.
    if (::removexattr(path.c_str(), kBackupAttribute) != 0 && errno != ENODATA) {
      return errnoError(errno, "cannot include in backups", path);
    }
    return absl::OkStatus();
  }
  static constexpr char kFalse[] = "false";
  if (::setxattr(path.c_str(), kBackupAttribute, kFalse, sizeof(kFalse) - 1, 0) != 0) {
    return errnoError(errno, "cannot exclude from backups", path);
  }
  return absl::OkStatus();
}

bool FileManager::isExcludedFromBackup(const fs::path& path) {
  // A longer value makes getxattr fail with ERANGE and a missing one with ENODATA; both, and any
  // value other than exactly "false", read as not excluded.
  char value[8] = {};
  const ssize_t n = ::getxattr(path.c_str(), kBackupAttribute, value, sizeof(value));
  return n == 5 && std::string_view(value, 5) == "false";
}

absl::Status FileManager::validateFileName(std::string_view name) {
  const char* problem = nullptr;
  // The first failing check names the problem, so a 300-byte name holding '/' is reported for its
  // '/', not its length.
  if (name.empty()) {
    problem = "it is empty";
  } else if (name == "." || name == "..") {
    problem = "it names a folder, not a file in it";
  } else if (name.find('/') != std::string_view::npos) {
    problem = "it holds '/'";
  } else if (name.find('\0') != std::string_view::npos) {
    problem = "it holds a NUL byte";
  } else if (name.size() > kMaxNameBytes) {
    problem = "it is longer than 255 bytes";
  }
  if (problem == nullptr) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("not a valid file name: ", problem));
}

absl::StatusOr<fs::path> FileManager::childPath(const fs::path& folder, std::string_view name) {
  if (absl::Status s = validateFileName(name); !s.ok()) return s;
  // A validated name holds no '/', so it adds exactly one component to folder.
  return folder / fs::path(std::string(name));
}

}  // namespace platform
