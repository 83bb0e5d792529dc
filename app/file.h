// One entry of the vault as the file browser lists it: its URL and the picture the grid shows for
// it (a generated thumbnail, or until one arrives the file's document icon). A value: the listing
// builds it and rebuilds it with a new thumbnail. Two files are equal when their URLs are equal and
// they hold the same picture object, so replacing the thumbnail makes a different value.
//
// The document icons are drawn here in code, per kind of file (folder, picture, movie, sound, PDF,
// text, archive, anything else), in two sizes; each is drawn once per process and shared.
#ifndef APP_FILE_H_
#define APP_FILE_H_

#include <memory>
#include <utility>

#include "platform/foundation/url.h"
#include "platform/uikit/image.h"

struct File {
  platform::URL url;
  std::shared_ptr<const platform::uikit::UIImage> thumbnail;  // never null

  friend bool operator==(const File& a, const File& b) {
    return a.url == b.url && a.thumbnail == b.thumbnail;
  }
  template <typename H>
  friend H AbslHashValue(H h, const File& file) {
    return H::combine(std::move(h), file.url, file.thumbnail.get());
  }
};

enum class FileIconSize { kSmallest, kLargest };

// What an icon shows.
enum class FileIconKind { kFolder, kImage, kMovie, kAudio, kPDF, kText, kArchive, kDocument };

// The kind for a URL: folders by the item on disk (or a URL ending in '/'), files by the type of
// their extension.
FileIconKind fileIconKind(const platform::URL& url);
const char* name(FileIconKind kind);

// UIImage.fileIcon(for:preferredSize:): the document icon of `url` in the smallest or the largest
// size (a PNG; 40 x 40 and 160 x 160 points).
std::shared_ptr<const platform::uikit::UIImage> fileIcon(const platform::URL& url,
                                                         FileIconSize preferredSize);
// The icon of a kind directly.
std::shared_ptr<const platform::uikit::UIImage> fileIcon(FileIconKind kind, FileIconSize size);

#endif  // APP_FILE_H_
