#include "web/vault.h"

#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "app/file.h"
#include "app/thumbnail_fetcher.h"
#include "platform/foundation/container.h"
#include "platform/storage/file_system.h"

namespace web {

namespace {

constexpr std::string_view kThumbnailPrefix = "thumbnail of ";

}  // namespace

WebServerOptions vaultServerOptions(const std::shared_ptr<MarrowvellumApp>& app, uint16_t port) {
  WebServerOptions options;
  options.port = port;
  options.fileRoot = platform::storage::FileSystem::shared()->outputsPath();
  options.stagingRoot = platform::Container::tmp() / "Uploads";
  std::weak_ptr<MarrowvellumApp> weak = app;
  options.isLocked = [weak] {
    auto a = weak.lock();
    return !a || a->password.get() != StoredPassword::kSet || a->isLocked.get();
  };
  options.imageFor = &vaultPicture;
  return options;
}

std::shared_ptr<const platform::uikit::UIImage> vaultPicture(const platform::ui::Node& node) {
  const std::string& description = node.text;
  if (description.rfind(kThumbnailPrefix, 0) == 0) {
    const std::string name = description.substr(kThumbnailPrefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return nullptr;
    }
    // The same URL the file list made for the entry, so the cache knows it.
    auto url =
        platform::URL::fileURL(platform::storage::FileSystem::shared()->outputsPath() / name);
    return url.ok() ? ThumbnailFetcher::shared()->cachedImage(*url) : nullptr;
  }
  for (FileIconKind kind :
       {FileIconKind::kFolder, FileIconKind::kImage, FileIconKind::kMovie, FileIconKind::kAudio,
        FileIconKind::kPDF, FileIconKind::kText, FileIconKind::kArchive, FileIconKind::kDocument}) {
    for (FileIconSize size : {FileIconSize::kSmallest, FileIconSize::kLargest}) {
      auto icon = fileIcon(kind, size);
      if (icon && icon->description() == description) return icon;
    }
  }
  return nullptr;
}

}  // namespace web
