/*
 * Answers questions about a file URL by reading its attributes through the file manager and by
 * mapping its extension through the type table, turning every failed path conversion or read into
 * a fallback. typeIdentifier feeds isFolder, which totalFileSize uses to choose between a file's
 * own size and a recursive sum; the date getters share attributeDate; mimeType feeds fileConforms
 * and through it the image and movie tests.
 */
#include "app/url_extension.h"

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/file_types.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/formatters.h"
#include "platform/uikit/application.h"

using platform::FileAttributes;
using platform::FileManager;
using platform::FileType;
using platform::URL;
using platform::WallTime;

namespace {

constexpr char kOctetStream[] = "application/octet-stream";

std::optional<std::filesystem::path> pathOf(const URL& url) {
  absl::StatusOr<std::filesystem::path> path = url.filePath();
  if (!path.ok()) return std::nullopt;
  return *std::move(path);
}

absl::StatusOr<FileAttributes> readAttributes(const URL& url) {
  absl::StatusOr<std::filesystem::path> path = url.filePath();
  // The conversion error becomes the status, so fileAttributes prints why a non-file URL failed
  // just as it does for an unreadable file.
  if (!path.ok()) return path.status();
  return FileManager::attributesOfItem(*path);
}

// The entries of a folder as URLs (folders with a trailing '/'), hidden ones included.
std::optional<std::vector<URL>> listFolder(const URL& folder) {
  std::optional<std::filesystem::path> path = pathOf(folder);
  if (!path) return std::nullopt;
  auto entries = FileManager::contentsOfDirectory(*path);
  if (!entries.ok()) return std::nullopt;
  std::vector<URL> urls;
  for (const std::filesystem::path& entry : *entries) {
    // Each entry's URL is built with whether it is a directory, which gives folders their trailing
    // '/'; an entry whose URL cannot be built is skipped.
    absl::StatusOr<URL> url = URL::fileURL(entry, FileManager::isDirectory(entry));
    if (url.ok()) urls.push_back(*std::move(url));
  }
  return urls;
}

}  // namespace

std::optional<std::string> typeIdentifier(const URL& url) {
  absl::StatusOr<FileAttributes> attributes = readAttributes(url);
  if (!attributes.ok()) return std::nullopt;
  switch (attributes->type) {
    case FileType::kDirectory:
      return std::string(kUTTypeFolder);
    case FileType::kSymbolicLink:
      return std::string("public.symlink");
    case FileType::kRegular:
      // Only the extension decides a regular file's identifier, never its contents.
      return UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension,
                                                   url.pathExtension())
          .value_or(kUTTypeData);
    case FileType::kOther:
      break;
  }
  return std::string(kUTTypeItem);
}

bool isFolder(const URL& url) { return typeIdentifier(url) == kUTTypeFolder; }

uint64_t totalFileSize(const URL& url) {
  if (isFolder(url)) {
    std::vector<std::string> shown;
    // The folder is listed once for the printed line and again for the sum; when the first listing
    // fails the line is still printed, with an empty list.
    if (auto first = listFolder(url)) {
      for (const URL& entry : *first) shown.push_back(entry.string());
    }
    platform::uikit::consolePrint(absl::StrCat("Contents: [", absl::StrJoin(shown, ", "), "]"));
    std::optional<std::vector<URL>> entries = listFolder(url);
    if (!entries) return 0;
    uint64_t total = 0;
    // Each entry recurses, so every subfolder prints its own line; a folder holding a 10-byte file
    // and a subfolder with a 5-byte file returns 15 after two lines.
    for (const URL& entry : *entries) total += totalFileSize(entry);
    return total;
  }
  std::optional<FileAttributes> attributes = fileAttributes(url);
  return attributes ? attributes->size : 0;
}

WallTime attributeDate(const URL& url, FileAttributeKey key) {
  absl::StatusOr<FileAttributes> attributes = readAttributes(url);
  if (attributes.ok()) {
    // The modification date is a plain field, the creation date optional; a missing creation date,
    // like any read failure, falls through to the clock's current time.
    if (key == FileAttributeKey::kModificationDate) return attributes->modification_date;
    if (attributes->creation_date) return *attributes->creation_date;
  }
  return platform::dispatch::runtimeClock()->now();
}

WallTime modificationDate(const URL& url) {
  return attributeDate(url, FileAttributeKey::kModificationDate);
}

WallTime creationDate(const URL& url) {
  return attributeDate(url, FileAttributeKey::kCreationDate);
}

std::optional<FileAttributes> fileAttributes(const URL& url) {
  absl::StatusOr<FileAttributes> attributes = readAttributes(url);
  if (!attributes.ok()) {
    platform::uikit::consolePrint(
        absl::StrCat("FileAttribute error: ", attributes.status().message()));
    return std::nullopt;
  }
  return *std::move(attributes);
}

std::optional<WallTime> storedCreationDate(const URL& url) {
  std::optional<FileAttributes> attributes = fileAttributes(url);
  if (!attributes) return std::nullopt;
  return attributes->creation_date;
}

std::optional<std::string> formattedDate(const URL& url) {
  std::optional<WallTime> date = storedCreationDate(url);
  if (!date) return std::nullopt;
  absl::StatusOr<platform::DateFormatter> formatter = platform::DateFormatter::create(
      {.date_style = platform::DateStyle::kMedium, .time_style = platform::DateStyle::kNone});
  if (!formatter.ok()) return std::nullopt;
  return formatter->format(*date);
}

std::string mimeType(const URL& url) {
  std::optional<std::string> identifier =
      UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, url.pathExtension());
  // Two lookups, extension to identifier and identifier to MIME tag; a miss in either gives
  // application/octet-stream.
  if (identifier) {
    if (auto mime = UTTypeCopyPreferredTagWithClass(*identifier, kUTTagClassMIMEType)) return *mime;
  }
  return kOctetStream;
}

bool fileConforms(const URL& url, std::string_view type) {
  std::optional<std::string> identifier =
      UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, mimeType(url));
  return identifier && UTTypeConformsTo(*identifier, type);
}

bool isImageFile(const URL& url) { return fileConforms(url, kUTTypeImage); }
bool isMovieFile(const URL& url) { return fileConforms(url, kUTTypeMovie); }
bool isAnyFile(const URL&) { return true; }
