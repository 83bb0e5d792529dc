/*
 * Puts the placeholder's text in a stack titled "Marrow Vellum" and tagged "main-folder" so it can
 * be found.
 */
#include "app/main_folder_placeholder_view.h"

platform::ui::AnyView MainFolderPlaceholderView::body() const {
  return platform::ui::VStack({platform::ui::Text(kText)})
      .navigationTitle("Marrow Vellum")
      .accessibilityIdentifier("main-folder");
}
