// Small sample files for tests and benchmarks, made in memory: pictures written by stb_image_write
// (an encoder independent of the decoders under test), a one-page PDF written by hand with a
// correct cross-reference table, a tiny GIF, and EXIF orientation patched into a JPEG. Header-only;
// link the `platform_thumbnails_samples` target. Not for production code.
#ifndef PLATFORM_THUMBNAILS_SAMPLE_FILES_H_
#define PLATFORM_THUMBNAILS_SAMPLE_FILES_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A one-page PDF of `width` x `height` points holding a red rectangle over its left half.
inline std::string samplePdf(double width = 200, double height = 100) {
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
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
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

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace platform::thumbnails::samples

#endif  // PLATFORM_THUMBNAILS_SAMPLE_FILES_H_
