// Stands where the main folder screen goes until that screen is part of the app: a plain text that
// says the vault is open.
#ifndef APP_MAIN_FOLDER_PLACEHOLDER_VIEW_H_
#define APP_MAIN_FOLDER_PLACEHOLDER_VIEW_H_

#include "platform/ui/view.h"

struct MainFolderPlaceholderView {
  static constexpr char kText[] = "Vault unlocked. The file list is not built yet.";
  platform::ui::AnyView body() const;
};

#endif  // APP_MAIN_FOLDER_PLACEHOLDER_VIEW_H_
