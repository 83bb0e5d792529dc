// How the vault's files reach the browser: the content type each file is served with, which files
// can be shown inside the page and how, byte ranges (the video player seeks with them), download
// headers, and the safe base name of an uploaded file.
//
// Files of the vault are data from anywhere. A file whose type the browser would run (HTML, SVG,
// XML, JavaScript) is never served as that type in the page's origin: previews show its text as
// plain text under a sandboxing policy, and downloads are attachments of an opaque type.
#ifndef WEB_FILES_H_
#define WEB_FILES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace web {

enum class Viewer { kImage, kVideo, kAudio, kPdf, kText, kNone };

struct ContentPolicy {
  std::string mimeType;  // the file's own type ("application/octet-stream" when unknown)
  Viewer viewer = Viewer::kNone;
  bool active = false;  // a type the browser would run
};

// By the file name's extension, compared without case.
ContentPolicy contentPolicyFor(const std::filesystem::path& path);

// One byte range of a Range header, both ends included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
enum class RangeKind { kWhole, kPartial, kUnsatisfiable };
struct RangeRequest {
  RangeKind kind = RangeKind::kWhole;
  ByteRange range;
};
// Reads a Range header against a file of `size` bytes. A single "bytes=" range is served; a
// header that does not parse, a unit other than bytes, or several ranges get the whole file (as
// the standard allows); a range that starts past the end is unsatisfiable.
RangeRequest parseRange(std::string_view header, uint64_t size);

// A Content-Disposition value for `name`: an ASCII fallback name plus the UTF-8 name encoded as
// RFC 5987 asks.
std::string contentDisposition(bool attachment, std::string_view name);

// An uploaded file's name reduced to a safe base name: the part after the last '/' (a backslash
// is part of the name, wherever it stands), without control characters, not "." or "..", not
// starting with a dot, at most 255 bytes of well-formed UTF-8 (cut on a character boundary);
// "upload" when nothing is left.
std::string safeBaseName(std::string_view name);

// Whether `path` lies inside `root` (both made absolute and normal, no ".." left); no file-system
// access.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace web

#endif  // WEB_FILES_H_
