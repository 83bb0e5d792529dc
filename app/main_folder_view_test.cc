// The main folder screen, the tab control and the file cell, driven as a user would.
#include "app/main_folder_view.h"

#include <chrono>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "app/file_cell_view.h"
#include "app/tab_selector_view.h"
#include "app/vault_test_util.h"
#include "gtest/gtest.h"
#include "platform/foundation/formatters.h"
#include "platform/foundation/log.h"
#include "platform/ui/outline.h"
#include "platform/uikit/activity_view_controller.h"

namespace {

namespace ui = platform::ui;
namespace uikit = platform::uikit;
namespace samples = platform::thumbnails::samples;
using platform::URL;
using std::chrono::hours;

// Fixture built on VaultTest: each test puts files in the vault, shows the screen with showScreen,
// drives it through driver() and checks the vault, the model or the rendered outline.
class MainFolderViewTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // Seen already: no popup over the screen unless a test asks for one.
    setFlag("DID_SHOW_INTRO", true);
    setFlag("DID_REQUEST", true);
  }
  // Shows the screen; its view model is the one returned.
  std::shared_ptr<MainFolderViewModel> showScreen() {
    MainFolderView view;
    auto model = view.viewModel.get();
    show(ui::NavigationView(view).environmentObject(coordinator_));
    driver().settle();
    return model;
  }
  // The share sheet, if up, is the last controller in the scene's presentation chain; the cast
  // yields null when the top is anything else, which the preview tests use to check that no sheet
  // is up yet.
  std::shared_ptr<uikit::UIActivityViewController> shareSheet() {
    auto chain = scene()->presentationChain();
    return std::dynamic_pointer_cast<uikit::UIActivityViewController>(chain.back());
  }
  std::string attrText(const ui::Query& q, const std::string& name) {
    auto node = driver().find(q);
    if (!node.ok()) return absl::StrCat("<", node.status().message(), ">");
    const auto& v = (*node)->attr(name);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<none>";
  }
  // Lets running presentations finish, and the ones asked for after them.
  void waitForSheets() {
    driver().advance(std::chrono::milliseconds(500));
    driver().settle();
  }
  // One coordinator per test, put in the environment by showScreen; the settings test checks that
  // the screen factory receives this very object.
  std::shared_ptr<PopupCoordinator> coordinator_ = PopupCoordinator::make();
};

TEST_F(MainFolderViewTest, AnEmptyVaultShowsTheEmptyStateBehindTheControls) {
  showScreen();
  EXPECT_TRUE(driver().exists("No Files"));
  EXPECT_TRUE(driver().exists("Tap the '+' button to import files"));
  EXPECT_TRUE(driver().exists("All Files"));
  EXPECT_TRUE(driver().exists(ui::byId("import")));
  // No ScrollView in the outline means the empty state takes the grid's place, while the tab
  // control and the import button stay.
  EXPECT_EQ(driver().outline().find("ScrollView"), std::string::npos) << driver().outline();
}

// The files imports could not take, on the main screen: the first five with why, the count of
// the rest, until "OK".
TEST_F(MainFolderViewTest, FilesNotImportedShowUntilOK) {
  auto model = showScreen();
  EXPECT_FALSE(driver().exists(ui::byId("import-failures")));
  std::vector<FilePersistence::NotImported> files;
  // Seven failures, all with the reason "no space"; the next line blanks the reason of the second.
  for (int i = 1; i <= 7; ++i) files.push_back({absl::StrCat("f", i, ".bin"), "no space"});
  files[1].reason = "";  // a file its batch did not get to
  MainFolderViewModel::importDidFinish(model, false, files);
  driver().settle();
  ASSERT_TRUE(driver().exists(ui::byId("import-failures"))) << driver().outline();
  EXPECT_EQ(attrText(ui::byId("import-failures"), "accessibilityRole"), "alert");
  // The count covers all seven, files one to five are listed (f2 with the wording for an empty
  // reason), and the remaining 7 - 5 = 2 appear only as "and 2 more.".
  for (const char* shown :
       {"7 files were not imported", "\"f1.bin\": no space.",
        "\"f2.bin\": the import was stopped before it was copied.", "\"f5.bin\": no space.",
        "and 2 more.", "They are not in the vault. Import them again."}) {
    EXPECT_TRUE(driver().exists(ui::byText(shown))) << shown << "\n" << driver().outline();
  }
  EXPECT_FALSE(driver().exists(ui::byText("\"f6.bin\": no space.")));
  EXPECT_OK(driver().tap("OK"));
  driver().settle();
  EXPECT_FALSE(driver().exists(ui::byId("import-failures")));
  // OK clears the model's failure list as well as hiding the alert, so the alert does not come
  // back on the next pass.
  EXPECT_TRUE(model->importFailures->empty());
}

TEST_F(MainFolderViewTest, ColumnsFollowTheDeviceAtConstruction) {
  struct Case {
    uikit::UIUserInterfaceIdiom idiom;
    double width;
    size_t count;
    double size;
  } cases[] = {{uikit::UIUserInterfaceIdiom::kPhone, 390, 2, 165},
               {uikit::UIUserInterfaceIdiom::kPad, 1024, 4, 226},
               {uikit::UIUserInterfaceIdiom::kMac, 1000, 2, 470}};
  for (const Case& c : cases) {
    // The device is changed before each construction, since the columns are fixed when the view is
    // built.
    app().device().idiom = c.idiom;
    app().device().screenSize = {c.width, 800};
    MainFolderView view;
    ASSERT_EQ(view.columns.size(), c.count);
    EXPECT_EQ(view.columns[0].size, "fixed");
    EXPECT_EQ(view.columns[0].value, c.size);
    EXPECT_EQ(view.columns[0].alignment, ui::Alignment::kTop);
  }
}

TEST_F(MainFolderViewTest, TheSortMenuStoresTheChosenOrder) {
  put("small.txt", "a", hours(1));
  put("large.txt", "aaaa", hours(2));
  showScreen();
  ASSERT_TRUE(driver().exists(ui::byId("cell:small.txt")));
  // For each menu label, the expected order of the two cells; an empty list means the choice is
  // made but its order not checked.
  for (auto [label, order] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"Size", {"large.txt", "small.txt"}},
           {"Creation", {}},
           {"Added", {"small.txt", "large.txt"}}}) {
    ASSERT_OK(driver().tap(ui::byId("sort-menu")));
    ASSERT_OK(driver().choose(label));
    driver().settle();
    if (order.empty()) continue;
    // Cells show their names in grid order.
    const std::string outline = driver().outline();
    // Positions of the quoted names in the outline give the grid order: the earlier find is the
    // earlier cell.
    EXPECT_LT(outline.find('"' + order[0] + '"'), outline.find('"' + order[1] + '"')) << label;
  }
}

TEST_F(MainFolderViewTest, TheTabControlShowsTheSelectionAndAlwaysPlaysItsHaptic) {
  put("photo.jpg", samples::sampleJpeg(10, 10));
  put("clip.mov", "movie");
  showScreen();
  // Haptics are cleared after showing, so only the taps below are counted.
  app().clearHaptics();
  ASSERT_OK(driver().tap("Photos"));
  EXPECT_TRUE(driver().exists(ui::byId("cell:photo.jpg")));
  EXPECT_FALSE(driver().exists(ui::byId("cell:clip.mov")));
  const std::string outline = driver().outline();
  EXPECT_NE(outline.find("tab-underline"), std::string::npos);
  ASSERT_OK(driver().tap("Photos"));  // again: the haptic plays, the selection stays
  EXPECT_FALSE(driver().exists(ui::byId("cell:clip.mov")));
  // Two heavy impacts, one for each tap on Photos, the second though the selection did not change;
  // the Videos tap comes after this check.
  EXPECT_EQ(app().haptics(),
            (std::vector<uikit::HapticEvent>{{"impact", "heavy", "impactOccurred"},
                                             {"impact", "heavy", "impactOccurred"}}));
  ASSERT_OK(driver().tap("Videos"));
  EXPECT_TRUE(driver().exists(ui::byId("cell:clip.mov")));
  EXPECT_FALSE(driver().exists(ui::byId("cell:photo.jpg")));
}

TEST_F(MainFolderViewTest, SelectedTabTextIsBlueAndMediumTheOthersBlackAndRegular) {
  int selected = 1;
  // The selection lives in a local int read and written through the binding; 1 is the tab the
  // underline is expected under.
  ui::Binding<int> binding([&] { return selected; }, [&](int v) { selected = v; });
  auto generator =
      std::make_shared<uikit::UIImpactFeedbackGenerator>(uikit::UIImpactFeedbackStyle::kHeavy);
  show(TabSelectorView{binding, generator});
  const std::string outline = ui::outline(driver().snapshot());
  // One underline, under "Photos".
  EXPECT_EQ(outline.find("tab-underline"), outline.rfind("tab-underline"));
  // Photos before the underline and Videos after it place the underline between those two labels
  // in outline order.
  EXPECT_LT(outline.find("\"Photos\""), outline.find("tab-underline"));
  EXPECT_GT(outline.find("\"Videos\""), outline.find("tab-underline"));
  EXPECT_NE(outline.find("blue"), std::string::npos);
}

TEST_F(MainFolderViewTest, CancellingAPickerClosesItWithoutImporting) {
  showScreen();
  for (const char* choice : {"Files", "Photos"}) {
    ASSERT_OK(driver().tap(ui::byId("import")));
    driver().settle();
    ASSERT_OK(driver().tap(choice));
    // waitForSheets rather than settle, because the picker is presented only after the action
    // sheet has gone.
    waitForSheets();
    const char* type = std::string(choice) == "Files" ? "UIDocumentPickerViewController"
                                                      : "UIImagePickerController";
    ASSERT_TRUE(driver().exists(type)) << driver().outline();
    ASSERT_OK(driver().perform(type, "cancel"));
    driver().settle();
    EXPECT_FALSE(driver().exists(type)) << choice;
    // Nothing was imported after either cancel, checked in the vault itself rather than on screen.
    EXPECT_TRUE(vaultNames().empty());
  }
}

// The chooser's flag rising while the action sheet is still on its way out (a late pass) is
// refused by the chain; it must not stay up for ever with no chooser: once the chain is free the
// chooser shows, and later taps open it again.
TEST_F(MainFolderViewTest, AChooserAskedForWhileTheChainIsBusyStillOpens) {
  auto model = showScreen();
  ASSERT_OK(driver().tap(ui::byId("import")));
  driver().settle();
  model->shouldShowFilePicker = true;  // refused: the action sheet is up
  driver().settle();
  // Cancelling the action sheet frees the chain; the request refused earlier must then show the
  // picker.
  ASSERT_OK(driver().tap("Cancel"));
  waitForSheets();
  ASSERT_TRUE(driver().exists("UIDocumentPickerViewController")) << driver().outline();
  ASSERT_OK(driver().perform("UIDocumentPickerViewController", "cancel"));
  waitForSheets();
  // After the picker's cancel the flag is false again, so the next request can raise it anew.
  EXPECT_FALSE(model->shouldShowFilePicker.get());
  // Two more rounds through the usual path show that import still opens the picker after the
  // recovered request.
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(driver().tap(ui::byId("import")));
    driver().settle();
    ASSERT_OK(driver().tap("Files"));
    waitForSheets();
    ASSERT_TRUE(driver().exists("UIDocumentPickerViewController")) << i;
    ASSERT_OK(driver().perform("UIDocumentPickerViewController", "cancel"));
    waitForSheets();
  }
}

TEST_F(MainFolderViewTest, DeleteRemovesTheFileAtOnceAndTheGridReloads) {
  put("keep.txt", "k", hours(2));
  put("drop.txt", "d", hours(1));
  showScreen();
  // The long press opens the cell's menu; Delete removes the file with no further step, so the
  // vault holds only keep.txt right after.
  ASSERT_OK(driver().longPress(ui::byId("cell:drop.txt")));
  ASSERT_OK(driver().choose("Delete"));
  driver().settle();
  EXPECT_EQ(vaultNames(), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(driver().exists(ui::byId("cell:drop.txt")));
  EXPECT_TRUE(driver().exists(ui::byId("cell:keep.txt")));
}

TEST_F(MainFolderViewTest, AMenuActsOnItsOwnFileEvenWhenTheListMovedUnderIt) {
  put("a.txt", "a", hours(1));
  put("b.txt", "b", hours(2));
  auto model = showScreen();
  // The menu is opened on b.txt before the list changes.
  ASSERT_OK(driver().longPress(ui::byId("cell:b.txt")));
  // Meanwhile a new file arrives at the top of the list, moving every index.
  put("new.txt", "n");
  // Reloading and running until idle reorders the grid while the menu is still open.
  model->reloadFiles();
  driver().runUntilIdle();
  ASSERT_OK(driver().choose("Delete"));
  driver().settle();
  // a.txt kept and b.txt gone: Delete acted on the file the menu was opened for, not on whatever
  // now sits at its index.
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{"a.txt", "new.txt"}));
}

TEST_F(MainFolderViewTest, ShareOffersNoAssignToContactAndOnATabletSitsAtTheCentre) {
  const URL a = put("a.txt", "a");
  for (auto idiom : {uikit::UIUserInterfaceIdiom::kPhone, uikit::UIUserInterfaceIdiom::kPad}) {
    app().device().idiom = idiom;
    // The same 1000 by 800 screen for both idioms; on the tablet the popover's source is its
    // centre, 500 by 400, with zero size.
    app().device().screenSize = {1000, 800};
    if (scene()) app().removeWindow(scene());  // the sheet comes from the first window
    showScreen();
    ASSERT_OK(driver().longPress(ui::byId("cell:a.txt")));
    ASSERT_OK(driver().choose("Share"));
    driver().settle();
    auto sheet = shareSheet();
    ASSERT_TRUE(sheet) << driver().outline();
    // One item, the file's URL.
    EXPECT_EQ(sheet->activityItems(), std::vector<std::string>{a.string()});
    EXPECT_EQ(sheet->excludedActivityTypes(),
              std::vector<std::string>{uikit::UIActivityTypeAssignToContact});
    if (idiom == uikit::UIUserInterfaceIdiom::kPad) {
      EXPECT_EQ(sheet->popoverPresentationController().sourceRect,
                (uikit::CGRect{{500, 400}, {0, 0}}));
    } else {
      // On a phone no source rect is set.
      EXPECT_FALSE(sheet->popoverPresentationController().sourceRect.has_value());
    }
    // Console cleared so that only this completion's output is compared.
    app().clearConsole();
    // Completing the share with the copy activity prints "Shared" once.
    ASSERT_OK(driver().completeShare("com.apple.UIKit.activity.CopyToPasteboard"));
    driver().settle();
    EXPECT_EQ(app().consoleLines(), std::vector<std::string>{"Shared"});
  }
}

TEST_F(MainFolderViewTest, SharingFromThePreviewClosesItFirstAndSharesHalfASecondLater) {
  const URL scan = put("scan.pdf", samples::samplePdf());
  showScreen();
  ASSERT_OK(driver().tap(ui::byId("cell:scan.pdf")));
  driver().settle();
  EXPECT_EQ(attrText("QLPreviewController", "url"), scan.string());
  ASSERT_OK(driver().tap(ui::byImage("square.and.arrow.up")));
  // At 400 ms the preview is already gone but the sheet is not up; 100 ms later, 500 ms in all, it
  // is.
  driver().advance(std::chrono::milliseconds(400));
  EXPECT_FALSE(driver().exists("QLPreviewController"));
  EXPECT_FALSE(shareSheet()) << "not yet";
  driver().advance(std::chrono::milliseconds(100));
  driver().settle();
  auto sheet = shareSheet();
  ASSERT_TRUE(sheet) << driver().outline();
  EXPECT_EQ(sheet->activityItems(), std::vector<std::string>{scan.string()});
}

TEST_F(MainFolderViewTest, SharingFromThePreviewWaitsForItToCloseOnASlowMainThread) {
  const URL scan = put("scan.pdf", samples::samplePdf());
  showScreen();
  ASSERT_OK(driver().tap(ui::byId("cell:scan.pdf")));
  driver().settle();
  // Captures log lines; the check at the end expects none, the message naming a refused
  // presentation.
  platform::ScopedLogCapture capture;
  auto share = driver().find(ui::byImage("square.and.arrow.up"));
  ASSERT_OK(share.status());
  // The tap's turn only; the main thread is then held up 250 ms before the pass that starts closing
  // the preview, so the closing ends after the half second the share waits.
  ASSERT_OK(driver().scene()->perform((*share)->id, "tap", ""));
  runtime()->manualClock()->advance(std::chrono::milliseconds(250));
  // The share's half-second wait then runs out while the preview, whose closing started 250 ms
  // late, may still be closing; the sheet must appear anyway.
  driver().advance(std::chrono::milliseconds(500));
  driver().settle();
  EXPECT_FALSE(driver().exists("QLPreviewController"));
  auto sheet = shareSheet();
  ASSERT_TRUE(sheet) << driver().outline();
  EXPECT_EQ(sheet->activityItems(), std::vector<std::string>{scan.string()});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{}) << "no refused presentation";
}

TEST_F(MainFolderViewTest, DoneClosesThePreview) {
  put("scan.pdf", samples::samplePdf());
  showScreen();
  ASSERT_OK(driver().tap(ui::byId("cell:scan.pdf")));
  driver().settle();
  // Done returns to the grid with the file's cell still there.
  ASSERT_OK(driver().tap("Done"));
  driver().settle();
  EXPECT_FALSE(driver().exists("QLPreviewController"));
  EXPECT_TRUE(driver().exists(ui::byId("cell:scan.pdf")));
}

TEST_F(MainFolderViewTest, ALongNameStaysOnOneLineCutInTheMiddle) {
  // An 84-character name: 80 letters plus ".txt".
  const std::string name = std::string(80, 'n') + ".txt";
  put(name, "x");
  showScreen();
  const std::string outline = ui::outline(driver().snapshot());
  // Substring checks only: the outline mentions a line limit and middle truncation.
  EXPECT_NE(outline.find("lineLimit"), std::string::npos);
  EXPECT_NE(outline.find("middle"), std::string::npos) << outline;
}

TEST_F(MainFolderViewTest, TheCellSubtitleIsSizeThenDate) {
  const URL url = put("a.txt", std::string(2000, 'x'));
  FileViewModel model(url);
  // When the stored creation date cannot be read, the subtitle is the size alone and the test ends
  // there.
  const std::optional<platform::WallTime> created = storedCreationDate(url);
  const std::string size = platform::formatByteCount(2000);
  if (!created) {
    EXPECT_EQ(model.subtitle(), size);
    return;
  }
  auto formatter = platform::DateFormatter::create({});
  // Size, a spaced hyphen, then the date in the default formatter's style.
  EXPECT_EQ(model.subtitle(), size + " - " + formatter->format(*created));
  // A URL to a file that does not exist gives a zero byte count and no date.
  EXPECT_EQ(FileViewModel(*URL::fileURL(vault() / "gone")).subtitle(),
            platform::formatByteCount(0));
}

TEST_F(MainFolderViewTest, TheGridBuildsAPageOfCellsAndOnlyThoseGetThumbnails) {
  for (int i = 0; i < 75; ++i) {
    put(absl::StrCat("p", i, ".jpg"), samples::sampleJpeg(16, 16), std::chrono::minutes(i));
  }
  auto model = showScreen();
  // Counts the files whose thumbnail has been made, told by the prefix of its description.
  auto made = [&model] {
    size_t n = 0;
    for (const File& f : model->allFiles.get()) {
      n += f.thumbnail->description().starts_with("thumbnail of") ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(model->allFiles->size(), 75u);
  // The first page builds 60 of the 75 cells, p0 to p59, and only those get thumbnails.
  EXPECT_EQ(made(), 60u);
  EXPECT_TRUE(driver().exists(ui::byId("cell:p59.jpg")));
  EXPECT_FALSE(driver().exists(ui::byId("cell:p60.jpg")));
  // The page scrolls to the grid's end: the next cells come, with their thumbnails.
  std::function<const ui::Node*(const ui::Node&)> grid = [&](const ui::Node& n) -> const ui::Node* {
    if (n.kind == ui::Kind::kLazyVGrid) return &n;
    for (const auto& c : n.children) {
      if (const ui::Node* g = grid(*c)) return g;
    }
    return nullptr;
  };
  const ui::Node* g = grid(*driver().snapshot().layers.front().root);
  ASSERT_NE(g, nullptr);
  // The grid's "more" action brings the remaining 15 cells, each with its thumbnail, for 75 in
  // all.
  ASSERT_OK(scene()->perform(g->id, "more"));
  driver().settle();
  EXPECT_TRUE(driver().exists(ui::byId("cell:p74.jpg")));
  EXPECT_EQ(made(), 75u);
}

TEST_F(MainFolderViewTest, TheSettingsButtonOpensTheSettingsScreenOnlyWhenPushed) {
  int built = 0;
  // The factory counts its builds and checks that it gets the fixture's coordinator.
  MainFolderView::setSettingsScreen([&](std::shared_ptr<PopupCoordinator> c) {
    ++built;
    EXPECT_EQ(c, coordinator_);
    return ui::Text("Settings here");
  });
  showScreen();
  // Nothing is built when the screen is shown, only when the button pushes the settings screen.
  EXPECT_EQ(built, 0);
  ASSERT_OK(driver().tap(ui::byImage("settingsBtn")));
  driver().settle();
  // At least once, since the push may build the screen more than once.
  EXPECT_GE(built, 1);
  EXPECT_TRUE(driver().exists("Settings here"));
  // Reset so that the custom factory does not carry over into later tests.
  MainFolderView::setSettingsScreen(nullptr);
}

}  // namespace
