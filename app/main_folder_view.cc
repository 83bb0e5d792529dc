/*
 * Builds the open vault's main screen from a MainFolderViewModel held as a state object. body
 * reads the model's published files, search text, tab, sort method and import failures, and passes
 * their changes back to model methods. Many closures hold the model weakly and do nothing once it
 * is gone. The private helpers build the cells, the toolbar, the import button and the failures
 * notice, and body stacks them in one ZStack. The model's boolean flags drive the action sheet,
 * the two pickers and the preview cover: setting a flag presents, clearing it dismisses. Sharing
 * goes through the static presentShareSheet, and the settings destination comes from a
 * process-wide factory that can be replaced.
 */
#include "app/main_folder_view.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "app/file_cell_view.h"
#include "app/file_persistence.h"
#include "app/lazy_navigation_view.h"
#include "app/pickers.h"
#include "app/preview_controller.h"
#include "app/settings_view.h"
#include "app/sheet_container.h"
#include "app/tab_selector_view.h"
#include "platform/dispatch/queue.h"
#include "platform/storage/file_system.h"
#include "platform/uikit/application.h"

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using platform::URL;

namespace {

// A function-local static made on first use and never destroyed. It stays empty, so body falls
// back to SettingsView, until setSettingsScreen stores a factory.
MainFolderView::SettingsScreen& settingsScreen() {
  static auto* screen = new MainFolderView::SettingsScreen;
  return *screen;
}

// A linear scan of the listed files. A cell action whose file has since left the list becomes a
// no-op.
bool listed(const MainFolderViewModel& model, const URL& url) {
  for (const File& f : model.allFiles.get()) {
    if (f.url == url) return true;
  }
  return false;
}

// The share sheet's completion: the view model's report, whatever was chosen.
void shared(const std::string&, bool, const std::vector<std::string>&, const std::string&) {
  // All four share results are dropped, so the report is the same whether or not anything was
  // shared.
  MainFolderViewModel::reportShared();
}

// The picker's completion: close its sheet, then import on the background queue.
PickedURLsAction importAction(const std::shared_ptr<MainFolderViewModel>& model,
                              ui::Published<bool> MainFolderViewModel::*flag) {
  // The completion holds the model only weakly.
  std::weak_ptr<MainFolderViewModel> weak = model;
  return [weak, flag](const std::vector<URL>& urls) {
    // The flag is a member pointer, so one helper serves both the file picker and the photo
    // picker.
    if (auto self = weak.lock()) ((*self).*flag).set(false);
    // The import starts even if the model is gone. importDidFinish receives the weak pointer and
    // handles the outcome.
    FilePersistence::shared()->importFiles(
        urls, [weak](bool success, std::vector<FilePersistence::NotImported> notImported) {
          MainFolderViewModel::importDidFinish(weak, success, std::move(notImported));
        });
  };
}

// An action-sheet button's flag: raised by the button, whose action runs once the action sheet
// has gone, so the sheet it asks for finds the chain free.
ui::Action raise(const std::shared_ptr<MainFolderViewModel>& model,
                 ui::Published<bool> MainFolderViewModel::*flag) {
  std::weak_ptr<MainFolderViewModel> weak = model;
  // The button's closure raises the flag only if the model still exists when it runs.
  return [weak, flag] {
    if (auto self = weak.lock()) ((*self).*flag).set(true);
  };
}

}  // namespace

void MainFolderView::setSettingsScreen(SettingsScreen screen) {
  // Storing an empty function brings back the SettingsView default, because body tests the factory
  // before calling it.
  settingsScreen() = std::move(screen);
}

MainFolderView::MainFolderView() {
  // For example, a 390-point-wide phone screen gets 2 columns of 390 / 2 − 30 = 165 points, and a
  // 1024-point tablet screen gets 4 columns of 226.
  const int n = uikit::UIDevice::userInterfaceIdiom() == uikit::UIUserInterfaceIdiom::kPad ? 4 : 2;
  const double width = uikit::UIScreen::mainBounds().size.width;
  columns.assign(static_cast<size_t>(n), ui::GridItem::fixed(width / n - 30, ui::Alignment::kTop));
}

void MainFolderView::presentShareSheet(
    const std::vector<URL>& items,
    uikit::UIActivityViewController::CompletionWithItemsHandler completion) {
  // Only the first window's root controller is used.
  const auto& windows = uikit::UIApplication::shared()->windows();
  std::shared_ptr<uikit::UIViewController> presenter =
      windows.empty() ? nullptr : windows.front()->rootViewController();
  std::vector<std::string> texts;
  for (const URL& u : items) texts.push_back(u.string());
  // When there is nothing to present from, the share is dropped and the completion is never
  // called.
  if (!presenter || !presenter->view()) return;
  // A share asked for while what the root presents is on its way out (the preview closed just
  // before, on a main thread held up past the half second) is presented once that has gone.
  if (auto leaving = presenter->presentedViewController(); leaving && leaving->isBeingDismissed()) {
    // The retry runs every check again, so a new dismissal in progress makes it wait once more.
    leaving->addDismissalObserver([items, completion = std::move(completion)]() mutable {
      presentShareSheet(items, std::move(completion));
    });
    return;
  }
  auto controller = std::make_shared<uikit::UIActivityViewController>(std::move(texts));
  // The popover source is always the root view; only on a tablet is the anchor rect also set.
  controller->popoverPresentationController().sourceView = presenter->view();
  if (uikit::UIDevice::userInterfaceIdiom() == uikit::UIUserInterfaceIdiom::kPad) {
    const uikit::CGRect bounds = presenter->view()->bounds();
    // A zero-size rect at the centre: bounds of 1024 × 768 anchor the popover at (512, 384).
    controller->popoverPresentationController().sourceRect =
        uikit::CGRect{{bounds.midX(), bounds.midY()}, {0, 0}};
  }
  controller->setExcludedActivityTypes({uikit::UIActivityTypeAssignToContact});
  // The completion runs when the share finishes, whatever the user chose.
  controller->setCompletionWithItemsHandler(std::move(completion));
  presenter->present(controller, true);
}

// Builds one grid cell. Every user action on it checks that its URL is still listed before acting.
ui::AnyView MainFolderView::cell(const File& file) const {
  auto model = viewModel.get();
  const URL url = file.url;
  // A new FileViewModel is made for the URL each time the cell is built.
  auto cellModel = std::make_shared<FileViewModel>(url);
  std::weak_ptr<MainFolderViewModel> weak = model;
  return ui::AnyView(FileCellView{cellModel, file.thumbnail})
      .frame(ui::Frame{.height = 120})
      .padding(2.0)
      .onTapGesture([weak, url] {
        auto self = weak.lock();
        // The tap opens the file only if the model is alive and the file is still listed.
        if (self && listed(*self, url)) self->openItem(url);
      })
      // The grid builds the cells it shows: those are the files whose thumbnails are made.
      .onAppear([weak, url] {
        if (auto self = weak.lock()) self->cellAppeared(url);
      })
      .onDisappear([weak, url] {
        if (auto self = weak.lock()) self->cellDisappeared(url);
      })
      .contextMenu({
          ui::Button("Share", "square.and.arrow.up",
                     [weak, url] {
                       auto self = weak.lock();
                       if (self && listed(*self, url)) presentShareSheet({url}, shared);
                     }),
          ui::Button(
              "Delete", "trash",
              [weak, url] {
                auto self = weak.lock();
                if (!self || !listed(*self, url)) return;
                // The delete's result is ignored. The reload inside the animation makes the grid
                // drop the cell with the default animation.
                ui::withAnimation(ui::Animation::defaultAnimation(), [&] {
                  (void)platform::storage::FileSystem::shared()->deleteFile(url);
                  self->reloadFiles();
                });
              },
              ui::ButtonRole::kDestructive),
      })
      .accessibilityIdentifier("cell:" + url.lastPathComponent());
}

// The round blue "+" button. Tapping it raises shouldShowImportOptions, which the action sheet
// below is bound to.
ui::AnyView MainFolderView::importButton() const {
  auto model = viewModel.get();
  return ui::Button(
             ui::ZStack(
                 {
                     ui::ColorView(ui::Color::blue())
                         .clipShape(ui::RoundedRectangle(30, ui::RoundedCornerStyle::kContinuous))
                         .shadow(ui::Color::white(0, 0.33, "linearSRGB"), 4),
                     ui::SystemImage("plus").resizable().frame(25, 25).foregroundColor(
                         ui::Color::white()),
                 })
                 .frame(60, 60),
             [model] { model->shouldShowImportOptions = true; })
      .accessibilityIdentifier("import")
      .accessibilityLabel("Import")
      .actionSheet(ui::bind(model, &MainFolderViewModel::shouldShowImportOptions), [model] {
        // "Files" and "Photos" each raise their picker's flag through raise(); "Cancel" raises
        // nothing.
        return ui::ActionSheet(
            "Import from", std::nullopt,
            {ui::ActionSheetButton::defaultButton(
                 "Files", raise(model, &MainFolderViewModel::shouldShowFilePicker)),
             ui::ActionSheetButton::defaultButton(
                 "Photos", raise(model, &MainFolderViewModel::shouldShowPhotoPicker)),
             ui::ActionSheetButton::cancel()});
      });
}

ui::AnyView MainFolderView::importFailuresNotice() const {
  auto model = viewModel.get();
  const std::vector<FilePersistence::NotImported>& files = model->importFailures.get();
  // moreImportFailures counts failures that have no entry of their own. For example, 7 listed plus
  // 3 more give a count of 10.
  const size_t count = files.size() + model->moreImportFailures.get();
  // The first few, each on its line with why; the count of the rest.
  constexpr size_t kShown = 5;
  std::vector<ui::AnyView> lines;
  lines.push_back(ui::Text(count == 1 ? std::string("A file was not imported")
                                      : absl::StrCat(count, " files were not imported"))
                      .font(ui::Font::headline()));
  // At most five entries get a line; with 7 listed, entries 6 and 7 are only counted.
  for (size_t i = 0; i < files.size() && i < kShown; ++i) {
    const FilePersistence::NotImported& file = files[i];
    lines.push_back(
        ui::Text(absl::StrCat("\"", file.name, "\": ",
                              file.reason.empty() ? "the import was stopped before it was copied"
                                                  : file.reason,
                              "."))
            .multilineTextAlignment("leading"));
  }
  // With a count of 10 this line reads "and 5 more."
  if (count > kShown) lines.push_back(ui::Text(absl::StrCat("and ", count - kShown, " more.")));
  lines.push_back(ui::Text(count == 1 ? "It is not in the vault. Import it again."
                                      : "They are not in the vault. Import them again.")
                      .foregroundColor(ui::Color::gray()));
  std::weak_ptr<MainFolderViewModel> weak = model;
  lines.push_back(ui::HStack({ui::Spacer(), ui::Button("OK", [weak] {
                                // OK asks the model to clear the failures, and the notice goes
                                // once none remain.
                                if (auto self = weak.lock()) self->dismissImportFailures();
                              })}));
  return ui::VStack(std::move(lines), ui::Alignment::kLeading, 6)
      .padding(12.0)
      .background(ui::Color::systemBackground())
      .cornerRadius(12)
      .accessibilityRole("alert")
      .accessibilityIdentifier("import-failures");
}

ui::AnyView MainFolderView::toolbar() const {
  auto model = viewModel.get();
  auto coordinator = popupCoordinator.find();
  return ui::Group({
      // The settings link itself sits in the content (see body): a button here raises it.
      ui::ToolbarItemGroup("navigationBarLeading",
                           {ui::Button(ui::Image("settingsBtn").imageScale(ui::ImageScale::kLarge),
                                       [show = showSettings] { show.set(true); })
                                .accessibilityLabel("Settings")}),
      ui::ToolbarItemGroup(
          "navigationBarTrailing",
          {ui::Menu(
               {ui::Section({ui::Text("Sort files by")}),
                ui::Section({ui::Picker<int>(
                                "Sort by", ui::bind(model, &MainFolderViewModel::sortingMethod),
                                {ui::Text("Added").tag(0), ui::Text("Name").tag(1),
                                 ui::Text("Size").tag(2), ui::Text("Creation").tag(3)})},
                            ui::Text("Sort by"))},
               ui::SystemImage("ellipsis.circle")
                   .imageScale(ui::ImageScale::kLarge)
                   .foregroundColor(ui::Color::blue()))
               .accessibilityIdentifier("sort-menu")
               .accessibilityLabel("Sort")}),
  });
}

ui::AnyView MainFolderView::body() const {
  auto model = viewModel.get();
  auto coordinator = popupCoordinator.find();
  // The empty state and the grid both depend on this list, so exactly one of them is shown.
  const std::vector<File>& files = model->allFiles.get();
  std::weak_ptr<MainFolderViewModel> weak = model;

  ui::AnyView emptyState = ui::VStack({
                                          ui::Spacer(),
                                          ui::SystemImage("lock.square")
                                              .resizable()
                                              .aspectRatio(ui::ContentMode::kFit)
                                              .frame(60, 60)
                                              .foregroundColor(ui::Color::gray()),
                                          ui::Text("No Files")
                                              .font(ui::Font::system(24, ui::FontWeight::kBlack))
                                              .foregroundColor(ui::Color::gray()),
                                          ui::Text("Tap the '+' button to import files")
                                              .font(ui::Font::system(16, ui::FontWeight::kMedium))
                                              .foregroundColor(ui::Color::gray()),
                                          ui::Spacer(),
                                      })
                               .padding(ui::kBottomEdge, 50);

  // ForEach keys each cell by its URL string, so a cell and its open menu stay with the same file
  // as the list changes.
  ui::AnyView grid = ui::ScrollView(
      {ui::LazyVGrid(columns, {ui::ForEach(
                                  files, [](const File& f) { return f.url.string(); },
                                  [this](const File& f) { return cell(f); })})},
      "vertical", true);

  ui::AnyView content =
      ui::VStack(
          {
              ui::AnyView(TabSelectorView{ui::bind(model, &MainFolderViewModel::selectedTabIndex),
                                          std::make_shared<uikit::UIImpactFeedbackGenerator>(
                                              uikit::UIImpactFeedbackStyle::kHeavy)})
                  .onChange<int>(model->selectedTabIndex.get(),
                                 [weak](const int&) {
                                   if (auto self = weak.lock()) self->applyTabFilter();
                                 }),
              ui::If(!files.empty(), grid),
              ui::Spacer(),
              ui::If(!model->importFailures->empty() || model->moreImportFailures.get() > 0,
                     importFailuresNotice()),
              importButton(),
          })
          .padding(ui::kHorizontalEdges | ui::kBottomEdge)
          .searchable(ui::bind(model, &MainFolderViewModel::searchText))
          .onChange<std::string>(model->searchText.get(), [weak](const std::string&) {
            if (auto self = weak.lock()) self->reloadFiles();
          });

  // Runs only when the link is pushed. A factory set with setSettingsScreen takes the coordinator;
  // otherwise a plain SettingsView is built.
  auto settingsDestination = [coordinator]() -> ui::AnyView {
    if (settingsScreen()) return settingsScreen()(coordinator);
    return SettingsView();
  };
  // The link is hidden and has an empty label; it is triggered only through showSettings.
  ui::AnyView settingsLink = ui::NavigationLink(LazyNavigationView{settingsDestination},
                                                showSettings.binding(), ui::EmptyView())
                                 .hidden();

  // Later children draw on top: background, then the empty state, then the content, then the
  // hidden link.
  return ui::ZStack({
                        ui::ColorView(ui::Color::systemGroupedBackground()).ignoresSafeArea(),
                        ui::If(files.empty(), emptyState),
                        content,
                        settingsLink,
                    })
      .navigationTitle(kTitle)
      .navigationBarTitleDisplayMode("inline")
      .toolbar({toolbar()})
      .onChange<int>(model->sortingMethod.get(),
                     [weak](const int&) {
                       if (auto self = weak.lock()) self->applySortingMethod();
                     })
      .onAppear([model, coordinator] {
        // The coordinator is handed over before handleAppear, so it is already set when that
        // method runs.
        model->popupCoordinator = coordinator;
        model->handleAppear();
      })
      .sheet(ui::bind(model, &MainFolderViewModel::shouldShowFilePicker), {},
             [model] {
               // Cancelling clears the file-picker flag. Picking clears it too, through
               // importAction, and then starts the import.
               return ui::AnyView(DocPicker{{"public.item"},
                                            true,
                                            [model] { model->shouldShowFilePicker = false; },
                                            importAction(
                                                model, &MainFolderViewModel::shouldShowFilePicker)})
                   .ignoresSafeArea();
             })
      .sheet(ui::bind(model, &MainFolderViewModel::shouldShowPhotoPicker), {},
             [model] {
               return ui::ZStack(
                   {ui::AnyView(ImagePicker{importAction(
                                                model, &MainFolderViewModel::shouldShowPhotoPicker),
                                            [model] { model->shouldShowPhotoPicker = false; }})
                        .ignoresSafeArea()});
             })
      .fullScreenCover(
          ui::bind(model, &MainFolderViewModel::showSelectedFile), [] {},
          [model] {
            // With no file selected the cover shows nothing.
            if (!model->selectedFile) return ui::EmptyView();
            const URL file = *model->selectedFile;
            std::weak_ptr<MainFolderViewModel> weak = model;
            return ui::NavigationView(SheetContainer{
                file.lastPathComponent(), [model] { model->showSelectedFile = false; },
                [weak] {
                  auto self = weak.lock();
                  if (!self) return;
                  // The share closes the cover first, then presents after 500 ms from the root
                  // controller. If the cover is still leaving by then, presentShareSheet waits for
                  // it.
                  self->showSelectedFile = false;
                  platform::dispatch::mainQueue()->asyncAfter(
                      std::chrono::milliseconds(500), [weak] {
                        auto model = weak.lock();
                        // The selection is read again when the delay ends, so a cleared selection
                        // or a released model cancels the share.
                        if (model && model->selectedFile)
                          presentShareSheet({*model->selectedFile}, shared);
                      });
                },
                PreviewController{file}});
          });
}
