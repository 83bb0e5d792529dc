/*
 * Builds the main folder screen's file list and decides which popup its appearances show. A reload
 * lists the storage folder and trims the thumbnail cache to that listing. It then filters by the
 * current tab, sorts positions stably by one precomputed key per file, narrows by the search text,
 * and publishes Files whose pictures come from the cache, the previous list or a small icon.
 * Thumbnails for cells on screen are then fetched on a background queue and written back by
 * applyThumbnail. handleAppear chooses between the introduction, a review request and the rating
 * question, whose per-process counting lives in two file-scope flags; every deferred block holds
 * the model weakly.
 */
#include "app/main_folder_view_model.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <utility>

#include "app/app_analytics.h"
#include "app/file_types.h"
#include "app/thumbnail_fetcher.h"
#include "app/user_settings.h"
#include "platform/dispatch/queue.h"
#include "platform/feedbacks/feedbacks_view.h"
#include "platform/foundation/file_manager.h"
#include "platform/storage/file_system.h"
#include "platform/text/unicode.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/application.h"

using platform::URL;
using platform::WallTime;
namespace uikit = platform::uikit;

namespace {

// Lower-cased, composed text, so that byte order is code point order and canonically equivalent
// names have the same key. A name that is not UTF-8 keeps its bytes.
std::string lowercasedName(const std::string& name) {
  // If lower-casing fails, the name's own bytes become the key, so such a name still sorts and
  // matches searches, only without case folding.
  absl::StatusOr<std::string> lower = platform::text::toLower(name);
  if (!lower.ok()) return name;
  absl::StatusOr<std::string> composed = platform::text::normalize(*lower);
  // A normalization failure falls back to the lower-cased text, not to the raw name.
  return composed.ok() ? *std::move(composed) : *std::move(lower);
}

// The entries of a folder as URLs (folders with a trailing '/'), hidden ones included; empty when
// it cannot be listed.
std::vector<URL> listFolder(const std::filesystem::path& folder) {
  std::vector<URL> urls;
  // A listing error gives an empty vector, so a removed storage folder shows an empty grid instead
  // of failing.
  auto entries = platform::FileManager::contentsOfDirectory(folder);
  if (!entries.ok()) return urls;
  for (const std::filesystem::path& entry : *entries) {
    // Each entry is asked whether it is a directory, so folders get their trailing slash; an entry
    // whose URL cannot be built is dropped without notice.
    absl::StatusOr<URL> url = URL::fileURL(entry, platform::FileManager::isDirectory(entry));
    if (url.ok()) urls.push_back(*std::move(url));
  }
  return urls;
}

// An unset key reads as false here, which is what lets the first appearance present the
// introduction.
bool readFlag(const std::string& key) {
  return UserSettings::shared()->userDefaults()->boolForKey(key);
}
void writeFlag(const std::string& key, bool value) {
  UserSettings::shared()->userDefaults()->setBool(value, key);
}

// Per-process state of shouldShowRatingPrompt: whether this process has already incremented the
// stored count, and whether it has already answered yes; resetRatingPromptForNewProcess clears
// both.
bool g_countedThisProcess = false;
bool g_answeredThisProcess = false;

}  // namespace

// --- Orders and filters --------------------------------------------------------------------------

FileSortOrder addedOrder() {
  // Each comparator reads only the variant alternative its own key function returns, so pairing
  // one order's keys with another's comparator would make std::get throw; here greater dates come
  // first.
  return {
      "Added", [](const URL& u) -> FileSortOrder::Key { return modificationDate(u); },
      [](const auto& a, const auto& b) { return std::get<WallTime>(a) > std::get<WallTime>(b); }};
}

FileSortOrder nameOrder() {
  return {"Name",
          [](const URL& u) -> FileSortOrder::Key { return lowercasedName(u.lastPathComponent()); },
          [](const auto& a, const auto& b) {
            // Plain byte comparison of the lower-cased, composed names: in the test table "A.txt"
            // sorts before "b.txt", and "fotos" before "photo.JPG".
            return std::get<std::string>(a) < std::get<std::string>(b);
          }};
}

FileSortOrder sizeOrder() {
  // Greater sizes come first: the test's text files of 3, 2 and 1 bytes list as c, b, A.
  return {
      "Size", [](const URL& u) -> FileSortOrder::Key { return totalFileSize(u); },
      [](const auto& a, const auto& b) { return std::get<uint64_t>(a) > std::get<uint64_t>(b); }};
}

FileSortOrder creationOrder() {
  return {
      "Creation", [](const URL& u) -> FileSortOrder::Key { return creationDate(u); },
      [](const auto& a, const auto& b) { return std::get<WallTime>(a) > std::get<WallTime>(b); }};
}

// The table is heap-allocated once and never freed, so the returned reference stays valid to
// process exit; its positions are the sortingMethod values 0 Added, 1 Name, 2 Size, 3 Creation.
const std::vector<FileSortOrder>& sortingTable() {
  static const auto* table =
      new std::vector<FileSortOrder>{addedOrder(), nameOrder(), sizeOrder(), creationOrder()};
  return *table;
}

const std::vector<URLFilter>& tabFilterTable() {
  // Positions 0, 1 and 2 are the selectedTabIndex values; any other index is ignored by
  // applyTabFilter.
  static const auto* table = new std::vector<URLFilter>{isAnyFile, isImageFile, isMovieFile};
  return *table;
}

// Worked sequence with a stored count of 0: the first call in a process stores 1 and returns
// false; the first call in the next process stores 2 and returns true; later calls there return
// false without counting; a third process stores 3 and never matches again.
bool shouldShowRatingPrompt(platform::UserDefaults& store, const std::string& key) {
  if (g_answeredThisProcess) return false;
  if (!g_countedThisProcess) {
    store.setInteger(store.integerForKey(key) + 1, key);
    g_countedThisProcess = true;
  }
  // Exact equality: once the count passes 2, this never returns true again.
  if (store.integerForKey(key) == 2) {
    g_answeredThisProcess = true;
    return true;
  }
  return false;
}

void resetRatingPromptForNewProcess() {
  g_countedThisProcess = false;
  g_answeredThisProcess = false;
}

// --- The view model ------------------------------------------------------------------------------

std::shared_ptr<MainFolderViewModel> MainFolderViewModel::make() {
  // Later thumbnail fetches and deferred popups call shared_from_this, so the model must be owned
  // by a shared_ptr, which make provides before the first reload.
  auto model = std::make_shared<MainFolderViewModel>();
  model->reloadFiles();
  return model;
}

MainFolderViewModel::MainFolderViewModel() = default;

void MainFolderViewModel::reloadFiles() {
  const std::filesystem::path root = platform::storage::FileSystem::shared()->outputsPath();
  std::vector<URL> entries = listFolder(root);
  // Thumbnails of files gone from the vault are not kept.
  ThumbnailFetcher::shared()->keepOnly(entries);
  // Filtering before sorting means keys are computed only for files of the current tab.
  std::erase_if(entries, [this](const URL& u) { return !currentFilter(u); });

  // One key per file, then a stable sort of positions by key.
  std::vector<FileSortOrder::Key> keys;
  keys.reserve(entries.size());
  // Each file's key is computed exactly once per reload; the test counts four key calls for four
  // files.
  for (const URL& u : entries) keys.push_back(sortingClosure.key(u));
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting positions keeps keys and entries aligned; stable_sort leaves files with equal keys in
  // listing order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return sortingClosure.comesBefore(keys[a], keys[b]);
  });

  // The search text is folded the same way as names, so "B" finds "b.txt" and ".JPG" finds
  // "photo.JPG"; an empty search keeps every file.
  const std::string search = lowercasedName(searchText.get());
  auto fetcher = ThumbnailFetcher::shared();
  // A file listed already keeps the picture it shows (its kind's icon when no thumbnail could be
  // made, which is never cached) until its fetch replaces it: a reload does not make every icon
  // flicker through the small one, nor send every cell of a big vault to the page again.
  std::map<URL, ThumbnailFetcher::Image> shown;
  // Previous pictures are gathered by URL before allFiles is replaced, so each file can keep what
  // it was showing.
  for (const File& f : allFiles.get()) {
    if (f.thumbnail) shown.emplace(f.url, f.thumbnail);
  }
  std::vector<File> files;
  for (size_t i : order) {
    const URL& url = entries[i];
    if (!search.empty() &&
        lowercasedName(url.lastPathComponent()).find(search) == std::string::npos) {
      continue;
    }
    // The cached thumbnail wins. Otherwise the previous picture is kept only when it equals the
    // kind's largest icon; anything else, including a thumbnail evicted from the cache, falls back
    // to the smallest icon.
    auto thumbnail = fetcher->cachedImage(url);
    if (!thumbnail) {
      auto it = shown.find(url);
      thumbnail = it != shown.end() && it->second == fileIcon(url, FileIconSize::kLargest)
                      ? it->second
                      : fileIcon(url, FileIconSize::kSmallest);
    }
    files.push_back(File{url, thumbnail});
  }
  // The whole list is published at once, then thumbnails are requested against this new list.
  allFiles = std::move(files);
  loadThumbnails();
}

void MainFolderViewModel::loadThumbnails() {
  // The snapshot is taken here, on the main thread, where every write of the list happens.
  std::vector<File> shown;
  for (const File& file : allFiles.get()) {
    // Only files present both in the new list and among the shown cells are included; shown URLs
    // that are no longer listed are left out.
    if (shownCells_.count(file.url)) shown.push_back(file);
  }
  fetchThumbnails(std::move(shown));
}

void MainFolderViewModel::cellAppeared(const URL& url) {
  // A cell already counted as shown does nothing more; only its first appearance fetches, and only
  // for the one matching file.
  if (!shownCells_.insert(url).second) return;
  for (const File& file : allFiles.get()) {
    if (file.url == url) {
      fetchThumbnails({file});
      return;
    }
  }
}

// Only forgets the URL; a fetch already queued for it still completes and applies.
void MainFolderViewModel::cellDisappeared(const URL& url) { shownCells_.erase(url); }

void MainFolderViewModel::fetchThumbnails(std::vector<File> files) {
  // An empty batch returns before shared_from_this and before any queue work.
  if (files.empty()) return;
  std::weak_ptr<MainFolderViewModel> weak =
      std::static_pointer_cast<MainFolderViewModel>(shared_from_this());
  platform::dispatch::globalQueue(platform::dispatch::QoS::kUserInitiated)
      ->async([weak, files = std::move(files)] {
        // Checked before touching the fetcher, so a model released before the block runs costs no
        // fetches.
        if (weak.expired()) return;
        auto fetcher = ThumbnailFetcher::shared();
        for (const File& file : files) {
          // Each completion captures a copy of its File and the weak pointer, and locks before
          // applying, so answers arriving after the model is gone are dropped.
          fetcher->fetchThumbnail(file.url, [weak, file](const ThumbnailFetcher::Image& image) {
            if (auto self = weak.lock()) self->applyThumbnail(image, file);
          });
        }
      });
}

void MainFolderViewModel::applyThumbnail(const std::shared_ptr<const uikit::UIImage>& image,
                                         const File& file) {
  // The file is found by URL in the current list, not by its position at request time, because
  // reloads can reorder or drop files between the request and the answer.
  const auto& files = allFiles.get();
  auto it =
      std::find_if(files.begin(), files.end(), [&](const File& f) { return f.url == file.url; });
  // Returns when the file left the list or already shows this image, so no modify, and thus no
  // change notification, happens for nothing.
  if (it == files.end() || it->thumbnail == image) return;
  const size_t index = static_cast<size_t>(it - files.begin());
  allFiles.modify([&](std::vector<File>& list) { list[index].thumbnail = image; });
}

void MainFolderViewModel::openItem(const URL& url) {
  // selectedFile is set for folders as well as files.
  selectedFile = url;
  // Any URL whose type is not a folder takes the preview path, including one whose entry has
  // vanished.
  if (typeIdentifier(url) == kUTTypeFolder) {
    absl::StatusOr<std::filesystem::path> path = url.filePath();
    // A URL without a file path, or a folder that cannot be listed, gives an empty list; hidden
    // entries are included.
    subFolderURLS = path.ok() ? listFolder(*path) : std::vector<URL>{};
    selectedFolderTitle = url.lastPathComponent();
    openSelectedFolder = true;
    return;
  }
  showSelectedFile = true;
}

void MainFolderViewModel::applyTabFilter() {
  const int index = selectedTabIndex.get();
  const auto& table = tabFilterTable();
  // An out-of-range index returns before the filter changes or any reload happens.
  if (index < 0 || index >= static_cast<int>(table.size())) return;
  currentFilter = table[static_cast<size_t>(index)];
  reloadFiles();
}

void MainFolderViewModel::applySortingMethod() {
  const int index = sortingMethod.get();
  const auto& table = sortingTable();
  // An out-of-range index returns before the reload and before the haptic, so an ignored choice
  // plays no feedback.
  if (index < 0 || index >= static_cast<int>(table.size())) return;
  sortingClosure = table[static_cast<size_t>(index)];
  reloadFiles();
  impactFeedbackGenerator.impactOccurred();
}

void MainFolderViewModel::handleAppear() {
  // The list is refreshed before any popup decision; prepare readies the generator for a later
  // sort change.
  reloadFiles();
  impactFeedbackGenerator.prepare();
  auto settings = UserSettings::shared();
  // The introduction is checked first and returns before the counter runs, so the very first
  // appearance counts nothing.
  if (!readFlag(settings->didShowIntroKey())) {
    presentIntro();
    return;
  }
  // Once a positive answer has stored success, every appearance requests a review and skips the
  // counter entirely.
  if (readFlag(settings->achievedSuccessKey())) {
    requestAppReview();
    return;
  }
  // The counter runs before the didRequest flag is read, so it keeps advancing once per process
  // even after the question has been asked.
  if (shouldShowRatingPrompt(*platform::UserDefaults::standardUserDefaults(),
                             kRelevantActionCountKey) &&
      !readFlag(settings->didRequestKey())) {
    showFeedbackPrompt();
  }
}

void MainFolderViewModel::presentIntro() {
  // A first start shows it over the set-password screen; over the lock screen (a password is set,
  // the settings are new) it waits for the unlock, and counts as shown only once it is.
  if (popupCoordinator && popupCoordinator->vaultLocked()) {
    std::weak_ptr<MainFolderViewModel> weak =
        std::static_pointer_cast<MainFolderViewModel>(shared_from_this());
    popupCoordinator->whenUncovered([weak] {
      auto self = weak.lock();
      if (self && !readFlag(UserSettings::shared()->didShowIntroKey())) self->presentIntro();
    });
    return;
  }
  // The flag is written before presenting, and even without a coordinator, so the introduction
  // counts as shown either way.
  writeFlag(UserSettings::shared()->didShowIntroKey(), true);
  if (popupCoordinator) {
    popupCoordinator->present(PopupKind::intro(), uikit::UIStatusBarStyle::kLightContent);
  }
}

void MainFolderViewModel::showFeedbackPrompt() {
  auto settings = UserSettings::shared();
  // didRequest is stored before presenting, so the question is offered at most once across
  // processes even if the popup later waits or retries.
  if (readFlag(settings->didRequestKey())) return;
  writeFlag(settings->didRequestKey(), true);
  presentRatingPopup();
}

void MainFolderViewModel::presentRatingPopup() {
  std::weak_ptr<MainFolderViewModel> weak =
      std::static_pointer_cast<MainFolderViewModel>(shared_from_this());
  // Never over the lock screen (an import may end while the vault is locked): the question waits
  // for the unlock.
  if (popupCoordinator && popupCoordinator->vaultCovered()) {
    // Re-enters presentRatingPopup after the unlock, so the tablet and closing-sheet checks run
    // again at that time.
    popupCoordinator->whenUncovered([weak] {
      if (auto self = weak.lock()) self->presentRatingPopup();
    });
    return;
  }
  // On a tablet no form is shown: a review request is made instead, with didRequest already
  // stored.
  if (uikit::UIDevice::userInterfaceIdiom() == uikit::UIUserInterfaceIdiom::kPad) {
    requestAppReview();
    return;
  }
  // Without a coordinator nothing is shown, but the flag stays set.
  if (!popupCoordinator) return;
  // A sheet still closing (the picker of the import that led here) would refuse the popup, and the
  // question would be lost for good: it is asked once the sheet has gone.
  const auto& windows = uikit::UIApplication::shared()->windows();
  // Only the first window's root is inspected; the retry comes a transition plus ten milliseconds
  // later and repeats while a sheet is still dismissing.
  if (!windows.empty() && windows.front()->rootViewController()) {
    auto presented = windows.front()->rootViewController()->presentedViewController();
    if (presented && presented->isBeingDismissed()) {
      platform::dispatch::mainQueue()->asyncAfter(
          uikit::kTransitionDuration + std::chrono::milliseconds(10), [weak] {
            if (auto self = weak.lock()) self->presentRatingPopup();
          });
      return;
    }
  }
  // Wraps a static answer handler so a button tap first dismisses the form and runs the handler
  // only as the dismissal's completion; in the test, no review is requested until the screen
  // settles.
  auto answer = [weak](void (*handler)(const std::weak_ptr<MainFolderViewModel>&)) {
    return [weak, handler] {
      if (auto self = weak.lock()) self->answerRatingPopup([weak, handler] { handler(weak); });
    };
  };
  popupCoordinator->present(
      PopupKind::feedbackForm(FeedbacksDependencies{kAppName, answer(&handlePositiveReview),
                                                    answer(&handleNegativeReview)}),
      uikit::UIStatusBarStyle::kLightContent);
}

void MainFolderViewModel::answerRatingPopup(std::function<void()> handler) {
  if (popupCoordinator) {
    // The dismissal passes no status bar style.
    popupCoordinator->present(PopupKind::dismiss(), std::nullopt, std::move(handler));
  }
}

void MainFolderViewModel::handlePositiveReview(
    const std::weak_ptr<MainFolderViewModel>& viewModel) {
  auto settings = UserSettings::shared();
  // The event is logged only when the usage-data flag is set; success is stored even after the
  // model is gone, but the review request needs the model.
  if (readFlag(settings->sendUsageDataKey())) AppAnalytics::logEventWithName("positive_review");
  if (!viewModel.expired()) requestAppReview();
  writeFlag(settings->achievedSuccessKey(), true);
}

void MainFolderViewModel::handleNegativeReview(
    const std::weak_ptr<MainFolderViewModel>& viewModel) {
  auto settings = UserSettings::shared();
  if (readFlag(settings->sendUsageDataKey())) AppAnalytics::logEventWithName("negative_review");
  // Clearing success keeps later appearances from requesting reviews; the mail opens only while
  // the model exists.
  writeFlag(settings->achievedSuccessKey(), false);
  if (!viewModel.expired()) openSupportMail();
}

void MainFolderViewModel::importDidFinish(const std::weak_ptr<MainFolderViewModel>& viewModel,
                                          bool success) {
  importDidFinish(viewModel, success, {});
}

void MainFolderViewModel::importDidFinish(const std::weak_ptr<MainFolderViewModel>& viewModel,
                                          bool /*success*/,
                                          std::vector<FilePersistence::NotImported> notImported) {
  // Each step locks the weak pointer separately, so a model released between steps skips the rest;
  // an empty pointer does nothing at all.
  if (auto self = viewModel.lock()) self->reloadFiles();
  if (auto self = viewModel.lock(); self && !notImported.empty()) {
    std::vector<FilePersistence::NotImported> kept = self->importFailures.get();
    size_t more = self->moreImportFailures.get();
    for (auto& file : notImported) {
      // Worked case: with one failure kept, a batch of 120 adds 99 ("f0" to "f98") to reach 100
      // and counts 21 in moreImportFailures; earlier entries stay first.
      if (kept.size() < kKeptImportFailures) {
        kept.push_back(std::move(file));
      } else {
        ++more;
      }
    }
    self->importFailures = std::move(kept);
    self->moreImportFailures = more;
  }
  if (auto self = viewModel.lock()) self->showFeedbackPrompt();
}

void MainFolderViewModel::dismissImportFailures() {
  importFailures = {};
  moreImportFailures = 0;
  // What a stop would otherwise name as unread.
  FilePersistence::shared()->failuresRead();
}

void MainFolderViewModel::reportShared() { uikit::consolePrint("Shared"); }

void MainFolderViewModel::requestAppReview() {
  const auto& windows = uikit::UIApplication::shared()->windows();
  // Without a window or a window scene, no review is requested.
  if (windows.empty() || !windows.front()->windowScene()) return;
  uikit::SKStoreReviewController::requestReviewInScene(windows.front()->windowScene());
}

void MainFolderViewModel::openSupportMail() {
  const std::string text =
      std::string("mailto:") + kSupportAddress + "?subject=Support Request for " + kAppName;
  absl::StatusOr<URL> url =
      URL::parse(platform::percentEncode(text, platform::URLComponent::kQuery));
  // A URL that does not parse returns without printing anything.
  if (!url.ok()) return;
  auto app = uikit::UIApplication::shared();
  // When the URL cannot be opened, a console line is printed instead.
  if (app->canOpenURL(*url)) {
    app->open(*url);
  } else {
    uikit::consolePrint("Failed to open mail");
  }
}
