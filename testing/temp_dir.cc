/*
 * Makes a unique 0700 folder with mkdtemp under the system temp folder, falling back to /tmp, and
 * owns it. The destructor and move assignment remove it; if removal fails, owner rights are
 * granted down the tree and removal is tried once more. A moved-from TempDir holds an empty path
 * and removes nothing.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// remove_all fails inside a folder without write or search permission; give the owner full
// rights on every folder first (files need none to be unlinked).
void makeRemovable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Symlinks are not followed, so rights outside the tree stay unchanged; an error ends the walk
    // quietly.
    if (it->is_directory(ec) && !it->is_symlink(ec)) makeRemovable(it->path());
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {  // mkdtemp makes the folder 0700
    std::fprintf(stderr, "TempDir: cannot create %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = fs::path(buffer.data());
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    makeRemovable(path_);
    fs::remove_all(path_, ec);
    if (ec) {
      std::fprintf(stderr, "TempDir: cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
    }
  }
  // Cleared even after a failed removal, so a later remove does nothing.
  path_.clear();
}

}  // namespace testing_support
