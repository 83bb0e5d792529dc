// What the file browser asks of a file URL: its type identifier, its size (a folder's is the sum of
// its contents), its dates, its MIME type and whether it is an image or a movie. These keep no
// state, only read the local file system, and never throw or fail: where the file cannot be read
// each answer has its fallback (absent, 0, the current date, "application/octet-stream").
//
// Types come from the app's own table (file_types.h), never from the machine's MIME database. Dates
// that fall back to "now" read the dispatch runtime's clock. The lines printed go to the app's
// console (uikit::consolePrint). Any thread.
#ifndef APP_URL_EXTENSION_H_
#define APP_URL_EXTENSION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/url.h"

// The URL's type-identifier resource value: "public.folder" for a folder, "public.symlink" for a
// link, the table's identifier for a file's extension ("public.data" when it has none or an unknown
// one), "public.item" for anything else; absent when the item cannot be read.
std::optional<std::string> typeIdentifier(const platform::URL& url);
// typeIdentifier equals "public.folder" (an unreadable item is not a folder).
bool isFolder(const platform::URL& url);

// Bytes of a file; for a folder, the sum over everything in it, recursively (it prints "Contents: "
// and its entries first). 0 when unreadable.
uint64_t totalFileSize(const platform::URL& url);

enum class FileAttributeKey { kModificationDate, kCreationDate };
// The named date of the item, or the current date when it cannot be read or is not recorded.
// Prints nothing.
platform::WallTime attributeDate(const platform::URL& url, FileAttributeKey key);
platform::WallTime modificationDate(const platform::URL& url);
platform::WallTime creationDate(const platform::URL& url);

// The item's attributes; on failure prints "FileAttribute error: " and the reason, and is absent.
std::optional<platform::FileAttributes> fileAttributes(const platform::URL& url);
// The creation date among fileAttributes; absent when there are none or no such date.
std::optional<platform::WallTime> storedCreationDate(const platform::URL& url);
// storedCreationDate in the medium date style of the user's locale, without time.
std::optional<std::string> formattedDate(const platform::URL& url);

// The MIME type for the URL's extension through the type table; "application/octet-stream" when the
// table has none.
std::string mimeType(const platform::URL& url);
// Whether the type the MIME type of the URL stands for conforms to `type`. The round trip through
// the MIME type is the rule: an extension without a MIME type conforms to nothing.
bool fileConforms(const platform::URL& url, std::string_view type);
bool isImageFile(const platform::URL& url);
bool isMovieFile(const platform::URL& url);
bool isAnyFile(const platform::URL& url);

using URLFilter = std::function<bool(const platform::URL&)>;

#endif  // APP_URL_EXTENSION_H_
