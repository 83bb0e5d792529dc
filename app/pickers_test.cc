// The pickers as the screens use them: set-up of their controllers and what reaches the screen.
#include "app/pickers.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/ui/ui_test_util.h"
#include "testing/temp_dir.h"

namespace {

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using platform::URL;

// Tests show a picker and act on its node, found by the controller's class name. completed and
// dismissals record what reached the screen.
class PickersTest : public ui::testing::UiTest {
 protected:
  // Writes a real file, so the URL passes the controller's check that a picked file exists
  // locally.
  URL file(const std::string& name) {
    platform::thumbnails::samples::writeFile(dir_ / name, "x");
    return *URL::fileURL(dir_ / name);
  }
  PickedURLsAction record() {
    return [this](const std::vector<URL>& urls) { completed.push_back(urls); };
  }
  std::function<void()> dismissed() {
    return [this] { ++dismissals; };
  }

  testing_support::TempDir dir_;
  std::vector<std::vector<URL>> completed;
  int dismissals = 0;
};

TEST_F(PickersTest, DocPickerImportsAnythingAndHandsOverEveryPickedURL) {
  // Aggregate order: documentTypes, allowsMultipleSelection, onDismiss, onComplete.
  show(DocPicker{{"public.item"}, true, dismissed(), record()});
  auto node = driver().find("UIDocumentPickerViewController");
  ASSERT_TRUE(node.ok()) << node.status();
  EXPECT_EQ(std::get<std::string>((*node)->attr("documentTypes")), "public.item");
  EXPECT_EQ(std::get<std::string>((*node)->attr("mode")), "import");
  EXPECT_EQ(std::get<bool>((*node)->attr("allowsMultipleSelection")), true);

  const URL a = file("a.pdf"), b = file("b.jpg");
  // Two URLs in one value, one per line, arrive as a single completion in the same order.
  EXPECT_OK(
      driver().perform("UIDocumentPickerViewController", "pick", a.string() + "\n" + b.string()));
  EXPECT_EQ(completed, (std::vector<std::vector<URL>>{{a, b}}));
  EXPECT_OK(driver().perform("UIDocumentPickerViewController", "cancel"));
  EXPECT_EQ(dismissals, 1);
}

TEST_F(PickersTest, ARefusedPickReachesNoOne) {
  show(DocPicker{{"public.item"}, false, dismissed(), record()});
  const URL a = file("a.pdf"), b = file("b.jpg");
  // Each value is refused: two URLs for a single-selection picker, text that is not a URL, the
  // path of a file never written, and a file URL to nothing. perform still succeeds because a
  // refusal is only logged.
  for (const std::string& value : {a.string() + "\n" + b.string(), std::string("not a url"),
                                   (dir_ / "gone").string(), std::string("file:///no/such/file")}) {
    EXPECT_OK(driver().perform("UIDocumentPickerViewController", "pick", value));
  }
  EXPECT_TRUE(completed.empty());
}

TEST_F(PickersTest, ImagePickerOffersMoviesAndImagesAndReportsTheRightURL) {
  // A null coordinator lets the test inspect the controller's set-up without showing anything.
  auto controller = ImagePicker{record(), dismissed()}.makeUIViewController(nullptr);
  EXPECT_EQ(controller->sourceType(), uikit::UIImagePickerControllerSourceType::kPhotoLibrary);
  EXPECT_EQ(controller->mediaTypes(), (std::vector<std::string>{"public.movie", "public.image"}));
  EXPECT_EQ(controller->videoExportPreset(), "AVAssetExportPresetHighestQuality");

  show(ImagePicker{record(), dismissed()});
  const URL photo = file("IMG_0001.jpg"), movie = file("IMG_0002.mov");
  EXPECT_OK(driver().perform("UIImagePickerController", "pickImage", photo.string()));
  EXPECT_OK(driver().perform("UIImagePickerController", "pickMovie", movie.string()));
  EXPECT_OK(driver().perform("UIImagePickerController", "cancel"));
  // Each pick completes with exactly one URL, in the order of the actions.
  EXPECT_EQ(completed, (std::vector<std::vector<URL>>{{photo}, {movie}}));
  EXPECT_EQ(dismissals, 1);
}

TEST_F(PickersTest, PickerInfoWithoutAURLCompletesWithNothing) {
  ImagePickerCoordinator coordinator(record(), dismissed());
  uikit::UIImagePickerController picker;
  const URL photo = file("a.jpg"), movie = file("b.mov");
  // Info with a media type but no URL key still completes, with an empty list.
  coordinator.imagePickerControllerDidFinishPickingMediaWithInfo(
      picker, {{uikit::UIImagePickerControllerMediaType, std::string("public.image")}});
  // The ImageURL entry is a string, not a URL, so the media URL is used.
  coordinator.imagePickerControllerDidFinishPickingMediaWithInfo(
      picker, {{uikit::UIImagePickerControllerImageURL, std::string("not a URL object")},
               {uikit::UIImagePickerControllerMediaURL, movie}});
  // When both are URLs, the image URL wins.
  coordinator.imagePickerControllerDidFinishPickingMediaWithInfo(
      picker, {{uikit::UIImagePickerControllerImageURL, photo},
               {uikit::UIImagePickerControllerMediaURL, movie}});
  EXPECT_EQ(completed, (std::vector<std::vector<URL>>{{}, {movie}, {photo}}));
}

TEST_F(PickersTest, CameraPickerRecordsShortHighQualityVideoButThereIsNoCameraHere) {
  auto controller = CameraPicker{record(), dismissed()}.makeUIViewController(nullptr);
  EXPECT_EQ(controller->sourceType(), uikit::UIImagePickerControllerSourceType::kCamera);
  EXPECT_EQ(controller->mediaTypes(), std::vector<std::string>{"public.movie"});
  EXPECT_EQ(controller->cameraCaptureMode(),
            uikit::UIImagePickerControllerCameraCaptureMode::kVideo);
  EXPECT_EQ(controller->videoMaximumDuration(), 5.0);
  EXPECT_EQ(controller->videoQuality(), uikit::UIImagePickerControllerQualityType::kHigh);

  show(CameraPicker{record(), dismissed()});
  EXPECT_OK(driver().perform("UIImagePickerController", "pickMovie", file("v.mov").string()));
  // The camera controller refuses the movie, since this machine has no camera, yet cancel still
  // reaches onDismiss.
  EXPECT_TRUE(completed.empty());
  EXPECT_OK(driver().perform("UIImagePickerController", "cancel"));
  EXPECT_EQ(dismissals, 1);
}

}  // namespace
