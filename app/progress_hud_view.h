// Overlay views: a progress card (blurred card, spinner, one or two lines) and the platform blur
// view it stands on.
#ifndef APP_PROGRESS_HUD_VIEW_H_
#define APP_PROGRESS_HUD_VIEW_H_

#include <optional>
#include <string>

#include "platform/ui/view.h"
#include "platform/uikit/types.h"

// A platform visual-effect view; its effect is set again on every update.
struct VisualEffectView {
  std::optional<platform::uikit::UIBlurEffect> effect;
  platform::ui::AnyView body() const;
};

struct ProgressHUDView {
  std::string text;
  std::optional<std::string> secondaryText;
  platform::ui::AnyView body() const;
};

#endif  // APP_PROGRESS_HUD_VIEW_H_
