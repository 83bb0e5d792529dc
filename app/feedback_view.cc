/*
 * Builds the rating popup and carries out its send. StarEvaluationView keeps its own selection in
 * view state and reports each tap through a callback. FeedbackView uses that callback to write the
 * count into the shared FeedbackViewModel. The send button reads that count to enable itself; when
 * tapped, it calls submit and then asks the popup coordinator found in the environment to present
 * the dismiss kind. submit logs the rating, and for 4 or 5 stars it also stores the success flag
 * and requests a review.
 */
#include "app/feedback_view.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "app/brisqualen_analytics.h"
#include "app/main_folder_view_model.h"
#include "app/progress_hud_view.h"
#include "platform/uikit/types.h"

namespace ui = platform::ui;
using ui::AnyView;
using ui::Color;
using ui::Font;
using ui::FontWeight;

FeedbackViewModel::FeedbackViewModel(std::shared_ptr<UserSettings> settings)
    : settings_(std::move(settings)) {}

void FeedbackViewModel::submit() {
  // Read once, so the log and the threshold test see the same value.
  const int rating = evaluation.get();
  BrisqualenAnalytics::logRating(rating);
  // For example, 3 stars only logs, while 4 logs, stores true under the success key and then
  // requests a review.
  if (rating >= 4) {
    settings_->userDefaults()->setBool(true, settings_->achievedSuccessKey());
    MainFolderViewModel::requestAppReview();
  }
}

StarEvaluationView::StarEvaluationView(int currentSelection,
                                       std::function<void(int)> onStarSelected)
    : currentSelection(currentSelection), onStarSelected(std::move(onStarSelected)) {}

AnyView StarEvaluationView::body() const {
  // Captured by value, so each star's image follows the selection at the moment body was built;
  // the tap closure captures only k.
  const int selected = currentSelection.get();
  // ForEach(1, 6, ...) gives k = 1 to 5, one view per star, each with identifier "star-k".
  return ui::HStack(
      {ui::ForEach(1, 6,
                   [this, selected](int k) {
                     // Star k is filled when k <= selection: with 3 chosen, stars 1 to 3 show
                     // starSelected and 4 and 5 starDeselected. The label says "1 star" but "2
                     // stars" and so on.
                     return ui::Image(k <= selected ? "starSelected" : "starDeselected")
                         .resizable()
                         .frame(33, 33, ui::Alignment::kLeading)
                         .accessibilityIdentifier(absl::StrCat("star-", k))
                         .accessibilityLabel(absl::StrCat(k, k == 1 ? " star" : " stars"))
                         .onTapGesture([this, k] {
                           // Local state changes first, then the callback runs; nothing compares k
                           // with the old value, so a repeat tap on the same star reports it
                           // again.
                           currentSelection = k;
                           if (onStarSelected) onStarSelected(k);
                         });
                   })},
      ui::Alignment::kCenter, 2);
}

// The model comes from a factory and uses the constructor's default UserSettings::shared().
FeedbackView::FeedbackView(Color disabledColor, Color enabledColor)
    : viewModel([] { return std::make_shared<FeedbackViewModel>(); }),
      disabledColor(std::move(disabledColor)),
      enabledColor(std::move(enabledColor)) {}

AnyView FeedbackView::sendButton() const {
  std::shared_ptr<FeedbackViewModel> model = viewModel.get();
  // evaluation stays 0 until a star is tapped, so before that SEND is disabled and drawn in
  // disabledColor.
  const bool chosen = model->evaluation.get() != 0;
  return ui::Button(
             ui::ZStack({
                 ui::Rectangle()
                     .fill(Color::white())
                     .frame(ui::Frame{.minWidth = 0, .maxWidth = 325, .maxHeight = 56})
                     .clipShape(ui::RoundedRectangle(16, ui::RoundedCornerStyle::kContinuous)),
                 ui::Text("SEND")
                     .font(Font::system(18, FontWeight::kMedium))
                     .foregroundColor(chosen ? enabledColor : disabledColor),
             }),
             [this, model] {
               // Submitting comes before dismissal; the closure holds its own shared_ptr to the
               // model, so the model outlives the popup's teardown. With no coordinator in the
               // environment, the popup just stays open.
               model->submit();
               if (std::shared_ptr<PopupCoordinator> c = popupCoordinator.find()) {
                 c->present(PopupKind::dismiss());
               }
             })
      .disabled(!chosen);
}

AnyView FeedbackView::body() const {
  std::shared_ptr<FeedbackViewModel> model = viewModel.get();
  // Shared by both headings: they stretch to full width with their text at the leading edge.
  const ui::Frame leadingLine{
      .minWidth = 0, .maxWidth = ui::kInfinity, .alignment = ui::Alignment::kLeading};
  // A dark blur fills the screen, safe area included; the VStack's spacers push the headings down
  // and SEND to the bottom. The star row starts at 0 and forwards each tap into model->evaluation,
  // which is what enables SEND.
  return ui::ZStack({
      AnyView(VisualEffectView{platform::uikit::UIBlurEffect::effectWithStyle(
                  platform::uikit::UIBlurEffectStyle::kDark)})
          .ignoresSafeArea(),
      ui::VStack(
          {
              ui::Spacer(),
              ui::Text("Give us your feedback")
                  .foregroundColor(Color::white())
                  .font(Font::system(20, FontWeight::kRegular))
                  .frame(leadingLine)
                  .padding(ui::kTopEdge, 100),
              ui::Text("Are you enjoying\nMarrow Vellum?")
                  .foregroundColor(Color::white())
                  .font(Font::system(35, FontWeight::kSemibold))
                  .frame(leadingLine),
              AnyView(StarEvaluationView(0, [model](int stars) { model->evaluation = stars; }))
                  .frame(
                      ui::Frame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::kLeading}),
              ui::Spacer(),
              sendButton().padding(ui::kBottomEdge, 20),
          })
          .padding(ui::kHorizontalEdges, 25),
  });
}
