// One file in, one small encoded picture out: the decoding behind the thumbnail generator. What a
// file is comes from its first bytes, not its name: JPEG (libjpeg-turbo, decoded at a reduced
// scale), PNG, GIF and BMP (stb_image), PDF (poppler, first page) and videos (libffmpegthumbnailer
// in a child process, see video_frame.h). Anything else is an error, and so is a file that does not
// decode; the caller then shows the file's icon.
//
// Runs on whatever thread calls it; no shared state besides the PDF lock.
#ifndef PLATFORM_THUMBNAILS_THUMBNAIL_MAKER_H_
#define PLATFORM_THUMBNAILS_THUMBNAIL_MAKER_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "absl/status/statusor.h"
#include "platform/thumbnails/image_codec.h"

namespace platform::thumbnails {

struct Thumbnail {
  std::string data;      // JPEG, or PNG where the picture has transparency
  std::string mimeType;  // "image/jpeg" or "image/png"
  int width = 0;
  int height = 0;
  ImageFormat source = ImageFormat::kUnknown;
};

// The largest thumbnail made, in pixels on its longest side.
inline constexpr int kMaxThumbnailBox = 4096;

// The largest picture file read whole into memory to decode. The largest pictures people keep are
// a 200-megapixel photo (a JPEG of 30 to 120 MB) and a 600-dpi A3 scan (a PNG of up to 210 MB);
// the decode's own memory is bounded apart (kMaxDecodeMemory).
inline constexpr int64_t kMaxDecodedFileSize = 256ll << 20;
// The largest PDF opened. poppler reads it where it lies and takes only what the first page needs,
// so a scanned book of hundreds of megabytes costs what its first page costs; a PDF whose
// cross-reference table is damaged is read through once to rebuild it, which the size bounds.
inline constexpr int64_t kMaxPdfFileSize = 1ll << 30;

// A thumbnail of the regular file at `file` that fits into `box` x `box` pixels (1 to
// kMaxThumbnailBox). Links are followed
// (the file is what the user picked); anything but a regular file is refused.
absl::StatusOr<Thumbnail> makeThumbnail(const std::filesystem::path& file, int box);

// The same for bytes already in memory (no videos: they need a file).
absl::StatusOr<Thumbnail> makeThumbnailFromData(std::string_view data, int box);

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_THUMBNAIL_MAKER_H_
