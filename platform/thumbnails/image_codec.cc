#include "platform/thumbnails/image_codec.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "stb_image.h"
#include "stb_image_resize.h"
#include "stb_image_write.h"

namespace platform::thumbnails {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool isVideoAtom(std::string_view head) {
  if (head.size() < 12) return false;
  std::string_view type = head.substr(4, 4);
  if (type == "ftyp") {
    // Still pictures share the ISO media container: HEIF, AVIF and raw camera files are not videos.
    std::string_view brand = head.substr(8, 4);
    for (std::string_view still :
         {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis", "crx "}) {
      if (brand == still) return false;
    }
    return true;
  }
  for (std::string_view atom : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
    if (type == atom) return true;
  }
  return false;
}

bool isBmp(std::string_view head) {
  if (head.size() < 18 || !startsWith(head, "BM")) return false;
  uint32_t dib = static_cast<uint8_t>(head[14]) | static_cast<uint8_t>(head[15]) << 8 |
                 static_cast<uint8_t>(head[16]) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(head[17])) << 24;
  return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

}  // namespace

ImageFormat sniffFormat(std::string_view head) {
  if (startsWith(head, "\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (startsWith(head, "\x89PNG\r\n\x1A\n")) return ImageFormat::kPng;
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return ImageFormat::kGif;
  if (isBmp(head)) return ImageFormat::kBmp;
  // A PDF may carry a little junk before its header; readers accept it within the first kilobyte.
  if (size_t at = head.substr(0, 1024).find("%PDF-"); at != std::string_view::npos) {
    return ImageFormat::kPdf;
  }
  if (isVideoAtom(head)) return ImageFormat::kVideo;
  if (startsWith(head, "\x1A\x45\xDF\xA3")) return ImageFormat::kVideo;  // Matroska, WebM
  if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == "AVI ") {
    return ImageFormat::kVideo;
  }
  if (startsWith(head, std::string_view("\x00\x00\x01\xBA", 4)) ||
      startsWith(head, std::string_view("\x00\x00\x01\xB3", 4))) {
    return ImageFormat::kVideo;  // MPEG program stream, MPEG video
  }
  if (head.size() > 376 && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47) {
    return ImageFormat::kVideo;  // MPEG transport stream
  }
  if (startsWith(head, "FLV\x01")) return ImageFormat::kVideo;
  if (startsWith(head, "\x30\x26\xB2\x75\x8E\x66\xCF\x11")) return ImageFormat::kVideo;  // ASF
  return ImageFormat::kUnknown;
}

const char* name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg:
      return "jpeg";
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kGif:
      return "gif";
    case ImageFormat::kBmp:
      return "bmp";
    case ImageFormat::kPdf:
      return "pdf";
    case ImageFormat::kVideo:
      return "video";
    case ImageFormat::kUnknown:
      break;
  }
  return "unknown";
}

PixelSize fitInto(int width, int height, int box) {
  if (width <= 0 || height <= 0 || box <= 0) return {0, 0};
  if (width <= box && height <= box) return {width, height};
  if (width >= height) {
    int h = static_cast<int>(std::lround(static_cast<double>(height) * box / width));
    return {box, h < 1 ? 1 : h};
  }
  int w = static_cast<int>(std::lround(static_cast<double>(width) * box / height));
  return {w < 1 ? 1 : w, box};
}

namespace {

// `pixels` (`width` x `height`, `channels` a pixel) fitted into `box`, as a new bitmap.
Bitmap fitPixels(const uint8_t* pixels, int width, int height, int channels, int box) {
  PixelSize target = fitInto(width, height, box);
  Bitmap out;
  out.width = target.width;
  out.height = target.height;
  out.channels = channels;
  if (target.width == width && target.height == height) {
    out.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * channels);
    return out;
  }
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  const int alpha = channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  stbir_resize_uint8_generic(pixels, width, height, width * channels, out.pixels.data(), out.width,
                             out.height, out.width * out.channels, channels, alpha, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR,
                             nullptr);
  return out;
}

std::string mebibytes(int64_t bytes) { return absl::StrCat((bytes + (1 << 20) - 1) >> 20, " MiB"); }

}  // namespace

Bitmap fitBitmap(const Bitmap& bitmap, int box) {
  PixelSize target = fitInto(bitmap.width, bitmap.height, box);
  if (target.width == bitmap.width && target.height == bitmap.height) return bitmap;
  return fitPixels(bitmap.pixels.data(), bitmap.width, bitmap.height, bitmap.channels, box);
}

Bitmap orientBitmap(const Bitmap& bitmap, int orientation) {
  if (orientation < 2 || orientation > 8 || bitmap.empty()) return bitmap;
  const int w = bitmap.width;
  const int h = bitmap.height;
  const int c = bitmap.channels;
  const bool swap = orientation >= 5;
  Bitmap out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.channels = c;
  out.pixels.resize(bitmap.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2:  // mirrored
          sx = w - 1 - x;
          break;
        case 3:  // upside down
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:  // mirrored upside down
          sy = h - 1 - y;
          break;
        case 5:  // transposed
          sx = y;
          sy = x;
          break;
        case 6:  // to be turned clockwise
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:  // transversed
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:  // to be turned counter-clockwise
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out.pixels[(static_cast<size_t>(y) * out.width + x) * c],
                  &bitmap.pixels[(static_cast<size_t>(sy) * w + sx) * c], c);
    }
  }
  return out;
}

int exifOrientation(std::string_view app1) {
  if (!startsWith(app1, std::string_view("Exif\0\0", 6))) return 1;
  std::string_view tiff = app1.substr(6);
  if (tiff.size() < 8) return 1;
  const bool little = startsWith(tiff, "II");
  if (!little && !startsWith(tiff, "MM")) return 1;
  auto u16 = [&](size_t at) -> uint32_t {
    auto b0 = static_cast<uint8_t>(tiff[at]);
    auto b1 = static_cast<uint8_t>(tiff[at + 1]);
    return little ? (b0 | b1 << 8) : (b0 << 8 | b1);
  };
  auto u32 = [&](size_t at) -> uint64_t {
    return little ? (u16(at) | static_cast<uint64_t>(u16(at + 2)) << 16)
                  : (static_cast<uint64_t>(u16(at)) << 16 | u16(at + 2));
  };
  if (u16(2) != 42) return 1;
  const uint64_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) return 1;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + 12ull * i;
    if (entry + 12 > tiff.size()) return 1;
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {  // Orientation, SHORT
      const uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

// --- JPEG --------------------------------------------------------------------------------------

namespace {

// libjpeg reports fatal errors by calling error_exit, which must not return: we jump back to the
// call that started the work. Everything that lives across the jump is in a heap object reached
// through a pointer that does not change, so no local is left indeterminate by the jump.
struct JpegErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (a truncated file, say) are not errors: what could be decoded is shown.
void jpegQuiet(j_common_ptr, int) {}

struct JpegDecodeJob;

struct JpegProgress {
  jpeg_progress_mgr mgr;
  JpegDecodeJob* job;
};

struct JpegDecodeJob {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  JpegProgress progress;
  Bitmap bitmap;
  int orientation = 1;
  bool cmyk = false;
  bool inverted = false;
  bool created = false;
  // Refused for what it would cost (memory, scans) rather than for damage.
  bool tooCostly = false;
};

// Called by libjpeg as it reads: a file of more scans than any encoder writes stops here.
void jpegProgress(j_common_ptr cinfo) {
  JpegDecodeJob* job = reinterpret_cast<JpegProgress*>(cinfo->progress)->job;
  if (job->cinfo.input_scan_number > kMaxJpegScans) {
    job->tooCostly = true;
    std::snprintf(job->err.message, sizeof job->err.message, "has more than %d scans",
                  kMaxJpegScans);
    std::longjmp(job->err.jump, 1);
  }
}

// The smallest n/8 scale whose result still covers the size the picture takes in `box`.
unsigned scaleEighths(unsigned width, unsigned height, int box) {
  PixelSize target = fitInto(static_cast<int>(width), static_cast<int>(height), box);
  for (unsigned n = 1; n < 8; ++n) {
    if ((width * n + 7) / 8 >= static_cast<unsigned>(target.width) &&
        (height * n + 7) / 8 >= static_cast<unsigned>(target.height)) {
      return n;
    }
  }
  return 8;
}

// Runs the decode; false (with err.message) when libjpeg gave up.
bool runJpegDecode(JpegDecodeJob* job, const uint8_t* data, size_t size, int box) {
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  job->progress.mgr.progress_monitor = jpegProgress;
  job->progress.job = job;
  job->cinfo.progress = &job->progress.mgr;
  jpeg_mem_src(&job->cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&job->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&job->cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = job->cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) {
      int o =
          exifOrientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
      if (o != 1) {
        job->orientation = o;
        break;
      }
    }
  }
  switch (job->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      job->cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      job->cinfo.out_color_space = JCS_CMYK;
      job->cmyk = true;
      job->inverted = job->cinfo.saw_Adobe_marker;
      break;
    default:
      job->cinfo.out_color_space = JCS_RGB;
      break;
  }
  job->cinfo.scale_num = scaleEighths(job->cinfo.image_width, job->cinfo.image_height, box);
  job->cinfo.scale_denom = 8;
  job->cinfo.dct_method = JDCT_ISLOW;
  job->cinfo.do_fancy_upsampling = FALSE;
  job->cinfo.do_block_smoothing = FALSE;
  jpeg_calc_output_dimensions(&job->cinfo);
  // What is held is the output at the chosen scale (and its RGB copy for CMYK), not the size the
  // file declares; libjpeg may take the rest of the budget, which a progressive or multi-scan
  // picture spends on its coefficients (realised in jpeg_start_decompress, refused there when
  // they do not fit).
  const int64_t pixels = static_cast<int64_t>(job->cinfo.output_width) * job->cinfo.output_height;
  const int64_t outputBytes = pixels * job->cinfo.output_components + (job->cmyk ? pixels * 3 : 0);
  if (pixels <= 0 || outputBytes >= kMaxDecodeMemory) {
    job->tooCostly = true;
    std::snprintf(job->err.message, sizeof job->err.message,
                  "needs more than %lld MiB to decode (%ux%u pixels at the scale it needs)",
                  static_cast<long long>(kMaxDecodeMemory >> 20), job->cinfo.output_width,
                  job->cinfo.output_height);
    return false;
  }
  job->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodeMemory - outputBytes);
  jpeg_start_decompress(&job->cinfo);
  Bitmap& b = job->bitmap;
  b.width = static_cast<int>(job->cinfo.output_width);
  b.height = static_cast<int>(job->cinfo.output_height);
  b.channels = job->cinfo.output_components;
  b.pixels.resize(static_cast<size_t>(pixels) * b.channels);
  const size_t stride = static_cast<size_t>(b.width) * b.channels;
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    JSAMPROW row = b.pixels.data() + job->cinfo.output_scanline * stride;
    jpeg_read_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&job->cinfo);
  return true;
}

Bitmap cmykToRgb(const Bitmap& cmyk, bool inverted) {
  Bitmap out;
  out.width = cmyk.width;
  out.height = cmyk.height;
  out.channels = 3;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  const size_t n = static_cast<size_t>(out.width) * out.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &cmyk.pixels[i * 4];
    int c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {  // Adobe writes inverted values; others write ink amounts.
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out.pixels[i * 3] = static_cast<uint8_t>(c * k / 255);
    out.pixels[i * 3 + 1] = static_cast<uint8_t>(m * k / 255);
    out.pixels[i * 3 + 2] = static_cast<uint8_t>(y * k / 255);
  }
  return out;
}

}  // namespace

absl::StatusOr<Bitmap> decodeJpegThumbnail(const uint8_t* data, size_t size, int box) {
  if (box <= 0) return absl::InvalidArgumentError("thumbnail size must be positive");
  if (size == 0) return absl::InvalidArgumentError("empty file");
  auto job = std::make_unique<JpegDecodeJob>();
  job->cinfo.err = jpeg_std_error(&job->err.mgr);
  job->err.mgr.error_exit = jpegErrorExit;
  job->err.mgr.emit_message = jpegQuiet;
  const bool ok = runJpegDecode(job.get(), data, size, box);
  // libjpeg asks for backing store when its arrays do not fit in the memory it was given.
  const bool outOfMemory = !ok && !job->tooCostly && job->err.mgr.msg_code == JERR_NO_BACKING_STORE;
  const unsigned width = job->cinfo.image_width;
  const unsigned height = job->cinfo.image_height;
  if (job->created) jpeg_destroy_decompress(&job->cinfo);
  if (job->tooCostly || outOfMemory) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "the picture (", width, "x", height, ") ",
        outOfMemory ? absl::StrCat("needs more than ", mebibytes(kMaxDecodeMemory), " to decode")
                    : std::string(job->err.message)));
  }
  if (!ok) return absl::InvalidArgumentError(absl::StrCat("unreadable JPEG: ", job->err.message));
  Bitmap bitmap = job->cmyk ? cmykToRgb(job->bitmap, job->inverted) : std::move(job->bitmap);
  return orientBitmap(fitBitmap(bitmap, box), job->orientation);
}

// --- stb_image ---------------------------------------------------------------------------------

namespace {

int channelsWanted(int comp) { return (comp == 2 || comp == 4) ? 4 : 3; }

}  // namespace

int64_t imageDecodeMemory(const uint8_t* data, size_t size) {
  if (size == 0 || size > static_cast<size_t>(INT32_MAX)) return -1;
  int w = 0, h = 0, comp = 0;
  const int len = static_cast<int>(size);
  if (!stbi_info_from_memory(data, len, &w, &h, &comp) || w <= 0 || h <= 0 || comp <= 0) {
    return -1;
  }
  const int64_t pixels = static_cast<int64_t>(w) * h;
  const int64_t want = channelsWanted(comp);
  const int64_t widest = std::max<int64_t>(comp, want);
  const std::string_view head(reinterpret_cast<const char*>(data), std::min<size_t>(size, 1024));
  switch (sniffFormat(head)) {
    case ImageFormat::kPng: {
      // The IDAT chunks gathered (at most the file), the inflated rows (a filter byte each) and the
      // pixels, all at once; 16-bit samples take two bytes until the end. A paletted picture
      // counts as its expanded colours. An interlaced one also holds one pass at a time.
      const int64_t sample = stbi_is_16_bit_from_memory(data, len) ? 2 : 1;
      const bool interlaced = size > 28 && data[28] != 0;
      return static_cast<int64_t>(size) + h +
             pixels * sample * (comp + widest * (interlaced ? 2 : 1));
    }
    case ImageFormat::kGif:
      // The frame, the background it is drawn over (4 bytes a pixel each), which pixels were
      // drawn (1), and the frame in the channels wanted.
      return pixels * (4 + 4 + 1 + want);
    case ImageFormat::kBmp:
      return pixels * want;  // read straight into the channels wanted
    default:
      // What is not priced costs the most: two 16-bit RGBA copies besides the file.
      return static_cast<int64_t>(size) + pixels * 16;
  }
}

absl::StatusOr<Bitmap> decodeImageThumbnail(const uint8_t* data, size_t size, int box) {
  if (box <= 0) return absl::InvalidArgumentError("thumbnail size must be positive");
  if (size == 0 || size > static_cast<size_t>(INT32_MAX)) {
    return absl::InvalidArgumentError("file size out of range");
  }
  int w = 0, h = 0, comp = 0;
  const int len = static_cast<int>(size);
  if (!stbi_info_from_memory(data, len, &w, &h, &comp) || w <= 0 || h <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("unreadable picture: ", stbi_failure_reason() ? stbi_failure_reason() : ""));
  }
  const int want = channelsWanted(comp);
  const PixelSize fitted = fitInto(w, h, box);
  const int64_t memory =
      imageDecodeMemory(data, size) + static_cast<int64_t>(fitted.width) * fitted.height * want;
  if (memory > kMaxDecodeMemory) {
    return absl::ResourceExhaustedError(absl::StrCat("the picture (", w, "x", h, ") needs ",
                                                     mebibytes(memory), " to decode, more than ",
                                                     mebibytes(kMaxDecodeMemory)));
  }
  int rw = 0, rh = 0, rc = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(data, len, &rw, &rh, &rc, want), stbi_image_free);
  if (!pixels) {
    return absl::InvalidArgumentError(
        absl::StrCat("unreadable picture: ", stbi_failure_reason() ? stbi_failure_reason() : ""));
  }
  // Fitted straight from stb_image's pixels: no second full-size copy.
  return fitPixels(pixels.get(), rw, rh, want, box);
}

// --- Encoding ----------------------------------------------------------------------------------

namespace {

struct JpegEncodeJob {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  bool created = false;
};

bool runJpegEncode(JpegEncodeJob* job, const Bitmap* rgb, int quality) {
  if (setjmp(job->err.jump)) return false;
  jpeg_create_compress(&job->cinfo);
  job->created = true;
  jpeg_mem_dest(&job->cinfo, &job->buffer, &job->length);
  job->cinfo.image_width = static_cast<JDIMENSION>(rgb->width);
  job->cinfo.image_height = static_cast<JDIMENSION>(rgb->height);
  job->cinfo.input_components = rgb->channels;
  job->cinfo.in_color_space = rgb->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, quality, TRUE);
  jpeg_start_compress(&job->cinfo, TRUE);
  const size_t stride = static_cast<size_t>(rgb->width) * rgb->channels;
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb->pixels.data()) + job->cinfo.next_scanline * stride;
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  return true;
}

// Transparent parts over white, as a picture without transparency shows them.
Bitmap dropAlpha(const Bitmap& rgba) {
  Bitmap out;
  out.width = rgba.width;
  out.height = rgba.height;
  out.channels = 3;
  const size_t n = static_cast<size_t>(rgba.width) * rgba.height;
  out.pixels.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &rgba.pixels[i * 4];
    for (int k = 0; k < 3; ++k) {
      out.pixels[i * 3 + k] = static_cast<uint8_t>((p[k] * p[3] + 255 * (255 - p[3]) + 127) / 255);
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> encodeJpeg(const Bitmap& bitmap, int quality) {
  if (bitmap.empty() || (bitmap.channels != 1 && bitmap.channels != 3 && bitmap.channels != 4)) {
    return absl::InvalidArgumentError("nothing to encode");
  }
  const Bitmap converted = bitmap.channels == 4 ? dropAlpha(bitmap) : Bitmap{};
  const Bitmap* source = bitmap.channels == 4 ? &converted : &bitmap;
  auto job = std::make_unique<JpegEncodeJob>();
  job->cinfo.err = jpeg_std_error(&job->err.mgr);
  job->err.mgr.error_exit = jpegErrorExit;
  job->err.mgr.emit_message = jpegQuiet;
  const bool ok = runJpegEncode(job.get(), source, quality);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(job->buffer), job->length);
  if (job->created) jpeg_destroy_compress(&job->cinfo);
  std::free(job->buffer);
  if (!ok) return absl::InternalError(absl::StrCat("JPEG encoding failed: ", job->err.message));
  return out;
}

absl::StatusOr<std::string> encodePng(const Bitmap& bitmap) {
  if (bitmap.empty() || bitmap.channels < 1 || bitmap.channels > 4) {
    return absl::InvalidArgumentError("nothing to encode");
  }
  std::string out;
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &out, bitmap.width, bitmap.height, bitmap.channels,
                              bitmap.pixels.data(), bitmap.width * bitmap.channels)) {
    return absl::InternalError("PNG encoding failed");
  }
  return out;
}

}  // namespace platform::thumbnails
