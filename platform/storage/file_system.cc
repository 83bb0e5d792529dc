#include "platform/storage/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/foundation/container.h"
#include "platform/foundation/file_manager.h"

namespace platform::storage {
namespace fs = std::filesystem;

std::shared_ptr<FileSystem> FileSystem::shared() {
  static const auto* shared = new std::shared_ptr<FileSystem>(std::make_shared<FileSystem>());
  return *shared;
}

FileSystem::FileSystem(fs::path outputs) : outputs_(std::move(outputs)) {}

fs::path FileSystem::outputsPath() const {
  return outputs_.empty() ? Container::library() / "Storage" / "Outputs" : outputs_;
}

namespace {

// The folder as one canonical absolute spelling, so URLs made from it and URLs checked against it
// agree.
fs::path canonicalSpelling(const fs::path& p) {
  fs::path out = fs::absolute(p).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

}  // namespace

URL FileSystem::outputsURL() const {
  absl::StatusOr<URL> url = URL::fileURL(canonicalSpelling(outputsPath()), /*is_directory=*/true);
  // The path is absolute and made by us, so it always has a URL.
  return *url;
}

absl::Status FileSystem::createDirectoriesIfNeeded() {
  // Walked from the container (or, for a folder given, from two levels up) without following a
  // link: a link at "Storage" or "Outputs" would otherwise have its target made the vault's.
  const fs::path outputs = outputsPath();
  const fs::path base = outputs_.empty() ? Container::root() : outputs.parent_path().parent_path();
  if (absl::Status s = createDirectories(base); !s.ok()) return s;
  absl::StatusOr<int> fd = openPrivateFolder(base, outputs.lexically_relative(base));
  if (!fd.ok()) return fd.status();
  ::close(*fd);
  return absl::OkStatus();
}

absl::Status FileSystem::deleteFile(const URL& at) {
  auto refuse = [&] {
    return absl::InvalidArgumentError(
        absl::StrCat("not an entry of the storage folder: ", at.string()));
  };
  absl::StatusOr<fs::path> path = at.filePath();
  if (!path.ok() || !path->is_absolute()) return refuse();
  // A folder's URL may end in '/'.
  std::string text = path->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path target(text);
  // The target is taken as written, not normalised: "Outputs/../x" has the parent "Outputs/.." and
  // is refused rather than resolved. The name is checked as a name from outside ("." and ".." are
  // refused).
  if (target.parent_path() != canonicalSpelling(outputsPath())) return refuse();
  absl::StatusOr<fs::path> child =
      FileManager::childPath(target.parent_path(), target.filename().string());
  if (!child.ok()) return refuse();
  return FileManager::removeItem(*child);
}

}  // namespace platform::storage
