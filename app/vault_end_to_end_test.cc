// The vault end to end, headless: launch, set a password, import a photo, a video and a PDF through
// the document picker, browse them by tab, order and search, preview and share one, delete
// another, and find the rest after a relaunch over the same container.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_run_test_util.h"
#include "app/file_persistence.h"
#include "app/main_folder_view_model.h"
#include "app/marrowvellum_app.h"
#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/feedbacks/feedbacks_view.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/user_defaults.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/ui/driver.h"
#include "platform/ui/outline.h"
#include "platform/ui/ui_test_util.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
namespace uikit = platform::uikit;
namespace samples = platform::thumbnails::samples;
using namespace std::chrono_literals;

class VaultEndToEndTest : public AppRunTest {
 protected:
  bool shows(const std::string& name) { return driver().exists(ui::byId("cell:" + name)); }
  std::string outline() { return ui::outline(driver().snapshot()); }
  // A first launch: through the introduction, a password set, to the empty vault.
  void setAPasswordAndOpenTheEmptyVault() {
    for (const char* button : {"Continue", "Start", "Start"}) {
      ASSERT_OK(driver().tap(button));
      wait();
    }
    ASSERT_TRUE(driver().exists("Set a password to lock the app")) << driver().outline();
    enter("correct horse");
    enter("correct horse");
    ASSERT_OK(driver().tap("Continue"));
    driver().settle();
    ASSERT_TRUE(driver().exists("No Files")) << driver().outline();
  }

  testing_support::TempDir picked_;
};

TEST_F(VaultEndToEndTest, ImportBrowsePreviewShareDeleteAndRelaunch) {
  // First launch: the introduction stands over the set-password screen.
  ASSERT_TRUE(driver().exists("Welcome to Marrow Vellum")) << driver().outline();
  ASSERT_NO_FATAL_FAILURE(setAPasswordAndOpenTheEmptyVault());

  // Import through the document picker.
  samples::writeFile(picked_ / "photo.jpg", samples::sampleJpeg(1200, 900));
  samples::writeFile(picked_ / "scan.pdf", samples::samplePdf());
  fs::copy_file(fs::path(VELLUM_TEST_DATA_DIR) / "clip.mp4", picked_ / "clip.mp4");
  ASSERT_OK(driver().tap(ui::byId("import")));
  driver().settle();
  ASSERT_TRUE(driver().exists("Import from"));
  ASSERT_OK(driver().tap("Files"));
  wait();
  std::string picks;
  for (const char* name : {"photo.jpg", "clip.mp4", "scan.pdf"}) {
    picks += platform::URL::fileURL(picked_ / name)->string() + "\n";
  }
  ASSERT_OK(driver().perform("UIDocumentPickerViewController", "pick", picks));
  wait();
  EXPECT_FALSE(driver().exists("UIDocumentPickerViewController")) << "the sheet closed";

  // The first import asks the rating question; a yes asks for a review.
  ASSERT_TRUE(driver().exists("Enjoying Marrow Vellum?")) << driver().outline();
  ASSERT_OK(driver().tap(feedbacks::FeedbacksView::kPositiveTitle));
  wait();
  EXPECT_EQ(application().reviewRequests(), 1);

  // All three are listed, each under the tab of its kind.
  for (const char* name : {"photo.jpg", "clip.mp4", "scan.pdf"}) EXPECT_TRUE(shows(name)) << name;
  EXPECT_NE(outline().find("thumbnail of photo.jpg"), std::string::npos) << outline();
  EXPECT_NE(outline().find("thumbnail of scan.pdf"), std::string::npos);
  ASSERT_OK(driver().tap("Photos"));
  EXPECT_TRUE(shows("photo.jpg"));
  EXPECT_FALSE(shows("clip.mp4"));
  EXPECT_FALSE(shows("scan.pdf"));
  ASSERT_OK(driver().tap("Videos"));
  EXPECT_TRUE(shows("clip.mp4"));
  EXPECT_FALSE(shows("photo.jpg"));
  ASSERT_OK(driver().tap("All Files"));

  // Ordered by name, then narrowed by a search.
  ASSERT_OK(driver().tap(ui::byId("sort-menu")));
  ASSERT_OK(driver().choose("Name"));
  driver().settle();
  const std::string byName = outline();
  EXPECT_LT(byName.find("\"clip.mp4\""), byName.find("\"photo.jpg\""));
  EXPECT_LT(byName.find("\"photo.jpg\""), byName.find("\"scan.pdf\""));
  ASSERT_OK(driver().search("SCAN"));
  EXPECT_TRUE(shows("scan.pdf"));
  EXPECT_FALSE(shows("photo.jpg"));
  ASSERT_OK(driver().search(""));
  EXPECT_TRUE(shows("photo.jpg"));

  // Preview the photo, then share it from the preview half a second after it closed.
  ASSERT_OK(driver().tap(ui::byId("cell:photo.jpg")));
  driver().settle();
  auto preview = driver().find("QLPreviewController");
  ASSERT_TRUE(preview.ok()) << driver().outline();
  const fs::path vault = platform::storage::FileSystem::shared()->outputsPath();
  EXPECT_EQ(std::get<std::string>((*preview)->attr("url")),
            platform::URL::fileURL(vault / "photo.jpg")->string());
  ASSERT_OK(driver().tap(ui::byImage("square.and.arrow.up")));
  wait();
  ASSERT_OK(driver().completeShare(uikit::UIActivityTypeCopyToPasteboard));
  driver().settle();
  EXPECT_EQ(application().consoleLines().back(), "Shared");

  // Delete the video, and only the video.
  ASSERT_OK(driver().longPress(ui::byId("cell:clip.mp4")));
  ASSERT_OK(driver().choose("Delete"));
  driver().settle();
  EXPECT_FALSE(shows("clip.mp4"));
  EXPECT_TRUE(shows("photo.jpg"));
  EXPECT_TRUE(shows("scan.pdf"));
  EXPECT_TRUE(fs::exists(picked_ / "clip.mp4")) << "the picked original is untouched";

  // A relaunch opens on the lock screen and then shows what is left.
  quit();
  launch();
  ASSERT_TRUE(driver().exists("Enter the password to continue")) << driver().outline();
  enter("correct horse");
  driver().settle();
  EXPECT_TRUE(shows("photo.jpg")) << driver().outline();
  EXPECT_TRUE(shows("scan.pdf"));
  EXPECT_FALSE(shows("clip.mp4"));
}

// The vault locks while an import runs: the rating question the import's end brings waits for the
// unlock, so nothing stands over the lock screen and its password field takes the password.
TEST_F(VaultEndToEndTest, TheRatingQuestionOfAnImportThatEndedWhileLockedWaitsForTheUnlock) {
  ASSERT_NO_FATAL_FAILURE(setAPasswordAndOpenTheEmptyVault());

  samples::writeFile(picked_ / "note.txt", "a note");
  ASSERT_OK(driver().tap(ui::byId("import")));
  driver().settle();
  ASSERT_OK(driver().tap("Files"));
  wait();
  // Once the file has its name in the vault, the page is hidden: the lock comes before the
  // import's end is reported.
  std::shared_ptr<MarrowvellumApp> app = app_;
  FilePersistence::setCopyStepForTesting(0, {.named = [app](const std::string&) {
                                           platform::dispatch::mainQueue()->async([app] {
                                             app->scenePhaseChanged(ui::ScenePhase::kBackground);
                                           });
                                         }});
  const absl::Status picked =
      driver().perform("UIDocumentPickerViewController", "pick",
                       platform::URL::fileURL(picked_ / "note.txt")->string());
  FilePersistence::setCopyStepForTesting(0);
  ASSERT_OK(picked);
  wait();
  ASSERT_TRUE(driver().exists("Enter the password to continue")) << driver().outline();
  EXPECT_FALSE(driver().exists("Enjoying Marrow Vellum?")) << driver().outline();
  EXPECT_EQ(driver().scene()->rootViewController()->presentedViewController(), nullptr)
      << "nothing over the lock screen";

  enter("correct horse");
  wait();
  ASSERT_TRUE(driver().exists("Enjoying Marrow Vellum?")) << driver().outline();
  ASSERT_OK(driver().tap(feedbacks::FeedbacksView::kPositiveTitle));
  wait();
  EXPECT_TRUE(shows("note.txt")) << driver().outline();
}

// A name is at most 255 bytes in any script: a photo of the longest name comes into the vault
// through the picker, is listed with its thumbnail, previews and survives a relaunch. (No file of a
// longer name can exist here for the picker to hand in; the import refuses one all the same:
// FilePersistenceTest.TheLongestNamesAreImportedWholeAndOneByteMoreIsRefused.)
TEST_F(VaultEndToEndTest, TheLongestFileNameWorksThroughout) {
  ASSERT_NO_FATAL_FAILURE(setAPasswordAndOpenTheEmptyVault());

  std::string longest;  // 83 characters of 3 bytes, one of 2, then ".jpg": 255 bytes
  for (int i = 0; i < 83; ++i) longest += "\xE5\x86\x99";
  longest += "\xC3\xA9.jpg";
  ASSERT_EQ(longest.size(), 255u);
  const std::string photo = samples::sampleJpeg(640, 480);
  samples::writeFile(picked_ / longest, photo);
  ASSERT_OK(driver().tap(ui::byId("import")));
  driver().settle();
  ASSERT_OK(driver().tap("Files"));
  wait();
  ASSERT_OK(driver().perform("UIDocumentPickerViewController", "pick",
                             platform::URL::fileURL(picked_ / longest)->string()));
  wait();
  ASSERT_TRUE(driver().exists("Enjoying Marrow Vellum?")) << driver().outline();
  ASSERT_OK(driver().tap(feedbacks::FeedbacksView::kPositiveTitle));
  wait();
  EXPECT_FALSE(driver().exists(ui::byId("import-failures"))) << driver().outline();

  const fs::path vault = platform::storage::FileSystem::shared()->outputsPath();
  EXPECT_TRUE(shows(longest)) << driver().outline();
  EXPECT_NE(outline().find("thumbnail of " + longest), std::string::npos) << outline();
  EXPECT_TRUE(platform::readFile(vault / longest).value_or("") == photo);
  ASSERT_OK(driver().tap(ui::byId("cell:" + longest)));
  driver().settle();
  auto preview = driver().find("QLPreviewController");
  ASSERT_TRUE(preview.ok()) << driver().outline();
  EXPECT_EQ(std::get<std::string>((*preview)->attr("url")),
            platform::URL::fileURL(vault / longest)->string());

  quit();
  launch();
  enter("correct horse");
  driver().settle();
  EXPECT_TRUE(shows(longest)) << driver().outline();
  EXPECT_EQ(std::distance(fs::directory_iterator(vault), fs::directory_iterator()), 1);
}

}  // namespace
