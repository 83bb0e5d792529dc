// The state behind the main folder screen: the files of the vault's storage folder as the grid
// shows them (filtered by tab, sorted by the chosen order, narrowed by the search text), the flags
// that open pickers, the preview and sub-folders, and what the screen's first appearances decide:
// the introduction, a review request, or the rating question.
//
// Sorting: each order is a key per file and a comes-before rule on keys. A reload computes every
// file's key once and sorts stably by it (equal keys keep their listing order), so reading dates
// and sizes costs one look per file, not one per comparison.
//
// Thumbnails: a reload builds each File with the cached thumbnail or the small document icon, then
// asks the thumbnail fetcher for the files of a snapshot taken on the main thread whose cells are
// on screen (the grid builds a window of its cells: see cellAppeared); a cell that comes on screen
// later asks for its own. Each answer replaces that file's picture in the current list (a file that
// left the list is skipped). So a vault of thousands of files makes and holds the pictures that
// are looked at, not one per file on every reload.
//
// Everything runs on the main thread; blocks and completions hold the view model weakly.
#ifndef APP_MAIN_FOLDER_VIEW_MODEL_H_
#define APP_MAIN_FOLDER_VIEW_MODEL_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/file.h"
#include "app/file_persistence.h"
#include "app/popup_coordinator.h"
#include "app/url_extension.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/url.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/observable.h"
#include "platform/uikit/haptics.h"
#include "platform/uikit/image.h"

// One way of ordering the file list.
struct FileSortOrder {
  using Key = std::variant<platform::WallTime, std::string, uint64_t>;
  std::string name;
  std::function<Key(const platform::URL&)> key;
  std::function<bool(const Key& a, const Key& b)> comesBefore;
};

// The orders of the sort menu, by sortingMethod: "Added" (modification date, newest first),
// "Name" (lower-cased name, ascending), "Size" (largest first), "Creation" (newest first).
FileSortOrder addedOrder();
FileSortOrder nameOrder();
FileSortOrder sizeOrder();
FileSortOrder creationOrder();
const std::vector<FileSortOrder>& sortingTable();
// The filters of the tabs, by selectedTabIndex: all files, photos, videos.
const std::vector<URLFilter>& tabFilterTable();

// The rating counter: counts at most once per process, answers yes at most once per process and
// only when the stored count is exactly 2.
bool shouldShowRatingPrompt(platform::UserDefaults& store, const std::string& key);
// Forgets the process's counting and answer, as a new process would (tests that relaunch).
void resetRatingPromptForNewProcess();

class MainFolderViewModel : public platform::ui::ObservableObject {
 public:
  static constexpr char kRelevantActionCountKey[] = "RELEVANT_ACTION_COUNT_VAR3";
  static constexpr char kAppName[] = "Marrow Vellum";
  static constexpr char kSupportAddress[] = "support@marrowvellum.app";

  // All properties at their initial values, then one reload.
  static std::shared_ptr<MainFolderViewModel> make();
  MainFolderViewModel();

  platform::ui::Published<bool> shouldShowImportOptions{this, false};
  platform::ui::Published<bool> shouldShowFilePicker{this, false};
  platform::ui::Published<bool> shouldShowPhotoPicker{this, false};
  platform::ui::Published<bool> showSelectedFile{this, false};
  platform::ui::Published<bool> openSelectedFolder{this, false};
  platform::ui::Published<std::vector<File>> allFiles{this};
  platform::ui::Published<int> selectedTabIndex{this, 0};
  platform::ui::Published<int> sortingMethod{this, 0};
  platform::ui::Published<std::string> searchText{this, ""};
  // The files of finished imports that are not in the vault, each with why, oldest first, until
  // the person has read them (dismissImportFailures); at most kKeptImportFailures, the rest
  // counted in moreImportFailures.
  static constexpr size_t kKeptImportFailures = 100;
  platform::ui::Published<std::vector<FilePersistence::NotImported>> importFailures{this};
  platform::ui::Published<size_t> moreImportFailures{this, 0};

  std::shared_ptr<PopupCoordinator> popupCoordinator;
  std::optional<platform::URL> selectedFile;
  std::vector<platform::URL> subFolderURLS;
  std::string selectedFolderTitle;
  platform::uikit::UIImpactFeedbackGenerator impactFeedbackGenerator{
      platform::uikit::UIImpactFeedbackStyle::kHeavy};
  URLFilter currentFilter = isAnyFile;
  FileSortOrder sortingClosure = addedOrder();

  void reloadFiles();
  void loadThumbnails();
  // A file's cell came on screen (its thumbnail is asked for), or left it.
  void cellAppeared(const platform::URL& url);
  void cellDisappeared(const platform::URL& url);
  void applyThumbnail(const std::shared_ptr<const platform::uikit::UIImage>& image,
                      const File& file);
  void openItem(const platform::URL& url);
  void applyTabFilter();
  void applySortingMethod();
  void handleAppear();
  // The introduction, once: never over the lock screen.
  void presentIntro();
  void showFeedbackPrompt();
  void presentRatingPopup();
  void answerRatingPopup(std::function<void()> handler);
  // The answers hold the view model weakly: they log and store whether or not it still exists.
  static void handlePositiveReview(const std::weak_ptr<MainFolderViewModel>& viewModel);
  static void handleNegativeReview(const std::weak_ptr<MainFolderViewModel>& viewModel);
  // An import's completion (the success flag is not used): reloads, keeps the files that were not
  // imported for the screen to tell, then runs the rating-prompt step.
  static void importDidFinish(const std::weak_ptr<MainFolderViewModel>& viewModel, bool success);
  static void importDidFinish(const std::weak_ptr<MainFolderViewModel>& viewModel, bool success,
                              std::vector<FilePersistence::NotImported> notImported);
  // The person has read which files were not imported.
  void dismissImportFailures();
  // Prints "Shared"; the share sheet's completion.
  static void reportShared();
  static void requestAppReview();
  static void openSupportMail();

 private:
  // Asks the fetcher for each of `files` on the background queue; answers go to applyThumbnail.
  void fetchThumbnails(std::vector<File> files);

  // The files whose cells are on screen.
  std::set<platform::URL> shownCells_;
};

#endif  // APP_MAIN_FOLDER_VIEW_MODEL_H_
