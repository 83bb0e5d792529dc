// The thumbnail fetcher: what each kind of file gets, the cache, and delivery on the main queue.
#include "app/thumbnail_fetcher.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/file.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/thumbnails/video_frame.h"
#include "platform/uikit/application.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace samples = platform::thumbnails::samples;
using platform::URL;
using Image = ThumbnailFetcher::Image;

class ThumbnailFetcherTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Writes `content` to a file in the temporary folder and returns its file URL; tests call it
  // again to recreate a file under the same name.
  URL file(const std::string& name, const std::string& content) {
    samples::writeFile(dir_ / name, content);
    return *URL::fileURL(dir_ / name);
  }
  // Asks for `url` and drains the queues; the one image delivered.
  Image fetch(const URL& url) {
    std::vector<Image> delivered;
    // `delivered` is captured by reference; the completion can only run inside runUntilIdle below,
    // while it still exists.
    fetcher_->fetchThumbnail(url, [&](const Image& image) {
      EXPECT_TRUE(platform::dispatch::isMainThread());
      delivered.push_back(image);
    });
    EXPECT_TRUE(delivered.empty()) << "never delivered inside the call";
    runtime_->runUntilIdle();
    EXPECT_EQ(delivered.size(), 1u);
    return delivered.empty() ? nullptr : delivered[0];
  }

  platform::uikit::ScopedApplication app_;
  testing_support::TempDir dir_;
  std::shared_ptr<ThumbnailFetcher> fetcher_ = ThumbnailFetcher::make();
};

TEST_F(ThumbnailFetcherTest, EachKindOfFileGetsItsThumbnailOrItsLargestIcon) {
  // A video gets a thumbnail only when the video thumbnailer is executable here; otherwise the
  // clip is expected to get the movie icon.
  const bool video = ::access(platform::thumbnails::videoThumbnailerPath().c_str(), X_OK) == 0;
  fs::copy_file(fs::path(VELLUM_TEST_DATA_DIR) / "clip.mp4", dir_ / "clip.mp4");
  fs::create_directory(dir_ / "album");
  // A link to a picture elsewhere: the vault does not follow it.
  testing_support::TempDir elsewhere;
  samples::writeFile(elsewhere.path() / "private.jpg", samples::sampleJpeg(40, 30));
  // The link lies in the vault's folder while its target does not; the fetcher sees it with lstat
  // and answers with the image icon without asking the generator.
  fs::create_symlink(elsewhere.path() / "private.jpg", dir_ / "link.jpg");
  struct Row {
    URL url;
    bool generated;  // else: the largest icon of the kind
    FileIconKind kind;
  } rows[] = {
      {file("photo.jpg", samples::sampleJpeg(800, 600)), true, FileIconKind::kImage},
      {file("shot.png", samples::samplePng(40, 30)), true, FileIconKind::kImage},
      {file("scan.pdf", samples::samplePdf()), true, FileIconKind::kPDF},
      {*URL::fileURL(dir_ / "clip.mp4"), video, FileIconKind::kMovie},
      {file("notes.txt", "words"), false, FileIconKind::kText},
      {file("broken.jpg", "\xFF\xD8\xFF junk"), false, FileIconKind::kImage},
      // Past what a thumbnail may cost to decode: the picture keeps its icon.
      {file("bomb.png", samples::flatPng(60000, 60000, 3, /*headerOnly=*/true)), false,
       FileIconKind::kImage},
      {file("bomb.jpg", samples::withDeclaredSize(samples::flatJpeg(64, 64, true), 30000, 30000)),
       false, FileIconKind::kImage},
      {file("empty.pdf", ""), false, FileIconKind::kPDF},
      {*URL::fileURL(dir_ / "album", true), false, FileIconKind::kFolder},
      {*URL::fileURL(dir_ / "missing.mov"), false, FileIconKind::kMovie},
      {*URL::fileURL(dir_ / "link.jpg"), false, FileIconKind::kImage},
  };
  size_t generated = 0;
  for (const Row& row : rows) {
    Image image = fetch(row.url);
    ASSERT_TRUE(image) << row.url.string();
    if (row.generated) {
      ++generated;
      // A generated picture describes itself by its file name, which tells a thumbnail from an
      // icon, and it must now be cached under its URL.
      EXPECT_EQ(image->description(), "thumbnail of " + row.url.lastPathComponent());
      EXPECT_EQ(fetcher_->cachedImage(row.url), image) << row.url.string();
    } else {
      EXPECT_EQ(image, fileIcon(row.kind, FileIconSize::kLargest)) << row.url.string();
      EXPECT_EQ(fetcher_->cachedImage(row.url), nullptr) << "icons are never cached";
    }
  }
  // Only generated rows add entries, so the count is 4 with a working video thumbnailer and 3
  // without.
  EXPECT_EQ(fetcher_->cacheCount(), generated);
  // Only missing.mov fails as not found; the other rows that end with an icon print nothing.
  EXPECT_EQ(app_.app()->consoleLines(),
            std::vector<std::string>{"No thumbnail for \"missing.mov\": the file is gone"});
}

TEST_F(ThumbnailFetcherTest, ACachedThumbnailSkipsTheGeneratorButStillArrivesLater) {
  const URL url = file("photo.jpg", samples::sampleJpeg(300, 300));
  Image first = fetch(url);
  fetcher_->fetchThumbnail(url, [](const Image&) {});
  // A cached thumbnail skips the generator yet is still posted to the main queue instead of being
  // handed over at once.
  EXPECT_EQ(runtime_->pendingCount(), 1u) << "only the delivery on the main queue";
  runtime_->runUntilIdle();
  EXPECT_EQ(fetch(url), first);
}

TEST_F(ThumbnailFetcherTest, TwoRequestsForAnUncachedFileBothReachTheGenerator) {
  const URL url = file("photo.jpg", samples::sampleJpeg(300, 300));
  int delivered = 0;
  fetcher_->fetchThumbnail(url, [&](const Image&) { ++delivered; });
  fetcher_->fetchThumbnail(url, [&](const Image&) { ++delivered; });
  // Neither request finds a cache entry, since entries are written only when an answer is handled
  // on the main queue.
  EXPECT_EQ(runtime_->pendingCount(), 2u) << "two generator requests";
  runtime_->runUntilIdle();
  EXPECT_EQ(delivered, 2);
  // Both answers write the same URL key, so one entry remains.
  EXPECT_EQ(fetcher_->cacheCount(), 1u);
}

TEST_F(ThumbnailFetcherTest, AFailureIsTriedAgainOnTheNextRequest) {
  const URL url = file("later.jpg", "not yet a picture");
  // The icon is not cached, so the next request for the rewritten file goes back to the generator.
  EXPECT_EQ(fetch(url), fileIcon(FileIconKind::kImage, FileIconSize::kLargest));
  fs::remove(dir_ / "later.jpg");
  file("later.jpg", samples::sampleJpeg(50, 50));
  Image image = fetch(url);
  EXPECT_EQ(image->mimeType(), "image/jpeg");
}

TEST_F(ThumbnailFetcherTest, AFileReplacedUnderTheSameNameGetsANewThumbnail) {
  const URL url = file("a.jpg", samples::sampleJpeg(100, 100));
  Image old = fetch(url);
  ASSERT_EQ(fetcher_->cachedImage(url), old);
  fs::remove(dir_ / "a.jpg");
  file("a.jpg", samples::sampleJpeg(60, 30));
  // cachedImage compares the stored identity with the new file's, finds they differ and erases the
  // entry.
  EXPECT_EQ(fetcher_->cachedImage(url), nullptr) << "the cached picture was of another file";
  Image fresh = fetch(url);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->size(), (platform::uikit::CGSize{60, 30}));
  fs::remove(dir_ / "a.jpg");
  EXPECT_EQ(fetcher_->cachedImage(url), nullptr) << "nor is a deleted file's";
}

// The cache keeps the thumbnails of the files listed now, however many came and went.
TEST_F(ThumbnailFetcherTest, OnlyTheThumbnailsOfTheFilesListedNowAreKept) {
  const URL kept = file("kept.jpg", samples::sampleJpeg(40, 40));
  const URL gone = file("gone.jpg", samples::sampleJpeg(40, 40));
  const Image image = fetch(kept);
  fetch(gone);
  ASSERT_EQ(fetcher_->cacheCount(), 2u);
  fs::remove(dir_ / "gone.jpg");
  // keepOnly goes by the given list alone; whether gone.jpg still exists plays no part.
  fetcher_->keepOnly({kept});
  EXPECT_EQ(fetcher_->cacheCount(), 1u);
  EXPECT_EQ(fetcher_->cachedImage(kept), image);
}

TEST_F(ThumbnailFetcherTest, AFetcherGoneBeforeTheAnswerStillDeliversButKeepsNothing) {
  const URL url = file("photo.jpg", samples::sampleJpeg(100, 100));
  Image delivered;
  fetcher_->fetchThumbnail(url, [&](const Image& image) { delivered = image; });
  std::weak_ptr<ThumbnailFetcher> weak = fetcher_;
  // The pending generator answer holds the fetcher only weakly, so this drops its last strong
  // reference before the queues run.
  fetcher_.reset();
  runtime_->runUntilIdle();
  // finishRequest cannot lock the destroyed fetcher and caches nothing, but the completion still
  // gets the JPEG thumbnail.
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->mimeType(), "image/jpeg");
}

}  // namespace
