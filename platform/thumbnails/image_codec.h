// Decoding and encoding of the picture formats the vault makes thumbnails of, at the sizes
// thumbnails need. JPEG goes through libjpeg-turbo, which can decode straight to 1/2, 1/4 or 1/8 of
// the size (so a 12-megapixel photo never exists at full size in memory); PNG, GIF and BMP go
// through stb_image. Results are small bitmaps, resampled with stb_image_resize, and encoded again
// as JPEG (opaque pictures) or PNG (pictures with transparency).
//
// Everything here reads bytes that come from outside: sizes are checked before memory is taken, and
// a damaged file gives an error, never a crash. Thread-safe (no shared state).
#ifndef PLATFORM_THUMBNAILS_IMAGE_CODEC_H_
#define PLATFORM_THUMBNAILS_IMAGE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace platform::thumbnails {

// Pixels, row after row without padding: 1 (gray), 3 (RGB) or 4 (RGBA) bytes each.
struct Bitmap {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;

  bool empty() const { return width <= 0 || height <= 0; }
  bool hasAlpha() const { return channels == 4; }
};

enum class ImageFormat { kUnknown, kJpeg, kPng, kGif, kBmp, kPdf, kVideo };

// What the first bytes of a file say it is. Containers of video (MP4 and QuickTime atoms, Matroska
// and WebM, AVI, MPEG program and transport streams, FLV, ASF) count as kVideo.
ImageFormat sniffFormat(std::string_view head);
const char* name(ImageFormat format);

// The size `width` x `height` takes when fitted into a `box` x `box` square, keeping its aspect
// ratio; never larger than it is, never smaller than 1 x 1.
struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize fitInto(int width, int height, int box);

// The most memory one picture's decode may hold besides the file's bytes: what the decoder keeps
// (libjpeg's working memory, stb_image's buffers) and the decoded pixels. It is counted from what
// the decoder really takes for the picture, not from the size the file declares: a 200-megapixel
// photo decoded at 1/8 holds 10 MB, the same photo saved progressive holds every coefficient (about
// 3 bytes a pixel, 571 MiB) until its last scan, a PNG holds its compressed data, the inflated rows
// and the pixels. A picture that needs more is refused before the memory is taken.
inline constexpr int64_t kMaxDecodeMemory = 640ll << 20;
// The most scans a JPEG may have: each scan walks the whole picture again (about 0.12 s of CPU for
// 200 megapixels). libjpeg's progression writes 10 scans for colour, 6 for gray and 18 for CMYK,
// encoders that search for the smallest file about 20; a file of thousands of scans would cost
// minutes.
inline constexpr int kMaxJpegScans = 32;

// Decodes a JPEG at the smallest of libjpeg's scales (1/8 to 8/8) that still covers `box`, then
// fits it into `box` and turns it upright as its EXIF orientation says. Gray pictures stay gray.
absl::StatusOr<Bitmap> decodeJpegThumbnail(const uint8_t* data, size_t size, int box);
// PNG, GIF (first frame) or BMP through stb_image, fitted into `box`. Pictures with transparency
// keep it (4 channels).
absl::StatusOr<Bitmap> decodeImageThumbnail(const uint8_t* data, size_t size, int box);
// What stb_image holds at once to decode the picture in `data` (its compressed data, the inflated
// rows, the pixels and their conversion), in bytes; -1 when the header cannot be read.
int64_t imageDecodeMemory(const uint8_t* data, size_t size);

// `bitmap` fitted into `box` (a copy when it already fits).
Bitmap fitBitmap(const Bitmap& bitmap, int box);
// EXIF orientation 1 to 8 applied (others leave the bitmap as it is).
Bitmap orientBitmap(const Bitmap& bitmap, int orientation);
// The orientation recorded in a JPEG's EXIF block ("Exif\0\0" followed by TIFF data), or 1.
int exifOrientation(std::string_view app1);

absl::StatusOr<std::string> encodeJpeg(const Bitmap& bitmap, int quality = 82);
absl::StatusOr<std::string> encodePng(const Bitmap& bitmap);

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_IMAGE_CODEC_H_
