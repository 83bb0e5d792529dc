// The file model: the type table, what a URL says about its file, and the document icons.
#include <filesystem>
#include <set>
#include <string>

#include "absl/hash/hash.h"
#include "app/file.h"
#include "app/file_types.h"
#include "app/url_extension.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/formatters.h"
#include "platform/thumbnails/image_codec.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/uikit/application.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::URL;

// Dereferences without checking, so every path here must make a valid file URL; dir marks a
// directory URL.
URL fileURL(const fs::path& p, bool dir = false) { return *URL::fileURL(p, dir); }

// Each row gives a file name, its expected MIME type, whether it counts as image and as movie, and
// the icon kind's name. backup.tar.gz is judged by its last extension only, and names with no
// usable extension fall to octet-stream.
TEST(TypeTableTest, NamesGiveTypesByTheTableAlone) {
  struct Row {
    const char* name;
    const char* mime;
    bool image, movie;
    const char* kind;
  } rows[] = {
      {"photo.jpg", "image/jpeg", true, false, "image"},
      {"PHOTO.JPEG", "image/jpeg", true, false, "image"},
      {"shot.png", "image/png", true, false, "image"},
      {"anim.gif", "image/gif", true, false, "image"},
      {"old.bmp", "image/bmp", true, false, "image"},
      {"live.heic", "image/heic", true, false, "image"},
      {"scan.tiff", "image/tiff", true, false, "image"},
      {"clip.mov", "video/quicktime", false, true, "movie"},
      {"clip.MP4", "video/mp4", false, true, "movie"},
      {"clip.m4v", "video/x-m4v", false, true, "movie"},
      {"film.mkv", "video/x-matroska", false, true, "movie"},
      {"old.avi", "video/avi", false, true, "movie"},
      {"song.mp3", "audio/mpeg", false, false, "audio"},
      {"scan.pdf", "application/pdf", false, false, "pdf"},
      {"notes.txt", "text/plain", false, false, "text"},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       false, false, "document"},
      {"backup.tar.gz", "application/gzip", false, false, "archive"},
      {"notes", "application/octet-stream", false, false, "document"},
      {"weird.xyz", "application/octet-stream", false, false, "document"},
      {".hidden", "application/octet-stream", false, false, "document"},
      {"trailing.", "application/octet-stream", false, false, "document"},
  };
  testing_support::TempDir dir;
  for (const Row& row : rows) {
    // Types come from the name: the file need not exist.
    const URL url = fileURL(dir / row.name);
    EXPECT_EQ(mimeType(url), row.mime) << row.name;
    EXPECT_EQ(isImageFile(url), row.image) << row.name;
    EXPECT_EQ(isMovieFile(url), row.movie) << row.name;
    // isAnyFile holds for every row, including names with no extension and files that do not
    // exist.
    EXPECT_TRUE(isAnyFile(url));
    EXPECT_STREQ(name(fileIconKind(url)), row.kind) << row.name;
  }
}

// Each identifier, extension and MIME type may appear only once in the table, since a second
// insert fails. Looking up each tag must return the type that lists it.
TEST(TypeTableTest, EveryTagBelongsToOneTypeAndMimeTypesRoundTrip) {
  std::set<std::string> extensions, mimes, identifiers;
  for (const UniformType& t : uniformTypeTable()) {
    EXPECT_TRUE(identifiers.insert(std::string(t.identifier)).second) << t.identifier;
    for (std::string_view e : t.extensions) {
      EXPECT_TRUE(extensions.insert(std::string(e)).second) << "extension " << e << " twice";
      EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, e),
                t.identifier);
    }
    for (std::string_view m : t.mimeTypes) {
      EXPECT_TRUE(mimes.insert(std::string(m)).second) << "MIME type " << m << " twice";
      EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, m), t.identifier);
    }
    // Every parent named in conformsTo must itself be a row of the table.
    for (std::string_view parent : t.conformsTo) {
      EXPECT_TRUE(std::any_of(uniformTypeTable().begin(), uniformTypeTable().end(),
                              [&](const UniformType& u) { return u.identifier == parent; }))
          << t.identifier << " conforms to unknown " << parent;
    }
    // Every type must reach kUTTypeItem or kUTTypeContent through its parents.
    EXPECT_TRUE(UTTypeConformsTo(t.identifier, kUTTypeItem) ||
                UTTypeConformsTo(t.identifier, kUTTypeContent))
        << t.identifier << " hangs outside the hierarchy";
  }
}

TEST(TypeTableTest, LookUpsAndConformance) {
  // Lookups ignore case for extensions ("JPG") and MIME types ("Image/PNG").
  EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "JPG"),
            "public.jpeg");
  EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, "Image/PNG"), "public.png");
  // The generic byte-stream MIME type maps to kUTTypeData.
  EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, "application/octet-stream"),
            kUTTypeData);
  // With a conforming-to filter that the match fails, such as jpg under movie, the result is
  // nullopt.
  EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "jpg",
                                                  std::string_view(kUTTypeMovie)),
            std::nullopt);
  // An empty tag and an unknown tag class both give no type.
  EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, ""), std::nullopt);
  EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag("public.other-class", "jpg"), std::nullopt);
  // The preferred extension of public.jpeg is "jpeg", not "jpg". An abstract type such as
  // public.image has no MIME tag, and neither does an unknown type.
  EXPECT_EQ(UTTypeCopyPreferredTagWithClass("public.jpeg", kUTTagClassFilenameExtension), "jpeg");
  EXPECT_EQ(UTTypeCopyPreferredTagWithClass("public.image", kUTTagClassMIMEType), std::nullopt);
  EXPECT_EQ(UTTypeCopyPreferredTagWithClass("dyn.unknown", kUTTagClassMIMEType), std::nullopt);
  EXPECT_TRUE(UTTypeConformsTo("public.jpeg", kUTTypeData));
  EXPECT_TRUE(UTTypeConformsTo("public.folder", kUTTypeItem));
  // An unknown dynamic type conforms to itself but not to kUTTypeItem.
  EXPECT_TRUE(UTTypeConformsTo("dyn.unknown", "dyn.unknown"));
  EXPECT_FALSE(UTTypeConformsTo("dyn.unknown", kUTTypeItem));
  // Conformance runs only up the hierarchy: an MPEG-4 is no image, and plain data is no image.
  EXPECT_FALSE(UTTypeConformsTo("public.mpeg-4", kUTTypeImage));
  EXPECT_FALSE(UTTypeConformsTo(kUTTypeData, kUTTypeImage));
}

// The manual runtime gives a clock the tests can advance; the scoped application collects the
// lines the helpers print to the console.
class UrlExtensionTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  platform::uikit::ScopedApplication app_;
  testing_support::TempDir dir_;
  std::vector<std::string> console() const { return app_.app()->consoleLines(); }
};

TEST_F(UrlExtensionTest, AFolderSizeIsTheSumOfWhatItHolds) {
  fs::create_directories(dir_ / "docs" / "empty");
  platform::thumbnails::samples::writeFile(dir_ / "docs" / "ten", std::string(10, 'a'));
  platform::thumbnails::samples::writeFile(dir_ / "docs" / ".twenty", std::string(20, 'b'));
  // The size adds up recursively: 10 + 20 = 30. The hidden file counts, and the empty folder adds
  // 0.
  EXPECT_EQ(totalFileSize(fileURL(dir_ / "docs", true)), 30u) << "hidden entries count";
  const URL docs = fileURL(dir_ / "docs", true);
  // The first console line lists the entries of docs as .twenty, empty/, ten, with the folder
  // marked by a trailing slash; the last line comes from listing the empty sub-folder.
  EXPECT_EQ(console().front(), "Contents: [" + docs.string() + ".twenty, " + docs.string() +
                                   "empty/, " + docs.string() + "ten]");
  EXPECT_EQ(console().back(), "Contents: []") << "the empty sub-folder lists nothing";
  EXPECT_EQ(totalFileSize(fileURL(dir_ / "docs" / "empty", true)), 0u);
  EXPECT_EQ(totalFileSize(fileURL(dir_ / "docs" / "ten")), 10u);
}

// The item on disk decides, not its name. A folder named folder.jpg is a folder, and a symlink
// reports public.symlink, not its target's PNG type. A file with no extension is public.data,
// while a missing file or a non-file URL has no type.
TEST_F(UrlExtensionTest, TypeIdentifierComesFromTheItem) {
  fs::create_directory(dir_ / "folder.jpg");
  platform::thumbnails::samples::writeFile(dir_ / "a.png", "x");
  platform::thumbnails::samples::writeFile(dir_ / "plain", "x");
  fs::create_symlink(dir_ / "a.png", dir_ / "link.png");
  EXPECT_EQ(typeIdentifier(fileURL(dir_ / "folder.jpg")), "public.folder");
  EXPECT_TRUE(isFolder(fileURL(dir_ / "folder.jpg")));
  EXPECT_EQ(typeIdentifier(fileURL(dir_ / "a.png")), "public.png");
  EXPECT_EQ(typeIdentifier(fileURL(dir_ / "plain")), "public.data");
  EXPECT_EQ(typeIdentifier(fileURL(dir_ / "link.png")), "public.symlink");
  EXPECT_EQ(typeIdentifier(fileURL(dir_ / "missing")), std::nullopt);
  EXPECT_FALSE(isFolder(fileURL(dir_ / "missing")));
  EXPECT_EQ(typeIdentifier(*URL::parse("https://example.com/a.png")), std::nullopt);
  EXPECT_TRUE(console().empty()) << "the type identifier prints nothing";
}

TEST_F(UrlExtensionTest, AFileDeletedBeforeUseTakesEveryFallback) {
  const URL gone = fileURL(dir_ / "gone.jpg");
  // Advancing the clock 5 hours shows the date fallbacks follow the clock's current time rather
  // than some fixed value.
  runtime_->manualClock()->advance(std::chrono::hours(5));
  EXPECT_EQ(modificationDate(gone), runtime_->clock()->now());
  EXPECT_EQ(creationDate(gone), runtime_->clock()->now());
  EXPECT_TRUE(console().empty()) << "the sort keys print nothing";
  EXPECT_EQ(formattedDate(gone), std::nullopt);
  // formattedDate prints one FileAttribute error line for the missing file, and totalFileSize
  // prints a second and returns 0.
  ASSERT_EQ(console().size(), 1u);
  EXPECT_TRUE(console()[0].starts_with("FileAttribute error: ")) << console()[0];
  EXPECT_EQ(totalFileSize(gone), 0u);
  EXPECT_EQ(console().size(), 2u);
  EXPECT_EQ(storedCreationDate(gone), std::nullopt);
}

TEST_F(UrlExtensionTest, DatesOfAFileThatExists) {
  const fs::path p = dir_ / "a.txt";
  platform::thumbnails::samples::writeFile(p, "x");
  const URL url = fileURL(p);
  // A modification time of 1,600,000,000 seconds is set and must read back exactly.
  const platform::WallTime stamp{std::chrono::seconds(1'600'000'000)};
  ASSERT_TRUE(platform::FileManager::setModificationDate(p, stamp).ok());
  EXPECT_EQ(modificationDate(url), stamp);
  std::optional<platform::WallTime> created = storedCreationDate(url);
  if (!created) GTEST_SKIP() << "this file system records no birth time";
  // When a birth time is stored, creationDate returns it, and formattedDate matches a formatter
  // made with default options.
  EXPECT_EQ(creationDate(url), *created);
  auto formatter = platform::DateFormatter::create({});
  ASSERT_TRUE(formatter.ok());
  EXPECT_EQ(formattedDate(url), formatter->format(*created));
}

// Equality compares image identity, not content: the small and large icons differ, so these File
// values differ too.
TEST(FileTest, ANewThumbnailMakesADifferentValue) {
  testing_support::TempDir dir;
  const URL url = fileURL(dir / "a.jpg");
  File before{url, fileIcon(url, FileIconSize::kSmallest)};
  File same{url, before.thumbnail};
  File after{url, fileIcon(url, FileIconSize::kLargest)};
  EXPECT_EQ(before, same);
  // The hash uses the thumbnail's pointer, so equal values hash alike.
  EXPECT_EQ(absl::HashOf(before), absl::HashOf(same));
  EXPECT_NE(before, after);
  EXPECT_NE(absl::HashOf(before), absl::HashOf(after));
  // Two loads of the same picture are two images.
  File reloaded{url, platform::uikit::UIImage::withData(before.thumbnail->data(), "image/png",
                                                        before.thumbnail->size(), "copy")};
  EXPECT_NE(before, reloaded);
}

// Checks, for all eight kinds, that a repeated call returns the same pointer and the two sizes are
// separate images of 40 and 160 points. The large PNG must decode to 160 pixels wide with alpha.
TEST(FileIconTest, EachKindHasTwoSizesDrawnOnceAndReadableAsPng) {
  using platform::thumbnails::decodeImageThumbnail;
  for (FileIconKind kind :
       {FileIconKind::kFolder, FileIconKind::kImage, FileIconKind::kMovie, FileIconKind::kAudio,
        FileIconKind::kPDF, FileIconKind::kText, FileIconKind::kArchive, FileIconKind::kDocument}) {
    auto small = fileIcon(kind, FileIconSize::kSmallest);
    auto large = fileIcon(kind, FileIconSize::kLargest);
    EXPECT_EQ(small, fileIcon(kind, FileIconSize::kSmallest)) << "shared, not redrawn";
    EXPECT_NE(small, large);
    EXPECT_EQ(small->size(), (platform::uikit::CGSize{40, 40}));
    EXPECT_EQ(large->size(), (platform::uikit::CGSize{160, 160}));
    EXPECT_EQ(large->mimeType(), "image/png");
    auto bitmap = decodeImageThumbnail(reinterpret_cast<const uint8_t*>(large->data().data()),
                                       large->data().size(), 1000);
    ASSERT_TRUE(bitmap.ok()) << name(kind);
    EXPECT_EQ(bitmap->width, 160);
    EXPECT_TRUE(bitmap->hasAlpha()) << "icons are transparent around the shape";
    // Byte 3 is the alpha of pixel (0, 0), which lies outside every shape drawn, page or folder.
    EXPECT_EQ(bitmap->pixels[3], 0) << "top left corner is clear";
    EXPECT_EQ(large->description(), std::string(name(kind)) + " icon (large)");
  }
  testing_support::TempDir dir;
  // An existing folder's directory URL resolves to the cached folder icon of the same size.
  EXPECT_EQ(fileIcon(fileURL(dir.path(), true), FileIconSize::kSmallest),
            fileIcon(FileIconKind::kFolder, FileIconSize::kSmallest));
}

}  // namespace
