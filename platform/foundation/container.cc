/*
 * Decides where the app's data folder lives and makes it private. A root set with setRoot() wins;
 * otherwise the root is derived from environment variables and the user's home. createFolders()
 * checks the owner and mode of the root, then reaches each subfolder through openPrivateFolder(),
 * which walks from one open descriptor to the next so that no symlink is followed. claim() takes
 * an exclusive flock on a lock file in the root and keeps the descriptor open for the life of the
 * process. The override and the claim are process-wide and guarded by g_root_mu.
 */
#include "platform/foundation/container.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_root_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_root_mu = g_root_mu_holder.get();
// Heap-allocated and never deleted, so the path is never destroyed at exit and stays usable
// however late it is called.
fs::path& overrideRoot() {
  static fs::path* root = new fs::path();
  return *root;
}

// $HOME, else the user database's home folder; empty when neither names one.
fs::path userHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // getpwuid_r writes the entry's strings into this caller-supplied buffer; 16 KiB is the room it
  // is given.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // Only an absolute home path is accepted; a relative one falls through to the empty result.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

// The claim: the lock file's descriptor, held open for the life of the process.
struct Claim {
  fs::path root;
  int fd = -1;
};
// Never deleted, like overrideRoot(), so the lock descriptor stays open until the process ends.
Claim& claimed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_root_mu) {
  static Claim* claim = new Claim;
  return *claim;
}

// The first variable that is set and non-empty wins: MARROW_VELLUM_HOME as given, then
// XDG_DATA_HOME/marrow-vellum, then home/.local/share/marrow-vellum. With no home at all the
// result is empty.
fs::path environmentRoot() {
  if (const char* home = std::getenv("MARROW_VELLUM_HOME"); home && *home) return fs::path(home);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return fs::path(xdg) / "marrow-vellum";
  }
  fs::path home = userHome();
  if (home.empty()) return {};
  return home / ".local" / "share" / "marrow-vellum";
}

}  // namespace

fs::path Container::root() {
  {
    // The lock covers only the read of the override; the environment is read outside it.
    absl::MutexLock lock(&g_root_mu);
    if (!overrideRoot().empty()) return overrideRoot();
  }
  return environmentRoot();
}

void Container::setRoot(const fs::path& root) {
  absl::MutexLock lock(&g_root_mu);
  overrideRoot() = root;
}

fs::path Container::documents() { return root() / "Documents"; }
fs::path Container::library() { return root() / "Library"; }
fs::path Container::applicationSupport() { return library() / "Application Support"; }
fs::path Container::preferences() { return library() / "Preferences"; }
fs::path Container::caches() { return library() / "Caches"; }
fs::path Container::tmp() { return root() / "tmp"; }

absl::Status Container::createFolders() {
  const fs::path top = root();
  if (top.empty()) {
    return absl::FailedPreconditionError(
        "There is no private folder for the app's data: set MARROW_VELLUM_HOME or HOME.");
  }
  // Creates any missing parents with owner_all (0700). Folders that already exist keep their mode,
  // so the checks below still apply to them.
  if (absl::Status s = createDirectories(top); !s.ok()) return s;
  struct stat st {};
  // stat() follows a link at the root itself, so a root that is a link to the user's own folder is
  // checked as that folder.
  if (::stat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return absl::FailedPreconditionError(absl::StrCat(
        "The data folder ", top.string(),
        " is not private: it must be a folder of this user that no one else can write to."));
  }
  // A folder others may only read or enter is ours to close: nothing in it can be reached by
  // anyone else from now on, whatever the modes of what it holds.
  if ((st.st_mode & 07777) != 0700 && ::chmod(top.c_str(), 0700) != 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("The data folder ", top.string(),
                     " could not be made private (0700): ", std::strerror(errno)));
  }
  // Walked without following links: a link inside the data folder is refused, never written
  // through.
  for (const fs::path& dir : {documents(), applicationSupport(), preferences(), caches(), tmp()}) {
    // For example, applicationSupport() becomes "Library/Application Support", which is walked as
    // Library and then Application Support.
    absl::StatusOr<int> fd = openPrivateFolder(top, dir.lexically_relative(top));
    if (!fd.ok()) return fd.status();
    ::close(*fd);
  }
  return absl::OkStatus();
}

absl::Status Container::claim() {
  const fs::path top = root();
  // With no root, createFolders() returns its FailedPrecondition explaining why.
  if (top.empty()) return createFolders();
  // Held for the whole claim, so two threads cannot each open and lock a lock file.
  absl::MutexLock lock(&g_root_mu);
  Claim& claim = claimed();
  if (claim.fd >= 0 && claim.root == top) return absl::OkStatus();
  const fs::path file = top / ".lock";
  // O_NOFOLLOW refuses a .lock that is a symlink, so the lock file cannot be redirected elsewhere.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("cannot open ", file.string(), ": ", std::strerror(errno)));
  }
  // LOCK_NB makes a lock held through another open file description fail at once with EWOULDBLOCK
  // instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return absl::FailedPreconditionError(absl::StrCat(
          "Another Marrow Vellum is already running over the data folder ", top.string(), "."));
    }
    return absl::InternalError(
        absl::StrCat("cannot lock ", file.string(), ": ", std::strerror(error)));
  }
  // The old descriptor is closed only after the new lock succeeds, so a failed claim keeps the
  // earlier one. Closing it releases that root's lock.
  if (claim.fd >= 0) ::close(claim.fd);
  claim = Claim{top, fd};
  return absl::OkStatus();
}

absl::StatusOr<int> openPrivateFolder(const fs::path& base, const fs::path& inside) {
  // `base` is opened normally, following links; only the components of `inside` are opened with
  // O_NOFOLLOW.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("cannot open ", base.string(), ": ", std::strerror(errno)));
  }
  fs::path walked = base;
  for (const fs::path& part : inside) {
    const std::string name = part.string();
    walked /= part;
    // "/" is the root of an absolute `inside`, so an absolute path is refused along with "." and
    // "..". An empty `inside` runs no iterations and returns base's own descriptor.
    if (name.empty() || name == "." || name == ".." || name == "/") {
      ::close(fd);
      return absl::InvalidArgumentError(
          absl::StrCat("not a folder inside ", base.string(), ": ", inside.string()));
    }
    // Created relative to the open parent descriptor, so renaming a path component meanwhile
    // cannot redirect where it is made. EEXIST is tolerated because existing folders are checked
    // next.
    if (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      ::close(fd);
      return absl::InternalError(
          absl::StrCat("cannot create folder ", walked.string(), ": ", std::strerror(error)));
    }
    // O_NOFOLLOW makes a symlink fail to open. The parent descriptor is released right away, since
    // `next` now carries the walk.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    struct stat st {};
    // fstat checks the object actually opened, not a name that could be resolved again to
    // something else.
    if (next < 0 || ::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      if (next >= 0) ::close(next);
      return absl::FailedPreconditionError(
          absl::StrCat("The folder ", walked.string(),
                       " is not a folder of this user (a link?); nothing was done through it."));
    }
    // fchmod acts on the open descriptor, so the mode change cannot land on a swapped-in path.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(next, 0700) != 0) {
      const int error = errno;
      ::close(next);
      return absl::InternalError(
          absl::StrCat("cannot make ", walked.string(), " private: ", std::strerror(error)));
    }
    // Each loop owns exactly one descriptor; the last one goes to the caller, who must close it.
    fd = next;
  }
  return fd;
}

absl::Status createDirectories(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  // is_directory follows links, so an existing link to a folder counts as present and is left
  // alone.
  if (fs::is_directory(dir, ec)) return absl::OkStatus();
  // Recursion stops at a path with no parent (a relative "a") or at "/", whose parent is itself;
  // parents are created before the child.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (absl::Status s = createDirectories(dir.parent_path(), mode); !s.ok()) return s;
  }
  // create_directory returns false with no error when the folder already exists, and that is not a
  // failure.
  if (!fs::create_directory(dir, ec) && ec) {
    return absl::InternalError(
        absl::StrCat("cannot create folder ", dir.string(), ": ", ec.message()));
  }
  // `mode` replaces the whole permission set, rather than being narrowed by the process umask.
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  if (ec) {
    return absl::InternalError(
        absl::StrCat("cannot set permissions of ", dir.string(), ": ", ec.message()));
  }
  return absl::OkStatus();
}

}  // namespace platform
