// The main folder view model: listing, tabs, orders, search, thumbnails, opening entries, and the
// first-appearance rules with the rating counter across processes.
#include "app/main_folder_view_model.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/thumbnail_fetcher.h"
#include "app/vault_test_util.h"
#include "gtest/gtest.h"
#include "platform/feedbacks/feedbacks_view.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
namespace uikit = platform::uikit;
namespace samples = platform::thumbnails::samples;
using platform::URL;
using std::chrono::hours;
using Names = std::vector<std::string>;

// The model is built lazily on first use, so files put before the first model() call appear in its
// first reload; resetting model_ makes the next call build a new one.
class MainFolderViewModelTest : public VaultTest {
 protected:
  std::shared_ptr<MainFolderViewModel> model() {
    if (!model_) model_ = MainFolderViewModel::make();
    return model_;
  }
  Names listed() { return names(model()->allFiles.get()); }
  std::shared_ptr<MainFolderViewModel> model_;
};

// Each row sets tab, order and search, then applies both, which reloads twice; the final list
// reflects all three settings together.
TEST_F(MainFolderViewModelTest, ListingTabsAndSearchAsATable) {
  put("b.txt", "bb", hours(3));
  put("A.txt", "a", hours(1));
  put("c.txt", "ccc", hours(2));
  put("photo.JPG", samples::sampleJpeg(20, 20), hours(4));
  put("clip.mov", "not really a movie", hours(5));
  // The folder's date is set six hours back, older than every file, so it lists last under Added.
  fs::create_directory(vault() / "fotos");
  ASSERT_TRUE(platform::FileManager::setModificationDate(vault() / "fotos",
                                                         runtime()->clock()->now() - hours(6))
                  .ok());
  struct Row {
    int tab, sort;
    std::string search;
    Names want;
  } rows[] = {
      {0, 0, "", {"A.txt", "c.txt", "b.txt", "photo.JPG", "clip.mov", "fotos"}},
      {0, 1, "", {"A.txt", "b.txt", "c.txt", "clip.mov", "fotos", "photo.JPG"}},
      {0, 1, "B", {"b.txt"}},
      {0, 1, "txt", {"A.txt", "b.txt", "c.txt"}},
      {0, 1, ".JPG", {"photo.JPG"}},
      {0, 1, "zzz", {}},
      {1, 0, "", {"photo.JPG"}},
      {2, 0, "", {"clip.mov"}},
      {2, 0, "photo", {}},
      {0, 2, "", {"photo.JPG", "clip.mov", "c.txt", "b.txt", "A.txt", "fotos"}},
  };
  // Row 0 lists by increasing age offset (1h to 6h), newest first; the Size row puts the folder
  // after the files; tab 2 with the search "photo" shows that filter and search combine.
  for (const Row& row : rows) {
    model()->selectedTabIndex = row.tab;
    model()->sortingMethod = row.sort;
    model()->searchText = row.search;
    model()->applyTabFilter();
    model()->applySortingMethod();
    EXPECT_EQ(listed(), row.want) << "tab " << row.tab << " sort " << row.sort << " search '"
                                  << row.search << "'";
  }
}

// The files imports could not take are kept, oldest first, until read: at most a hundred, the
// rest counted; a gone view model takes none.
TEST_F(MainFolderViewModelTest, FilesNotImportedAreKeptUntilReadAtMostAHundred) {
  std::vector<FilePersistence::NotImported> first = {{"a.pdf", "cannot write: No space left"}};
  MainFolderViewModel::importDidFinish(model(), false, first);
  // A later import with no failures leaves the kept list unchanged.
  MainFolderViewModel::importDidFinish(model(), true, {});
  EXPECT_EQ(model()->importFailures.get(), first);
  std::vector<FilePersistence::NotImported> many;
  for (int i = 0; i < 120; ++i) many.push_back({"f" + std::to_string(i), "why"});
  // 1 kept plus 120 new: 99 more fill the list to 100, ending at "f98", and 21 are counted.
  MainFolderViewModel::importDidFinish(model(), false, many);
  ASSERT_EQ(model()->importFailures->size(), MainFolderViewModel::kKeptImportFailures);
  EXPECT_EQ(model()->importFailures->front(), first[0]);
  EXPECT_EQ(model()->importFailures->back().name, "f98");
  EXPECT_EQ(model()->moreImportFailures.get(), 21u);
  model()->dismissImportFailures();
  EXPECT_TRUE(model()->importFailures->empty());
  EXPECT_EQ(model()->moreImportFailures.get(), 0u);
  // An expired pointer makes every step of importDidFinish skip; the call must simply return.
  MainFolderViewModel::importDidFinish(std::weak_ptr<MainFolderViewModel>(), false, first);
}

TEST_F(MainFolderViewModelTest, CreationOrderIsNewestFirst) {
  // Birth times come from the file system's coarse clock, which a loaded machine can leave on one
  // tick for a while: each file is made again until it was born strictly after the one before.
  std::optional<platform::WallTime> previous;
  for (const char* name : {"first", "second", "third"}) {
    for (int attempt = 0;; ++attempt) {
      put(name, "x");
      auto born = storedCreationDate(*URL::fileURL(vault() / name));
      // Skips the test where storedCreationDate yields nothing.
      if (!born) GTEST_SKIP() << "no birth times";
      // A strictly later birth time is required, because equal times would leave the order to the
      // stable sort's listing order.
      if (!previous || *previous < *born) {
        previous = born;
        break;
      }
      ASSERT_LT(attempt, 500) << "the file system's clock did not move";
      std::filesystem::remove(vault() / name);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Position 3 of the sorting table is Creation.
  model()->sortingMethod = 3;
  model()->applySortingMethod();
  EXPECT_EQ(listed(), (Names{"third", "second", "first"}));
}

TEST_F(MainFolderViewModelTest, EachFileIsMeasuredOncePerReloadAndEqualKeysKeepListingOrder) {
  // Equal content gives every file the same size key, so only stability decides the order.
  for (const char* name : {"d", "a", "c", "b"}) put(name, "same size");
  int keys = 0;
  model()->sortingClosure = sizeOrder();
  auto counted = model()->sortingClosure;
  // sortingClosure is a copy, so the counting wrapper must be assigned back onto the model to take
  // effect.
  counted.key = [&keys, key = counted.key](const URL& u) {
    ++keys;
    return key(u);
  };
  model()->sortingClosure = counted;
  model()->reloadFiles();
  EXPECT_EQ(keys, 4);
  EXPECT_EQ(listed(), (Names{"a", "b", "c", "d"})) << "a stable sort of the listing";
}

TEST_F(MainFolderViewModelTest, OutOfRangeTabOrSortChangesNothingAndPlaysNoHaptic) {
  put("b.txt", "b", hours(1));
  put("a.txt", "a", hours(2));
  // Both indexes are past their tables: the sorting table has four orders, the tab table three
  // filters.
  model()->sortingMethod = 5;
  model()->applySortingMethod();
  model()->selectedTabIndex = 3;
  model()->applyTabFilter();
  EXPECT_EQ(listed(), (Names{"b.txt", "a.txt"}));
  // Both apply calls return before reloading, so no haptic plays.
  EXPECT_TRUE(app().haptics().empty());
  model()->sortingMethod = 1;
  model()->applySortingMethod();
  EXPECT_EQ(listed(), (Names{"a.txt", "b.txt"}));
  EXPECT_EQ(app().haptics(),
            (std::vector<uikit::HapticEvent>{{"impact", "heavy", "impactOccurred"}}));
}

TEST_F(MainFolderViewModelTest, AnEmptyOrUnreadableStorageFolderListsNothing) {
  // A fresh vault lists nothing; after the folder is removed, listFolder's failure also gives an
  // empty list.
  EXPECT_TRUE(listed().empty());
  fs::remove_all(vault());
  model()->reloadFiles();
  EXPECT_TRUE(listed().empty());
}

TEST_F(MainFolderViewModelTest, ThumbnailsReplaceTheIconsAndALeftFileIsSkipped) {
  const URL photo = put("photo.jpg", samples::sampleJpeg(600, 400), hours(1));
  const URL notes = put("notes.txt", "words", hours(2));
  ASSERT_EQ(model()->allFiles->size(), 2u);
  // The photo lists first, being newer, and shows the smallest icon before any fetch.
  EXPECT_EQ(model()->allFiles.get()[0].thumbnail, fileIcon(photo, FileIconSize::kSmallest));
  model()->cellAppeared(photo);  // both cells on screen
  model()->cellAppeared(notes);
  // Runs the background queue and the fetch completions until nothing is left.
  runtime()->runUntilIdle();
  const auto& files = model()->allFiles.get();
  EXPECT_EQ(files[0].thumbnail->description(), "thumbnail of photo.jpg");
  // No thumbnail can be made for a text file, so its kind's largest icon is applied.
  EXPECT_EQ(files[1].thumbnail, fileIcon(notes, FileIconSize::kLargest)) << "no thumbnail made";
  // A reload shows the cached thumbnail at once.
  model()->reloadFiles();
  EXPECT_EQ(model()->allFiles.get()[0].thumbnail->description(), "thumbnail of photo.jpg");
  // A file that shows its kind's icon keeps it (no flicker through the small one); a new one
  // starts with the small one.
  EXPECT_EQ(model()->allFiles.get()[1].thumbnail, fileIcon(notes, FileIconSize::kLargest));
  // The new file is the oldest of the three, so it lists last.
  const URL more = put("more.txt", "more", hours(3));
  model()->reloadFiles();
  ASSERT_EQ(model()->allFiles->size(), 3u);
  EXPECT_EQ(model()->allFiles.get()[2].thumbnail, fileIcon(more, FileIconSize::kSmallest));
  // A late thumbnail for a file that left the list changes nothing.
  const File gone{*URL::fileURL(vault() / "gone.jpg"), fileIcon(photo, FileIconSize::kSmallest)};
  const auto before = model()->allFiles.get();
  model()->applyThumbnail(fileIcon(photo, FileIconSize::kLargest), gone);
  EXPECT_EQ(model()->allFiles.get(), before);
}

TEST_F(MainFolderViewModelTest, OnlyFilesWhoseCellsAreOnScreenGetThumbnails) {
  const URL a = put("a.jpg", samples::sampleJpeg(40, 30), hours(1));
  const URL b = put("b.jpg", samples::sampleJpeg(40, 30), hours(2));
  const URL c = put("c.jpg", samples::sampleJpeg(40, 30), hours(3));
  auto pictures = [this] {
    std::string out;
    for (const File& f : model()->allFiles.get()) {
      out += f.thumbnail->description().starts_with("thumbnail of") ? "T" : "-";
    }
    return out;
  };
  // With no cell shown, the reload had nothing to fetch.
  runtime()->runUntilIdle();
  EXPECT_EQ(pictures(), "---") << "no cell on screen, nothing made";
  model()->cellAppeared(b);
  runtime()->runUntilIdle();
  EXPECT_EQ(pictures(), "-T-");
  // A reload asks again for what is on screen (the cache answers), and a cell that left the
  // screen is not asked for.
  model()->cellAppeared(c);
  model()->cellDisappeared(b);
  // After the cache is cleared, b's old thumbnail is neither cached nor the largest icon, so the
  // reload gives it the small icon; only c, still on screen, is fetched again.
  ThumbnailFetcher::shared()->removeAllObjects();
  model()->reloadFiles();
  runtime()->runUntilIdle();
  EXPECT_EQ(pictures(), "--T");
  model()->cellAppeared(a);
  runtime()->runUntilIdle();
  EXPECT_EQ(pictures(), "T-T");
}

TEST_F(MainFolderViewModelTest, LateThumbnailsForAViewModelThatIsGoneAreIgnored) {
  const URL photo = put("photo.jpg", samples::sampleJpeg(60, 40));
  model()->cellAppeared(photo);
  std::weak_ptr<MainFolderViewModel> weak = model();
  // Drops the only owner before the queued fetch runs.
  model_.reset();
  EXPECT_TRUE(weak.expired());
  runtime()->runUntilIdle();  // the thumbnail loop finds no one
}

TEST_F(MainFolderViewModelTest, OpeningAFolderListsItAndAFileOpensThePreview) {
  fs::create_directories(vault() / "one");
  fs::create_directories(vault() / "two");
  samples::writeFile(vault() / "one" / "x", "x");
  samples::writeFile(vault() / "two" / "y", "y");
  samples::writeFile(vault() / "two" / ".z", "z");
  // Opening a second folder overwrites the first one's title and list.
  model()->openItem(*URL::fileURL(vault() / "one", true));
  model()->openItem(*URL::fileURL(vault() / "two", true));
  EXPECT_TRUE(model()->openSelectedFolder.get());
  EXPECT_EQ(model()->selectedFolderTitle, "two");
  // The hidden ".z" is included and comes first in this listing.
  EXPECT_EQ(model()->subFolderURLS, (std::vector<URL>{*URL::fileURL(vault() / "two" / ".z"),
                                                      *URL::fileURL(vault() / "two" / "y")}));
  EXPECT_FALSE(model()->showSelectedFile.get());

  const URL file = put("a.pdf", "pdf");
  model()->openItem(file);
  EXPECT_EQ(model()->selectedFile, file);
  EXPECT_TRUE(model()->showSelectedFile.get());
  // An entry that vanished is no folder: it opens as a file.
  model()->showSelectedFile = false;
  // Built without the directory flag for a path that does not exist.
  model()->openItem(*URL::fileURL(vault() / "vanished"));
  EXPECT_TRUE(model()->showSelectedFile.get());
}

// --- First appearances and the rating question ---------------------------------------------------

class AppearanceTest : public MainFolderViewModelTest {
 protected:
  // A base view is shown so popups have something to present over; the coordinator outlives models
  // rebuilt for new processes.
  void SetUp() override {
    MainFolderViewModelTest::SetUp();
    show(ui::Text("the vault"));
    coordinator_ = PopupCoordinator::make();
  }
  // The screen's appear handler, in a process of its own when `newProcess`.
  void appear(bool newProcess = false) {
    if (newProcess) {
      startProcess();
      // The model is dropped so the next model() call builds a new one for the new process.
      model_.reset();
    }
    // The coordinator is assigned before handleAppear, since every popup is skipped without one.
    model()->popupCoordinator = coordinator_;
    model()->handleAppear();
    driver().settle();
  }
  // A chain of 1 means only the base screen is showing.
  size_t chainLength() { return scene()->presentationChain().size(); }
  bool formShown() { return driver().exists("Enjoying Marrow Vellum?"); }
  void answer(const char* title) {
    EXPECT_OK(driver().tap(title));
    driver().settle();
  }
  std::shared_ptr<PopupCoordinator> coordinator_;
};

// Expected counts: the introduction counts nothing, the same process then counts 1, a new process
// reaches 2 and shows the form, the same process stays at 2, and the next process reaches 3
// without the form.
TEST_F(AppearanceTest, IntroFirstThenTheCounterOffersTheQuestionOnceInTheSecondCountedProcess) {
  appear();
  EXPECT_TRUE(flag("DID_SHOW_INTRO"));
  EXPECT_TRUE(driver().exists("Welcome to Marrow Vellum")) << driver().outline();
  EXPECT_EQ(ratingCounter(), 0) << "the first appearance ever counts nothing";
  // These taps step through and close the introduction.
  for (const char* button : {"Continue", "Start", "Start"}) EXPECT_OK(driver().tap(button));
  driver().settle();

  appear();  // same process
  EXPECT_EQ(ratingCounter(), 1);
  EXPECT_EQ(chainLength(), 1u);

  appear(/*newProcess=*/true);
  EXPECT_EQ(ratingCounter(), 2);
  EXPECT_TRUE(formShown());
  EXPECT_TRUE(flag("DID_REQUEST"));
  EXPECT_EQ(driver().snapshot().layers.back().statusBarStyle, "lightContent");
  answer(feedbacks::FeedbacksView::kNegativeTitle);

  appear();
  EXPECT_EQ(ratingCounter(), 2) << "once per process";
  EXPECT_FALSE(formShown());
  appear(true);
  EXPECT_EQ(ratingCounter(), 3);
  EXPECT_FALSE(formShown());
}

TEST_F(AppearanceTest, APositiveAnswerLogsAsksForAReviewAndEveryLaterAppearanceAsksAgain) {
  setFlag("DID_SHOW_INTRO", true);
  // A preset count of 1 makes the next process reach 2.
  platform::UserDefaults::standardUserDefaults()->setInteger(1, "RELEVANT_ACTION_COUNT_VAR3");
  appear(true);
  ASSERT_TRUE(formShown());
  EXPECT_OK(driver().tap(feedbacks::FeedbacksView::kPositiveTitle));
  EXPECT_EQ(app().reviewRequests(), 0) << "the answer runs once the form has gone";
  driver().settle();
  EXPECT_EQ(chainLength(), 1u);
  EXPECT_EQ(AppAnalytics::recordedEvents(),
            (std::vector<AppAnalytics::Event>{{"positive_review", std::nullopt}}));
  EXPECT_EQ(app().reviewRequests(), 1);
  EXPECT_TRUE(flag("ACHIEVED_SUCCESS"));
  // Each appearance requests a review (1 plus 3 makes 4) and returns before the counter, so the
  // count stays at 2.
  for (bool newProcess : {false, true, true}) {
    appear(newProcess);
    EXPECT_EQ(ratingCounter(), 2) << "never counted again";
  }
  EXPECT_EQ(app().reviewRequests(), 4);
}

TEST_F(AppearanceTest, ANegativeAnswerLogsClearsSuccessAndOpensTheSupportMail) {
  setFlag("DID_SHOW_INTRO", true);
  setFlag("ACHIEVED_SUCCESS", false);
  setFlag("SEND_USAGE_DATA", false);
  model()->popupCoordinator = coordinator_;
  // Calls showFeedbackPrompt directly, so the counter plays no part.
  model()->showFeedbackPrompt();
  driver().settle();
  answer(feedbacks::FeedbacksView::kNegativeTitle);
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty()) << "usage data is off";
  EXPECT_FALSE(flag("ACHIEVED_SUCCESS"));
  ASSERT_EQ(app().openedURLs().size(), 1u);
  EXPECT_EQ(app().openedURLs()[0].url.string(),
            "mailto:support@marrowvellum.app?subject=Support%20Request%20for%20Marrow%20Vellum");
}

// importDidFinish calls showFeedbackPrompt directly: the counter never gates it, only didRequest
// does.
TEST_F(AppearanceTest, EveryImportRunsTheRatingStepButOnlyTheFirstOffersTheQuestion) {
  appear();  // the introduction
  for (const char* button : {"Continue", "Start", "Start"}) EXPECT_OK(driver().tap(button));
  driver().settle();
  MainFolderViewModel::importDidFinish(model(), false);
  driver().settle();
  EXPECT_TRUE(formShown()) << "even on the first launch";
  answer(feedbacks::FeedbacksView::kNegativeTitle);
  MainFolderViewModel::importDidFinish(model(), true);
  driver().settle();
  EXPECT_FALSE(formShown());
}

TEST_F(AppearanceTest, OnATabletTheRatingStepAsksForAReviewInstead) {
  // The tablet idiom takes the review-request branch: no form is shown, but the flag is still
  // stored.
  app().device().idiom = uikit::UIUserInterfaceIdiom::kPad;
  model()->popupCoordinator = coordinator_;
  model()->showFeedbackPrompt();
  driver().settle();
  EXPECT_FALSE(formShown());
  EXPECT_EQ(app().reviewRequests(), 1);
  EXPECT_TRUE(flag("DID_REQUEST"));
}

// Without a coordinator both flags are still written, and nothing is presented.
TEST_F(AppearanceTest, WithoutACoordinatorThePopupsAreSkippedButTheFlagsStored) {
  model()->handleAppear();
  model()->showFeedbackPrompt();
  driver().settle();
  EXPECT_EQ(chainLength(), 1u);
  EXPECT_TRUE(flag("DID_SHOW_INTRO"));
  EXPECT_TRUE(flag("DID_REQUEST"));
}

TEST_F(AppearanceTest, MailThatCannotBeOpenedPrintsAndSharingPrints) {
  // Only https is openable, so the mail URL fails and a line is printed.
  app().setOpenableSchemes({"https"});
  MainFolderViewModel::openSupportMail();
  MainFolderViewModel::reportShared();
  EXPECT_EQ(app().consoleLines(), (std::vector<std::string>{"Failed to open mail", "Shared"}));
  EXPECT_TRUE(app().openedURLs().empty());
}

}  // namespace
