// Small sample files for tests and benchmarks, made in memory: pictures written by stb_image_write
// (an encoder independent of the decoders under test), a one-page PDF written by hand with a
// correct cross-reference table, a tiny GIF, and EXIF orientation patched into a JPEG; large
// pictures of one flat colour written row by row (libjpeg, zlib), so that a picture of hundreds of
// megapixels never exists in memory. Header-only; link the `platform_thumbnails_samples` target.
// Not for production code.
#ifndef PLATFORM_THUMBNAILS_SAMPLE_FILES_H_
#define PLATFORM_THUMBNAILS_SAMPLE_FILES_H_

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>  // after cstdio: it needs FILE and size_t
// clang-format on
#include "stb_image_write.h"

namespace platform::thumbnails::samples {

enum class Pattern {
  kHalves,  // left half red, right half blue
  kPhoto,   // smooth gradients with grain, compressing about as well as a photo
};

inline std::vector<uint8_t> samplePixels(int w, int h, int channels, Pattern pattern) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * channels];
      if (pattern == Pattern::kHalves) {
        const bool left = x < w / 2;
        p[0] = left ? 255 : 0;
        if (channels >= 3) {
          p[1] = 0;
          p[2] = left ? 0 : 255;
        }
      } else {
        noise = noise * 1664525u + 1013904223u;
        const int grain = static_cast<int>((noise >> 24) & 15) - 8;
        auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        p[0] = clamp(x * 255 / (w > 1 ? w - 1 : 1) + grain);
        if (channels >= 3) {
          p[1] = clamp(y * 255 / (h > 1 ? h - 1 : 1) + grain);
          p[2] = clamp(((x + y) / 7) % 256 + grain);
        }
      }
      if (channels == 4) p[3] = pattern == Pattern::kHalves && x < w / 4 ? 0 : 255;
      if (channels == 2) p[1] = 255;
    }
  }
  return px;
}

inline void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

inline std::string sampleJpeg(int w, int h, Pattern pattern = Pattern::kHalves, int channels = 3,
                              int quality = 90) {
  std::string out;
  auto px = samplePixels(w, h, channels, pattern);
  stbi_write_jpg_to_func(appendTo, &out, w, h, channels, px.data(), quality);
  return out;
}

// With `alpha`, the left quarter is fully transparent.
inline std::string samplePng(int w, int h, bool alpha = false) {
  std::string out;
  const int channels = alpha ? 4 : 3;
  auto px = samplePixels(w, h, channels, Pattern::kHalves);
  stbi_write_png_to_func(appendTo, &out, w, h, channels, px.data(), w * channels);
  return out;
}

inline std::string sampleBmp(int w, int h) {
  std::string out;
  auto px = samplePixels(w, h, 3, Pattern::kHalves);
  stbi_write_bmp_to_func(appendTo, &out, w, h, 3, px.data());
  return out;
}

// A 1 x 1 GIF whose one pixel is transparent.
inline std::string sampleGif() {
  static const unsigned char kGif[] = {
      'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
      0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}

// A one-page PDF of `width` x `height` points holding a red rectangle over its left half. With a
// `gap`, it also holds a stream of `gap` zero bytes after the page, as a scanned book holds its
// other pages; the text returned leaves those bytes out (at `*gapAt`) but its cross-reference
// offsets count them: writeFileWithHole puts them back as a hole, so that a PDF of gigabytes takes
// no room.
inline std::string samplePdf(double width = 200, double height = 100, int64_t gap = 0,
                             size_t* gapAt = nullptr) {
  char box[128];
  std::snprintf(box, sizeof box, "[0 0 %g %g]", width, height);
  char draw[128];
  std::snprintf(draw, sizeof draw, "1 0 0 rg 0 0 %g %g re f\n", width / 2, height);
  const std::string content = draw;
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box + " /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<int64_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(static_cast<int64_t>(pdf.size()));
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  if (gap > 0) {
    offsets.push_back(static_cast<int64_t>(pdf.size()));
    objects.push_back("");
    pdf += std::to_string(objects.size()) + " 0 obj\n<< /Length " + std::to_string(gap) +
           " >>\nstream\n";
    if (gapAt) *gapAt = pdf.size();
    pdf += "\nendstream\nendobj\n";
  }
  const int64_t xref = static_cast<int64_t>(pdf.size()) + gap;
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (int64_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(off));
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// `jpeg` with an EXIF block (little-endian TIFF, one IFD entry: Orientation) right after its SOI.
inline std::string withExifOrientation(const std::string& jpeg, int orientation) {
  std::string tiff("II*\0\x08\0\0\0", 8);
  tiff += std::string("\x01\0", 2);                    // one entry
  tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);  // 0x0112, SHORT, count 1
  tiff += static_cast<char>(orientation);
  tiff += std::string("\0\0\0", 3);
  tiff += std::string("\0\0\0\0", 4);  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// A `w` x `h` JPEG of one mid-gray colour, encoded row by row by libjpeg at a low quality (a
// 200-megapixel picture is a few megabytes). `sampling` 2 is 4:2:0 colour (what cameras write),
// 1 is 4:4:4. `progressive` writes libjpeg's standard progression (10 scans); its encoder keeps
// every coefficient of the picture, about 3 bytes a pixel at 4:2:0.
inline std::string flatJpeg(int w, int h, bool progressive = false, int sampling = 2) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);  // an encoder error ends the test program
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 10, TRUE);
  cinfo.comp_info[0].h_samp_factor = sampling;
  cinfo.comp_info[0].v_samp_factor = sampling;
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(w) * 3, 128);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), length);
  std::free(buffer);
  return out;
}

// `jpeg` (progressive) with its last scan repeated until it has `scans` scans: decoders take the
// repeats (with a warning) and walk the picture once more for each.
inline std::string withScanCount(const std::string& jpeg, int scans) {
  int have = 0;
  size_t last = std::string::npos;
  for (size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos;
       at = jpeg.find("\xFF\xDA", at + 2)) {
    ++have;
    last = at;
  }
  const size_t eoi = jpeg.rfind("\xFF\xD9");
  if (last == std::string::npos || eoi == std::string::npos || eoi < last) return jpeg;
  std::string out = jpeg.substr(0, eoi);
  for (; have < scans; ++have) out += jpeg.substr(last, eoi - last);
  return out + jpeg.substr(eoi);
}

// `jpeg` with the size its frame header declares replaced (the scans stay as they were).
inline std::string withDeclaredSize(std::string jpeg, int w, int h) {
  for (size_t at = 2; at + 9 < jpeg.size();) {
    const auto marker = static_cast<uint8_t>(jpeg[at + 1]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      jpeg[at + 5] = static_cast<char>(h >> 8);
      jpeg[at + 6] = static_cast<char>(h & 0xFF);
      jpeg[at + 7] = static_cast<char>(w >> 8);
      jpeg[at + 8] = static_cast<char>(w & 0xFF);
      break;
    }
    at += 2 + (static_cast<uint8_t>(jpeg[at + 2]) << 8 | static_cast<uint8_t>(jpeg[at + 3]));
  }
  return jpeg;
}

inline void appendPngChunk(std::string& png, const char* type, const std::string& data) {
  auto be32 = [&png](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((v >> s) & 0xFF);
  };
  be32(static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  be32(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A `w` x `h` PNG of one colour, 8 bits a sample, `channels` 3 (RGB) or 4 (RGBA), deflated row by
// row. With `headerOnly` it stops after its header: enough for a decoder to judge its size.
inline std::string flatPng(int w, int h, int channels = 3, bool headerOnly = false) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}) {
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  }
  ihdr += std::string({8, static_cast<char>(channels == 4 ? 6 : 2), 0, 0, 0});
  appendPngChunk(png, "IHDR", ihdr);
  if (headerOnly) return png;
  std::string idat;
  z_stream z{};
  deflateInit(&z, 1);
  std::vector<uint8_t> row(1 + static_cast<size_t>(w) * channels, 160);
  row[0] = 0;  // no filter
  std::vector<uint8_t> chunk(1 << 16);
  for (int y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int rc = Z_OK;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  appendPngChunk(png, "IDAT", idat);
  appendPngChunk(png, "IEND", "");
  return png;
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// `data` with `hole` zero bytes at `at`, written as a hole where the file system allows (a file of
// gigabytes made in an instant).
inline void writeFileWithHole(const std::filesystem::path& path, const std::string& data, size_t at,
                              int64_t hole) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(at));
  out.seekp(hole, std::ios::cur);
  out.write(data.data() + at, static_cast<std::streamsize>(data.size() - at));
}

}  // namespace platform::thumbnails::samples

#endif  // PLATFORM_THUMBNAILS_SAMPLE_FILES_H_
