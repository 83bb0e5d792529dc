// The screen the user sees once the vault is open: the storage folder's files in a grid, the tab
// control, the search field, the sort menu, the settings button, the round import button, and
// what these open (the "Import from" choice, the document and photo pickers, the preview, the
// share sheet). All state and file work are the view model's; this is the view side.
//
// A cell, its tap and its context menu ("Share", "Delete") act on the cell's file by URL: cells
// are identified by their file's URL, so an open menu belongs to that file, and an action whose
// file is no longer listed when it runs does nothing. Delete asks no confirmation.
#ifndef APP_MAIN_FOLDER_VIEW_H_
#define APP_MAIN_FOLDER_VIEW_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_folder_view_model.h"
#include "app/popup_coordinator.h"
#include "platform/ui/state.h"
#include "platform/ui/types.h"
#include "platform/ui/view.h"
#include "platform/uikit/activity_view_controller.h"

struct MainFolderView {
  static constexpr char kTitle[] = "Marrow Vellum";

  // The grid's columns, computed once: 4 on a tablet, else 2, each the main screen's width over the
  // count less 30 points.
  MainFolderView();

  platform::ui::EnvironmentObject<PopupCoordinator> popupCoordinator;
  platform::ui::StateObject<MainFolderViewModel> viewModel{
      [] { return MainFolderViewModel::make(); }};
  std::vector<platform::ui::GridItem> columns;
  // Whether the settings screen is pushed (the toolbar button raises it).
  platform::ui::State<bool> showSettings = false;

  platform::ui::AnyView body() const;

  // The settings screen the toolbar's button opens, made only when pushed: SettingsView with a new
  // view model, unless another screen is set here (tests).
  using SettingsScreen = std::function<platform::ui::AnyView(std::shared_ptr<PopupCoordinator>)>;
  static void setSettingsScreen(SettingsScreen screen);

  // Shares `items` (file URLs) from the first window's root controller: without a window, a root
  // controller or its view nothing is shown. The assign-to-contact activity is never offered; on a
  // tablet the sheet is anchored at the middle of the root view.
  static void presentShareSheet(
      const std::vector<platform::URL>& items,
      platform::uikit::UIActivityViewController::CompletionWithItemsHandler completion);

 private:
  platform::ui::AnyView cell(const File& file) const;
  platform::ui::AnyView toolbar() const;
  platform::ui::AnyView importButton() const;
  // The files of finished imports that are not in the vault, each with why, until "OK".
  platform::ui::AnyView importFailuresNotice() const;
};

#endif  // APP_MAIN_FOLDER_VIEW_H_
