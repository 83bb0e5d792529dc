// The platform's thumbnail generator: one answer per request, off the calling code, with the
// picture's size in points.
#include "platform/thumbnails/thumbnail_generator.h"

#include <memory>
#include <optional>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/thumbnails/sample_files.h"
#include "testing/temp_dir.h"

namespace platform::thumbnails {
namespace {

namespace fs = std::filesystem;

struct Answer {
  std::shared_ptr<const QLThumbnailRepresentation> representation;
  absl::Status status;
  int calls = 0;
};

class GeneratorTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  Answer ask(const fs::path& file, double scale = 1.0,
             unsigned types = kQLThumbnailRepresentationTypeThumbnail) {
    auto answer = std::make_shared<Answer>();
    QLThumbnailGenerationRequest request{*URL::fileURL(file), {250, 250}, scale, types};
    QLThumbnailGenerator::make()->generateBestRepresentation(
        request, [answer](auto representation, absl::Status status) {
          answer->representation = std::move(representation);
          answer->status = std::move(status);
          ++answer->calls;
        });
    EXPECT_EQ(answer->calls, 0) << "never answered inside the call";
    runtime_->runUntilIdle();
    EXPECT_EQ(answer->calls, 1);
    return *answer;
  }

  testing_support::TempDir dir_;
};

TEST_F(GeneratorTest, APhotoGivesAThumbnailRepresentationSizedInPoints) {
  samples::writeFile(dir_ / "photo.jpg", samples::sampleJpeg(1200, 900));
  Answer a = ask(dir_ / "photo.jpg", /*scale=*/2.0);
  ASSERT_TRUE(a.status.ok()) << a.status;
  ASSERT_TRUE(a.representation);
  EXPECT_EQ(a.representation->type(), kQLThumbnailRepresentationTypeThumbnail);
  const auto& image = a.representation->UIImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mimeType(), "image/jpeg");
  EXPECT_EQ(image->size(), (uikit::CGSize{250, 187.5})) << "500 x 375 pixels at scale 2";
  EXPECT_EQ(image->description(), "thumbnail of photo.jpg");
}

TEST_F(GeneratorTest, FailuresAnswerOnceWithNoRepresentation) {
  samples::writeFile(dir_ / "notes.txt", "words");
  samples::writeFile(dir_ / "photo.jpg", samples::sampleJpeg(20, 20));
  for (Answer a : {ask(dir_ / "notes.txt"), ask(dir_ / "missing.jpg"),
                   ask(dir_ / "photo.jpg", 1.0, kQLThumbnailRepresentationTypeIcon),
                   ask(dir_ / "photo.jpg", 0.0)}) {
    EXPECT_FALSE(a.status.ok());
    EXPECT_FALSE(a.representation);
  }
}

}  // namespace
}  // namespace platform::thumbnails
