// The pickers: what reaches the delegate, and what is refused before it does.
#include "platform/uikit/pickers.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace platform::uikit {
namespace {

namespace fs = std::filesystem;

// One object serves as both delegates. `cancelled` counts document and image picker cancellations
// together, and each pick is kept whole, as one vector of URLs or one info map.
struct Recorder : UIDocumentPickerDelegate, UIImagePickerControllerDelegate {
  std::vector<std::vector<URL>> picked;
  std::vector<UIImagePickerInfo> infos;
  int cancelled = 0;
  void documentPickerDidPickDocumentsAtURLs(UIDocumentPickerViewController&,
                                            const std::vector<URL>& urls) override {
    picked.push_back(urls);
  }
  void documentPickerWasCancelled(UIDocumentPickerViewController&) override { ++cancelled; }
  void imagePickerControllerDidFinishPickingMediaWithInfo(UIImagePickerController&,
                                                          const UIImagePickerInfo& info) override {
    infos.push_back(info);
  }
  void imagePickerControllerDidCancel(UIImagePickerController&) override { ++cancelled; }
};

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of `pattern`,
    // which then holds the new directory's name.
    std::string pattern = (fs::temp_directory_path() / "pickers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Only the files' existence matters to the pickers, so each file gets a single byte.
    for (const char* name : {"a.jpg", "b.mov"}) std::ofstream(dir_ / name) << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The tests also build URLs for files never created, such as missing.txt, so they rely on
  // fileURL succeeding for any path in the directory.
  URL url(const char* name) const { return *URL::fileURL(dir_ / name); }

  fs::path dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(PickerTest, DocumentPickerHandsOverThePickedURLsInOrder) {
  UIDocumentPickerViewController picker({"public.item"}, UIDocumentPickerMode::kImport);
  picker.setDelegate(recorder_);
  // Without this the two-URL pick would be refused, since multiple selection is off by default.
  picker.setAllowsMultipleSelection(true);
  EXPECT_TRUE(picker.pick({url("b.mov"), url("a.jpg")}).ok());
  ASSERT_EQ(recorder_->picked.size(), 1u);
  EXPECT_EQ(recorder_->picked[0], (std::vector<URL>{url("b.mov"), url("a.jpg")}));
  picker.cancel();
  EXPECT_EQ(recorder_->cancelled, 1);
}

TEST_F(PickerTest, DocumentPickerRefusesWhatTheUserCouldNotHavePicked) {
  UIDocumentPickerViewController picker({"public.item"}, UIDocumentPickerMode::kImport);
  picker.setDelegate(recorder_);
  EXPECT_FALSE(picker.pick({}).ok());
  // Both files exist, so the refusal comes only from the count, because allowsMultipleSelection is
  // left false.
  EXPECT_FALSE(picker.pick({url("a.jpg"), url("b.mov")}).ok()) << "single selection";
  EXPECT_FALSE(picker.pick({url("missing.txt")}).ok());
  // A web URL fails checkPickedFile's local-file check.
  EXPECT_FALSE(picker.pick({*URL::parse("https://example.com/a.jpg")}).ok());
  EXPECT_TRUE(recorder_->picked.empty());
  // The earlier refusals left no state behind: a valid single pick still succeeds.
  EXPECT_TRUE(picker.pick({url("a.jpg")}).ok());
}

TEST_F(PickerTest, APickerWhoseDelegateIsGoneTellsNobody) {
  UIDocumentPickerViewController picker({"public.item"}, UIDocumentPickerMode::kImport);
  picker.setDelegate(recorder_);
  // The picker holds its delegate weakly and the fixture held the only strong reference. The
  // Recorder is destroyed here, and both calls below reach no one without failing.
  recorder_.reset();
  EXPECT_TRUE(picker.pick({url("a.jpg")}).ok());
  picker.cancel();
}

TEST_F(PickerTest, ImagePickerReportsPhotosAndMoviesUnderTheirKeys) {
  UIImagePickerController picker;
  picker.setDelegate(recorder_);
  // The order of media types does not matter, because pickMedia only searches the list.
  picker.setMediaTypes({kPickerMediaTypeMovie, kPickerMediaTypeImage});
  EXPECT_TRUE(picker.pickImage(url("a.jpg")).ok());
  EXPECT_TRUE(picker.pickMovie(url("b.mov")).ok());
  ASSERT_EQ(recorder_->infos.size(), 2u);
  EXPECT_EQ(recorder_->infos[0],
            (UIImagePickerInfo{{UIImagePickerControllerMediaType, std::string("public.image")},
                               {UIImagePickerControllerImageURL, url("a.jpg")}}));
  EXPECT_EQ(recorder_->infos[1],
            (UIImagePickerInfo{{UIImagePickerControllerMediaType, std::string("public.movie")},
                               {UIImagePickerControllerMediaURL, url("b.mov")}}));
}

TEST_F(PickerTest, ImagePickerRefusesMediaItDoesNotOfferAndTheCameraIsNotHere) {
  UIImagePickerController picker;
  picker.setDelegate(recorder_);
  picker.setMediaTypes({kPickerMediaTypeMovie});
  EXPECT_FALSE(picker.pickImage(url("a.jpg")).ok());
  // The movie type is offered here, so this fails on the file check alone.
  EXPECT_FALSE(picker.pickMovie(url("missing.mov")).ok());
  picker.setSourceType(UIImagePickerControllerSourceType::kCamera);
  EXPECT_FALSE(
      UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceType::kCamera));
  // b.mov exists and movies are offered, so only the unavailable camera source refuses this pick.
  EXPECT_FALSE(picker.pickMovie(url("b.mov")).ok());
  EXPECT_TRUE(recorder_->infos.empty());
  picker.cancel();
  EXPECT_EQ(recorder_->cancelled, 1);
}

}  // namespace
}  // namespace platform::uikit
