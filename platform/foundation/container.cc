#include "platform/foundation/container.h"

#include <cstdlib>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

absl::Mutex g_root_mu;
fs::path& overrideRoot() {
  static fs::path* root = new fs::path();
  return *root;
}

fs::path environmentRoot() {
  if (const char* home = std::getenv("MARROW_VELLUM_HOME"); home && *home) return fs::path(home);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return fs::path(xdg) / "marrow-vellum";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "marrow-vellum";
}

}  // namespace

fs::path Container::root() {
  {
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
  for (const fs::path& dir : {documents(), applicationSupport(), preferences(), caches(), tmp()}) {
    if (absl::Status s = createDirectories(dir); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status createDirectories(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return absl::OkStatus();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (absl::Status s = createDirectories(dir.parent_path(), mode); !s.ok()) return s;
  }
  if (!fs::create_directory(dir, ec) && ec) {
    return absl::InternalError(
        absl::StrCat("cannot create folder ", dir.string(), ": ", ec.message()));
  }
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  if (ec) {
    return absl::InternalError(
        absl::StrCat("cannot set permissions of ", dir.string(), ": ", ec.message()));
  }
  return absl::OkStatus();
}

}  // namespace platform
