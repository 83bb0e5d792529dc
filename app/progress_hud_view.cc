/*
 * Builds the progress HUD and its blur backing. VisualEffectView reduces to a platform node that
 * carries its effect's description. ProgressHUDView stacks that blur, clipped and shadowed, behind
 * a padded column with a spinner and one or two lines of text; the popup tests match these
 * modifiers in the outline.
 */
#include "app/progress_hud_view.h"

namespace ui = platform::ui;
namespace uikit = platform::uikit;

// With no effect, the node's "effect" attribute is "none".
ui::AnyView VisualEffectView::body() const {
  return ui::Representable("VisualEffectView",
                           {{"effect", effect ? effect->description() : std::string("none")}});
}

ui::AnyView ProgressHUDView::body() const {
  return ui::ZStack(
             {
                 ui::AnyView(VisualEffectView{uikit::UIBlurEffect::effectWithStyle(
                                 uikit::UIBlurEffectStyle::kProminent)})
                     .clipShape(ui::RoundedRectangle(16, ui::RoundedCornerStyle::kContinuous))
                     .shadow(ui::Color::gray().withOpacity(0.33), 1, 0, 0),
                 ui::VStack({
                                ui::ProgressView().scaleEffect(1.5).padding(ui::kVerticalEdges, 8),
                                ui::Text(text).font(ui::Font::system(18, ui::FontWeight::kMedium)),
                                ui::If(secondaryText.has_value(),
                                       ui::Text(secondaryText.value_or(""))
                                           .font(ui::Font::system(14, ui::FontWeight::kRegular))),
                            })
                     .padding(ui::kHorizontalEdges, 32)
                     .padding(ui::kVerticalEdges, 16),
             })
      .fixedSize();
}
