// What comes out for each kind of file on disk: the thumbnail table.
#include "platform/thumbnails/thumbnail_maker.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/thumbnails/video_frame.h"
#include "testing/temp_dir.h"

namespace platform::thumbnails {
namespace {

namespace fs = std::filesystem;
using samples::Pattern;

// The sample video used by the video tests; they run only when the thumbnailer program is present.
const fs::path kClip = fs::path(VELLUM_TEST_DATA_DIR) / "clip.mp4";

// Only checks that the configured program exists and is executable, the same check videoFramePng
// makes before spawning.
bool haveVideoThumbnailer() { return ::access(videoThumbnailerPath().c_str(), X_OK) == 0; }

// One file written under `name` and what makeThumbnail must make of it in a 250-pixel box.
struct Row {
  const char* name;
  std::string data;  // written to a file of that name
  // Expected: a thumbnail of this format and size, or (empty mime) an error of this code.
  ImageFormat source;
  const char* mime;
  int width, height;
  absl::StatusCode error = absl::StatusCode::kOk;
};

// The kind comes from the content, not the name. `named-wrongly.txt` holds a JPEG and gets a JPEG
// thumbnail, while `empty.jpg` has no bytes to sniff and gets Unimplemented. Bytes that sniff as a
// format but fail to decode give InvalidArgument.
TEST(ThumbnailTableTest, EveryKindOfFileGivesItsThumbnailOrAClearError) {
  testing_support::TempDir dir;
  const std::string png = samples::samplePng(64, 64);
  // Sizes fit the longest side to 250 and round. 1000 x 750 becomes 250 x 187.5, that is 188, and
  // 600 x 200 becomes 250 x 83. Orientation 6 turns the 400 x 300 photo upright into 188 x 250.
  // small.jpg and dot.gif stay at their own size, so a smaller picture is not enlarged. Pictures
  // with transparency come out as PNG, all others as JPEG.
  Row rows[] = {
      {"photo.jpg", samples::sampleJpeg(1000, 750, Pattern::kPhoto), ImageFormat::kJpeg,
       "image/jpeg", 250, 188},
      {"portrait.jpeg", samples::withExifOrientation(samples::sampleJpeg(400, 300), 6),
       ImageFormat::kJpeg, "image/jpeg", 188, 250},
      {"small.jpg", samples::sampleJpeg(100, 50), ImageFormat::kJpeg, "image/jpeg", 100, 50},
      {"wide.png", samples::samplePng(600, 200), ImageFormat::kPng, "image/jpeg", 250, 83},
      {"clear.png", samples::samplePng(300, 300, true), ImageFormat::kPng, "image/png", 250, 250},
      {"dot.gif", samples::sampleGif(), ImageFormat::kGif, "image/png", 1, 1},
      {"old.bmp", samples::sampleBmp(500, 500), ImageFormat::kBmp, "image/jpeg", 250, 250},
      {"scan.pdf", samples::samplePdf(200, 100), ImageFormat::kPdf, "image/jpeg", 250, 125},
      {"named-wrongly.txt", samples::sampleJpeg(20, 20), ImageFormat::kJpeg, "image/jpeg", 20, 20},
      {"notes.txt", "plain words", ImageFormat::kUnknown, "", 0, 0,
       absl::StatusCode::kUnimplemented},
      {"empty.jpg", "", ImageFormat::kUnknown, "", 0, 0, absl::StatusCode::kUnimplemented},
      {"half.png", png.substr(0, png.size() / 2), ImageFormat::kUnknown, "", 0, 0,
       absl::StatusCode::kInvalidArgument},
      {"fake.pdf", "%PDF-1.4\nnothing else", ImageFormat::kUnknown, "", 0, 0,
       absl::StatusCode::kInvalidArgument},
      {"broken.jpg", std::string("\xFF\xD8\xFF\xDB", 4) + std::string(64, '\x11'),
       ImageFormat::kUnknown, "", 0, 0, absl::StatusCode::kInvalidArgument},
  };
  // Every row writes its own file in the same directory, so one row's file cannot affect
  // another's.
  for (const Row& row : rows) {
    samples::writeFile(dir / row.name, row.data);
    absl::StatusOr<Thumbnail> t = makeThumbnail(dir / row.name, 250);
    // Error rows are checked by status code only; no thumbnail fields are read.
    if (row.error != absl::StatusCode::kOk) {
      EXPECT_EQ(t.status().code(), row.error) << row.name << ": " << t.status();
      continue;
    }
    ASSERT_TRUE(t.ok()) << row.name << ": " << t.status();
    EXPECT_EQ(t->source, row.source) << row.name;
    EXPECT_EQ(t->mimeType, row.mime) << row.name;
    EXPECT_EQ(t->width, row.width) << row.name;
    EXPECT_EQ(t->height, row.height) << row.name;
    // Sniffs the produced bytes to confirm the encoder matches the MIME type reported beside them.
    EXPECT_EQ(sniffFormat(t->data),
              std::string(row.mime) == "image/png" ? ImageFormat::kPng : ImageFormat::kJpeg)
        << row.name << ": the bytes are what the MIME type says";
  }
}

// A directory and a FIFO are both refused as not regular files. The FIFO has no writer, so the
// non-blocking open returns at once instead of waiting, and the test ends. A dangling link fails
// at open, so it reports NotFound like a missing file.
TEST(ThumbnailTableTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  testing_support::TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");
  EXPECT_EQ(makeThumbnail(dir / "folder", 250).status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(makeThumbnail(dir / "pipe.jpg", 250).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(makeThumbnail(dir / "dangling.jpg", 250).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(makeThumbnail(dir / "gone.jpg", 250).status().code(), absl::StatusCode::kNotFound);
}

// The width of 30 shows that the target picture was read through the link and was not enlarged to
// the box.
TEST(ThumbnailTableTest, ALinkToAPictureIsFollowed) {
  testing_support::TempDir dir;
  samples::writeFile(dir / "real.jpg", samples::sampleJpeg(30, 30));
  fs::create_symlink(dir / "real.jpg", dir / "link.jpg");
  absl::StatusOr<Thumbnail> t = makeThumbnail(dir / "link.jpg", 250);
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(t->width, 30);
}

// A PDF of one page and a large stream after it, exactly `size` bytes, most of them a hole.
void writePdfOfSize(const fs::path& path, int64_t size) {
  // The first call only measures the PDF text for a guessed stream length of size minus 4096. The
  // second asks for a stream of exactly size minus that text and learns where the gap goes. The
  // assert checks that the text length did not change when the number in it changed. The file then
  // gets a hole of the gap's length at gapAt, so it reaches `size` bytes without writing them.
  const size_t text = samples::samplePdf(200, 100, size - 4096).size();
  size_t gapAt = 0;
  const std::string pdf = samples::samplePdf(200, 100, size - static_cast<int64_t>(text), &gapAt);
  ASSERT_EQ(pdf.size(), text) << "the numbers kept their width";
  samples::writeFileWithHole(path, pdf, gapAt, size - static_cast<int64_t>(text));
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(path)), size);
}

// Each bound is inclusive. A JPEG padded to exactly 256 MiB and a PDF of exactly 1 GiB are taken,
// and one byte more of each is refused with ResourceExhausted. A box of 4096 is taken and 4097 is
// refused with InvalidArgument. The 400 x 300 photo gives width 250, and the 200 x 100 page drawn
// into the 4096 box gives width 4096.
TEST(ThumbnailBoundsTest, TheLargestFilesAndBoxAreTakenAndOneMoreIsRefused) {
  testing_support::TempDir dir;
  // A picture file read whole: a photo followed by zeros up to the bound (what follows a JPEG's
  // end is not read by its decoder, but it is read into memory).
  const std::string photo = samples::sampleJpeg(400, 300);
  samples::writeFile(dir / "at.jpg", photo);
  // resize_file fills with zeros after the JPEG's end. The decoder ignores them, but the whole
  // file still counts against the size bound.
  fs::resize_file(dir / "at.jpg", kMaxDecodedFileSize);
  samples::writeFile(dir / "past.jpg", photo);
  fs::resize_file(dir / "past.jpg", kMaxDecodedFileSize + 1);
  // A PDF is opened where it lies: a scanned book costs what its first page costs.
  writePdfOfSize(dir / "at.pdf", kMaxPdfFileSize);
  writePdfOfSize(dir / "past.pdf", kMaxPdfFileSize + 1);
  samples::writeFile(dir / "page.pdf", samples::samplePdf(200, 100));
  struct Case {
    const char* file;
    int box;
    absl::StatusCode code;
    int width;
  } cases[] = {
      {"at.jpg", 250, absl::StatusCode::kOk, 250},
      {"past.jpg", 250, absl::StatusCode::kResourceExhausted, 0},
      {"at.pdf", 250, absl::StatusCode::kOk, 250},
      {"past.pdf", 250, absl::StatusCode::kResourceExhausted, 0},
      {"page.pdf", kMaxThumbnailBox, absl::StatusCode::kOk, kMaxThumbnailBox},
      {"page.pdf", kMaxThumbnailBox + 1, absl::StatusCode::kInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Thumbnail> t = makeThumbnail(dir / c.file, c.box);
    EXPECT_EQ(t.status().code(), c.code) << c.file << " in " << c.box << ": " << t.status();
    if (t.ok()) {
      EXPECT_EQ(t->width, c.width) << c.file;
    }
  }
  // The in-memory entry point checks the box too, before looking at the bytes.
  EXPECT_EQ(makeThumbnailFromData(samples::samplePdf(), kMaxThumbnailBox + 1).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// saved_ is read when the fixture is built, before SetUp. TearDown puts it back, so a test that
// points the program elsewhere does not change the tests after it.
class VideoThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveVideoThumbnailer()) GTEST_SKIP() << "no " << videoThumbnailerPath();
  }
  void TearDown() override { setVideoThumbnailerPath(saved_); }
  fs::path saved_ = videoThumbnailerPath();
};

// The clip's frame fits the 250 box as 250 x 188, and with no transparency it is encoded as JPEG.
TEST_F(VideoThumbnailTest, AVideoGivesAFrameInTheBox) {
  absl::StatusOr<Thumbnail> t = makeThumbnail(kClip, 250);
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(t->source, ImageFormat::kVideo);
  EXPECT_EQ(t->mimeType, "image/jpeg");
  EXPECT_EQ(t->width, 250);
  EXPECT_EQ(t->height, 188);
}

// The damaged file makes the real program fail, so it gives some error. A path that is not
// executable fails the access check, and an empty path turns video thumbnails off; both give
// Unavailable before anything is spawned.
TEST_F(VideoThumbnailTest, ADamagedVideoOrNoThumbnailerIsAnError) {
  testing_support::TempDir dir;
  samples::writeFile(dir / "bad.mov", std::string("\0\0\0\x14"
                                                  "ftypqt  \0\0\0\0",
                                                  16) +
                                          std::string(300, 'z'));
  EXPECT_FALSE(makeThumbnail(dir / "bad.mov", 250).ok());

  setVideoThumbnailerPath(dir / "no-such-program");
  EXPECT_EQ(makeThumbnail(kClip, 250).status().code(), absl::StatusCode::kUnavailable);
  setVideoThumbnailerPath("");
  EXPECT_EQ(makeThumbnail(kClip, 250).status().code(), absl::StatusCode::kUnavailable);
}

// The script sleeps far longer than the 200 ms limit, so the poll loop reaches its deadline, kills
// the child and reports DeadlineExceeded. The relative path is refused with InvalidArgument before
// any child starts.
TEST_F(VideoThumbnailTest, AChildThatHangsIsKilledAtItsTimeLimit) {
  testing_support::TempDir dir;
  // A stand-in thumbnailer that never answers.
  const fs::path slow = dir / "slow";
  samples::writeFile(slow, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(slow, fs::perms::owner_all);
  setVideoThumbnailerPath(slow);
  VideoFrameOptions options;
  options.timeLimit = std::chrono::milliseconds(200);
  EXPECT_EQ(videoFramePng(kClip, options).status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(videoFramePng("relative.mp4").status().code(), absl::StatusCode::kInvalidArgument);
}

TEST_F(VideoThumbnailTest, AFrameOfTheLargestBoxIsTakenWholeAndOneByteMoreIsRefused) {
  // A noisy frame at the largest box compresses to about its stored size: a stand-in thumbnailer
  // prints exactly what the bound admits, then one byte more.
  testing_support::TempDir dir;
  // For box 4096 the bound is 67,112,960 raw bytes, plus 1,048,640, plus 65,536, which makes
  // 68,227,136. The script prints exactly that many zeros, then one byte more.
  const size_t limit = framePngLimit(kMaxThumbnailBox);
  for (size_t bytes : {limit, limit + 1}) {
    const fs::path program = dir / ("prints-" + std::to_string(bytes));
    samples::writeFile(program,
                       "#!/bin/sh\nexec head -c " + std::to_string(bytes) + " /dev/zero\n");
    fs::permissions(program, fs::perms::owner_all);
    setVideoThumbnailerPath(program);
    VideoFrameOptions options;
    options.box = kMaxThumbnailBox;
    // The row is about size: 65 MiB through a pipe is a thousand hand-overs between two processes,
    // which a loaded machine can stretch past the child's time limit (its own row is above), so
    // the limit is lifted to a ceiling against hanging.
    options.timeLimit = std::chrono::minutes(5);
    absl::StatusOr<std::string> png = videoFramePng(kClip, options);
    // Reaching the bound exactly is accepted; only a total above it is refused.
    if (bytes == limit) {
      ASSERT_TRUE(png.ok()) << png.status();
      EXPECT_EQ(png->size(), limit);
    } else {
      EXPECT_EQ(png.status().code(), absl::StatusCode::kResourceExhausted) << png.status();
    }
  }
  // The bound exceeds a 4096 x 4096 frame at 4 bytes a pixel, which is 67,108,864 bytes.
  EXPECT_GT(limit, size_t{kMaxThumbnailBox} * kMaxThumbnailBox * 4) << "a 4096-pixel RGBA frame";
}

// The script prints forever, so only the 1 MiB maxOutput, set in place of framePngLimit, can stop
// it; the read that would pass it ends with ResourceExhausted.
TEST_F(VideoThumbnailTest, AChildThatPrintsTooMuchIsStopped) {
  testing_support::TempDir dir;
  const fs::path chatty = dir / "chatty";
  samples::writeFile(chatty, "#!/bin/sh\nexec cat /dev/zero\n");
  fs::permissions(chatty, fs::perms::owner_all);
  setVideoThumbnailerPath(chatty);
  VideoFrameOptions options;
  options.maxOutput = 1 << 20;
  EXPECT_EQ(videoFramePng(kClip, options).status().code(), absl::StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace platform::thumbnails
