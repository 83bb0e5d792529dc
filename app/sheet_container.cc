/*
 * Lays out sheet content under an inline navigation title. A bold "Done" button on the leading
 * edge calls onDismiss. A share icon on the trailing edge, labelled "Share" for accessibility,
 * calls onShare.
 */
#include "app/sheet_container.h"

namespace ui = platform::ui;

ui::AnyView SheetContainer::body() const {
  return ui::VStack({content})
      .navigationTitle(sheetTitle)
      .navigationBarTitleDisplayMode("inline")
      .toolbar({
          ui::ToolbarItemGroup("topBarLeading", {ui::Button(ui::Text("Done").font(ui::Font::system(
                                                                18, ui::FontWeight::kBold)),
                                                            onDismiss)}),
          ui::ToolbarItemGroup("topBarTrailing",
                               {ui::Button(ui::SystemImage("square.and.arrow.up"), onShare)
                                    .accessibilityLabel("Share")}),
      });
}
