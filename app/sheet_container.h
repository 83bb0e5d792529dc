// The frame of a sheet's content: an inline title, a bold "Done" button on the leading side and a
// share button on the trailing side. It sets the title and toolbar only; whoever presents it wraps
// it in a navigation view.
#ifndef APP_SHEET_CONTAINER_H_
#define APP_SHEET_CONTAINER_H_

#include <string>

#include "platform/ui/view.h"

struct SheetContainer {
  std::string sheetTitle;
  platform::ui::Action onDismiss;
  platform::ui::Action onShare;
  platform::ui::AnyView content;
  platform::ui::AnyView body() const;
};

#endif  // APP_SHEET_CONTAINER_H_
