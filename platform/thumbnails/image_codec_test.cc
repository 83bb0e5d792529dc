// Decoding at reduced size, fitting, orientation and sniffing, on pictures made by an independent
// encoder (stb_image_write).
#include "platform/thumbnails/image_codec.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/thumbnails/sample_files.h"

namespace platform::thumbnails {
namespace {

using samples::Pattern;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The colour at (x, y) of an RGB bitmap, as "r,g,b" rounded to what a JPEG can be trusted with.
std::string colourAt(const Bitmap& b, int x, int y) {
  const uint8_t* p = &b.pixels[(static_cast<size_t>(y) * b.width + x) * b.channels];
  auto q = [](uint8_t v) { return v > 200 ? "hi" : v < 55 ? "lo" : "mid"; };
  return std::string(q(p[0])) + "," + q(p[1]) + "," + q(p[2]);
}

TEST(FitIntoTest, KeepsAspectNeverGrowsNeverVanishes) {
  struct Case {
    int w, h, box;
    PixelSize want;
  } cases[] = {
      {4000, 3000, 250, {250, 188}}, {3000, 4000, 250, {188, 250}}, {100, 50, 250, {100, 50}},
      {250, 250, 250, {250, 250}},   {10000, 1, 250, {250, 1}},     {1, 10000, 250, {1, 250}},
      {0, 10, 250, {0, 0}},          {10, 10, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitInto(c.w, c.h, c.box), c.want) << c.w << "x" << c.h << " in " << c.box;
  }
}

TEST(JpegDecodeTest, ReducesALargePhotoToTheBoxAndKeepsItsPicture) {
  const std::string jpeg = samples::sampleJpeg(1600, 1200);
  absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(jpeg), jpeg.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 250);
  EXPECT_EQ(b->height, 188);
  EXPECT_EQ(b->channels, 3);
  EXPECT_EQ(colourAt(*b, 20, 90), "hi,lo,lo") << "left half red";
  EXPECT_EQ(colourAt(*b, 230, 90), "lo,lo,hi") << "right half blue";
}

TEST(JpegDecodeTest, SmallPicturesKeepTheirSizeAndGrayStaysGray) {
  const std::string jpeg = samples::sampleJpeg(90, 40, Pattern::kPhoto);
  absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(jpeg), jpeg.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 90);
  EXPECT_EQ(b->height, 40);
  EXPECT_EQ(b->channels, 3);

  // stb writes only colour JPEGs: a one-component JPEG comes from libjpeg itself.
  Bitmap gray{600, 300, 1, std::vector<uint8_t>(600 * 300, 90)};
  absl::StatusOr<std::string> grayJpeg = encodeJpeg(gray);
  ASSERT_TRUE(grayJpeg.ok());
  b = decodeJpegThumbnail(bytes(*grayJpeg), grayJpeg->size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->channels, 1);
  EXPECT_EQ(b->width, 250);
  EXPECT_EQ(b->height, 125);
}

TEST(JpegDecodeTest, ExifOrientationTurnsThePictureUpright) {
  // 80 x 40, left half red: "turn clockwise to view" puts the red half on top, 20 x 40 -> 40 x 80.
  const std::string jpeg = samples::withExifOrientation(samples::sampleJpeg(80, 40), 6);
  absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(jpeg), jpeg.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 40);
  EXPECT_EQ(b->height, 80);
  EXPECT_EQ(colourAt(*b, 20, 10), "hi,lo,lo");
  EXPECT_EQ(colourAt(*b, 20, 70), "lo,lo,hi");
}

TEST(OrientBitmapTest, EveryOrientationMovesTheTopLeftPixelWhereExifSays) {
  // A 3 x 2 picture whose pixels are numbered 0..5 row by row; each case says which original pixel
  // ends up at the top left and the size after.
  Bitmap b{3, 2, 1, {0, 1, 2, 3, 4, 5}};
  struct Case {
    int orientation;
    int w, h;
    std::vector<uint8_t> pixels;
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {9, 3, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Bitmap o = orientBitmap(b, c.orientation);
    EXPECT_EQ(o.width, c.w) << c.orientation;
    EXPECT_EQ(o.height, c.h) << c.orientation;
    EXPECT_EQ(o.pixels, c.pixels) << "orientation " << c.orientation;
  }
}

TEST(ExifOrientationTest, ReadsTheTagAndIgnoresWhatItCannotTrust) {
  const std::string good = samples::withExifOrientation(samples::sampleJpeg(8, 8), 8);
  // The APP1 payload starts after FF D8 FF E1 and the two length bytes.
  const std::string app1 =
      good.substr(6, (static_cast<uint8_t>(good[4]) << 8 | static_cast<uint8_t>(good[5])) - 2);
  EXPECT_EQ(exifOrientation(app1), 8);
  EXPECT_EQ(exifOrientation(app1.substr(0, 20)), 1) << "entry cut off";
  EXPECT_EQ(exifOrientation("Exif"), 1);
  EXPECT_EQ(exifOrientation(std::string("Exif\0\0XX*\0", 10)), 1) << "bad byte order";
  std::string outOfRange = app1;
  outOfRange[6 + 4] = '\x7F';  // IFD offset far past the end
  EXPECT_EQ(exifOrientation(outOfRange), 1);
}

TEST(ImageDecodeTest, PngGifBmpDecodeAndTransparencyIsKept) {
  const std::string png = samples::samplePng(600, 200, /*alpha=*/true);
  absl::StatusOr<Bitmap> b = decodeImageThumbnail(bytes(png), png.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 250);
  EXPECT_EQ(b->height, 83);
  EXPECT_TRUE(b->hasAlpha());
  EXPECT_EQ(b->pixels[3], 0) << "the left quarter is transparent";

  const std::string gif = samples::sampleGif();
  b = decodeImageThumbnail(bytes(gif), gif.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 1);

  const std::string bmp = samples::sampleBmp(30, 20);
  b = decodeImageThumbnail(bytes(bmp), bmp.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->channels, 3);
  EXPECT_EQ(colourAt(*b, 2, 10), "hi,lo,lo");
}

TEST(ImageDecodeTest, DamagedAndOversizedPicturesAreRefusedWithoutAllocatingThem) {
  const std::string png = samples::samplePng(64, 64);
  // A header that claims 100000 x 100000 pixels: refused from the header alone.
  std::string huge = png;
  huge.replace(16, 8, std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8));
  const std::string truncated = png.substr(0, png.size() / 2);
  const std::string jpegJunk = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'x');
  struct Case {
    const char* what;
    std::string data;
    bool jpeg;
  } cases[] = {
      {"huge png", huge, false}, {"truncated png", truncated, false},
      {"empty", "", false},      {"jpeg junk", jpegJunk, true},
      {"empty jpeg", "", true},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Bitmap> b = c.jpeg ? decodeJpegThumbnail(bytes(c.data), c.data.size(), 250)
                                      : decodeImageThumbnail(bytes(c.data), c.data.size(), 250);
    EXPECT_FALSE(b.ok()) << c.what;
  }
}

// The decode budget weighs what the decoder holds for a picture, not the size the file declares.
// Pictures are made at run time, of one flat colour, so that hundreds of megapixels stay small;
// the budget's largest honest rows at full cost are in bench/thumbnail_bench.cc.
TEST(DecodeBudgetTest, A200MegapixelPhotoIsDecodedAtItsSmallestScale) {
  // What a 200-megapixel phone camera writes (baseline, 4:2:0): at 1/8 it is 2040 x 1530 pixels.
  const std::string jpeg = samples::flatJpeg(16320, 12240);
  absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(jpeg), jpeg.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 250);
  EXPECT_EQ(b->height, 188);
  EXPECT_EQ(colourAt(*b, 125, 94), "mid,mid,mid");
}

TEST(DecodeBudgetTest, ProgressiveCoefficientsPastTheBudgetAreRefusedBeforeTheyAreTaken) {
  // A progressive picture keeps every coefficient until its last scan: 3 bytes a pixel at 4:2:0,
  // 6 at 4:4:4. Only the frame header is changed, so nothing past it would be decoded anyway: the
  // refusal comes when libjpeg asks for the arrays.
  struct Case {
    const char* what;
    int w, h, sampling;
  } cases[] = {
      {"4:2:0, 228 megapixels (654 MiB of coefficients)", 16320, 14000, 2},
      {"4:4:4, 200 megapixels (1.1 GiB)", 16320, 12240, 1},
      {"the largest JPEG libjpeg reads, 65500 x 65500", 65500, 65500, 2},
  };
  for (const Case& c : cases) {
    const std::string jpeg =
        samples::withDeclaredSize(samples::flatJpeg(64, 64, true, c.sampling), c.w, c.h);
    absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(jpeg), jpeg.size(), 250);
    EXPECT_EQ(b.status().code(), absl::StatusCode::kResourceExhausted) << c.what << b.status();
    EXPECT_NE(b.status().message().find("needs more than 640 MiB to decode"), std::string::npos)
        << b.status();
  }
  // A progressive photo of 12 megapixels (36 MB of coefficients) is taken whole.
  const std::string photo = samples::flatJpeg(4000, 3000, true);
  absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(photo), photo.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 250);
  // Past the largest size libjpeg reads at all: its own clear error.
  const std::string wide = samples::withDeclaredSize(samples::flatJpeg(64, 64), 65501, 64);
  b = decodeJpegThumbnail(bytes(wide), wide.size(), 250);
  EXPECT_EQ(b.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(b.status().message().find("65500"), std::string::npos) << b.status();
}

TEST(DecodeBudgetTest, AJpegOfMoreScansThanTheBoundIsRefused) {
  const std::string jpeg = samples::flatJpeg(64, 64, true);
  const std::string atBound = samples::withScanCount(jpeg, kMaxJpegScans);
  absl::StatusOr<Bitmap> b = decodeJpegThumbnail(bytes(atBound), atBound.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(colourAt(*b, 32, 32), "mid,mid,mid");
  const std::string past = samples::withScanCount(jpeg, kMaxJpegScans + 1);
  b = decodeJpegThumbnail(bytes(past), past.size(), 250);
  EXPECT_EQ(b.status().code(), absl::StatusCode::kResourceExhausted) << b.status();
  EXPECT_NE(b.status().message().find("more than 32 scans"), std::string::npos) << b.status();
}

TEST(DecodeBudgetTest, PicturesDecodedWholeAreWeighedByWhatStbImageHolds) {
  // A 600-dpi A3 colour scan, 7016 x 9920 (69.6 megapixels): the inflated rows and the pixels,
  // 6 bytes a pixel, 399 MiB.
  const std::string scan = samples::flatPng(7016, 9920);
  absl::StatusOr<Bitmap> b = decodeImageThumbnail(bytes(scan), scan.size(), 250);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->width, 177);
  EXPECT_EQ(b->height, 250);

  // Headers alone, at the edge of the budget: the one within it is decoded and fails for want of
  // data; the one past it is refused from its header. RGB holds 6 bytes a pixel, RGBA 8.
  struct Case {
    int w, h, channels;
    bool taken;
  } cases[] = {
      {10000, 11181, 3, true}, {10000, 11182, 3, false}, {10000, 8385, 4, true},
      {10000, 8386, 4, false}, {16000, 16000, 3, false},
  };
  for (const Case& c : cases) {
    const std::string png = samples::flatPng(c.w, c.h, c.channels, /*headerOnly=*/true);
    b = decodeImageThumbnail(bytes(png), png.size(), 250);
    const std::string message(b.status().message());
    if (c.taken) {
      EXPECT_EQ(b.status().code(), absl::StatusCode::kInvalidArgument) << b.status();
      EXPECT_NE(message.find("unreadable picture"), std::string::npos) << b.status();
    } else {
      EXPECT_EQ(b.status().code(), absl::StatusCode::kResourceExhausted) << b.status();
      EXPECT_NE(message.find("to decode, more than 640 MiB"), std::string::npos) << b.status();
    }
  }

  // GIF holds its frame and the background (4 bytes a pixel each), which pixels were drawn (1) and
  // the frame in 4 channels: 13 bytes a pixel, so 10000 x 5162 is just past the budget. BMP is read
  // straight into 3 channels: 20000 x 11184 is just past it. Refused from their headers.
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const std::string gif = "GIF89a" + le(10000, 2) + le(5162, 2) + std::string(3, '\0');
  const std::string bmp = "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(20000, 4) +
                          le(11184, 4) + le(1, 2) + le(24, 2) + std::string(24, '\0');
  for (const std::string& header : {gif, bmp}) {
    b = decodeImageThumbnail(bytes(header), header.size(), 250);
    EXPECT_EQ(b.status().code(), absl::StatusCode::kResourceExhausted) << b.status();
  }
}

TEST(EncodeTest, JpegAndPngRoundTripThroughTheDecoders) {
  Bitmap rgb{4, 2, 3, std::vector<uint8_t>(24, 200)};
  absl::StatusOr<std::string> jpeg = encodeJpeg(rgb);
  ASSERT_TRUE(jpeg.ok()) << jpeg.status();
  EXPECT_EQ(sniffFormat(*jpeg), ImageFormat::kJpeg);
  Bitmap rgba{2, 2, 4, std::vector<uint8_t>(16, 255)};
  absl::StatusOr<std::string> png = encodePng(rgba);
  ASSERT_TRUE(png.ok()) << png.status();
  absl::StatusOr<Bitmap> back = decodeImageThumbnail(bytes(*png), png->size(), 250);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->pixels, rgba.pixels);
  EXPECT_FALSE(encodeJpeg(Bitmap{}).ok());
  EXPECT_FALSE(encodePng(Bitmap{}).ok());
}

TEST(SniffFormatTest, FirstBytesDecideTheFormat) {
  struct Case {
    std::string head;
    ImageFormat want;
  } cases[] = {
      {samples::sampleJpeg(8, 8), ImageFormat::kJpeg},
      {samples::samplePng(8, 8), ImageFormat::kPng},
      {samples::sampleGif(), ImageFormat::kGif},
      {samples::sampleBmp(8, 8), ImageFormat::kBmp},
      {samples::samplePdf(), ImageFormat::kPdf},
      {"junk\n%PDF-1.7\n", ImageFormat::kPdf},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0",
                   16),
       ImageFormat::kVideo},
      {std::string("\0\0\0\x14"
                   "ftypqt  \0\0\0\0",
                   16),
       ImageFormat::kVideo},
      {std::string("\0\0\0\x08"
                   "wide\0\0\0\0",
                   12),
       ImageFormat::kVideo},
      {std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0",
                   16),
       ImageFormat::kUnknown},
      {std::string("\0\0\0\x18"
                   "ftypavif\0\0\0\0",
                   16),
       ImageFormat::kUnknown},
      {"\x1A\x45\xDF\xA3 matroska", ImageFormat::kVideo},
      {std::string("RIFF\x10\0\0\0AVI LIST", 16), ImageFormat::kVideo},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::kUnknown},
      {std::string("\0\0\x01\xBA\x44", 5), ImageFormat::kVideo},
      {"FLV\x01\x05", ImageFormat::kVideo},
      {"BM", ImageFormat::kUnknown},
      {"plain text", ImageFormat::kUnknown},
      {"", ImageFormat::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffFormat(c.head), c.want) << name(c.want) << ": " << c.head.substr(0, 12);
  }
}

}  // namespace
}  // namespace platform::thumbnails
