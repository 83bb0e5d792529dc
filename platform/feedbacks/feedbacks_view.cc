/*
 * Builds the form as a dimmed full-screen backdrop under a white rounded card holding the
 * question, a subtitle and the two answer buttons. Both buttons get their actions from one factory
 * that captures the answered state and the dependencies. Whichever tap comes first sets answered
 * and calls its callback; a tap that finds answered already set returns.
 */
#include "platform/feedbacks/feedbacks_view.h"

namespace feedbacks {

namespace ui = platform::ui;

// For an app named App this reads "Enjoying App?".
std::string FeedbacksView::question() const { return "Enjoying " + dependencies.appName + "?"; }

ui::AnyView FeedbacksView::body() const {
  auto answer = [answered = answered, deps = dependencies](bool positive) {
    return [answered, deps, positive] {
      if (answered.get()) return;
      // Set before the callback runs, so the chosen callback already sees the form answered.
      answered.set(true);
      const auto& chosen = positive ? deps.positive : deps.negative;
      // A missing callback is skipped; the answer still counts.
      if (chosen) chosen();
    };
  };
  return ui::ZStack(
             {
                 // The app beneath shows through, dimmed; the form takes every touch.
                 ui::ColorView(ui::Color::black().withOpacity(0.4)).ignoresSafeArea(),
                 ui::VStack(
                     {
                         ui::Text(question()).font(ui::Font::system(22, ui::FontWeight::kSemibold)),
                         ui::Text("Your answer helps us make it better.")
                             .font(ui::Font::system(15))
                             .foregroundColor(ui::Color::gray()),
                         ui::HStack(
                             {
                                 ui::Button(kNegativeTitle, answer(false))
                                     .accessibilityIdentifier("feedbacks-negative"),
                                 ui::Button(kPositiveTitle, answer(true))
                                     .font(ui::Font::system(17, ui::FontWeight::kBold))
                                     .accessibilityIdentifier("feedbacks-positive"),
                             },
                             ui::Alignment::kCenter, 24),
                     },
                     ui::Alignment::kCenter, 16)
                     .padding(24.0)
                     .background(ui::RoundedRectangle(16).fill(ui::Color::white()))
                     .padding(32.0),
             })
      .accessibilityIdentifier("feedbacks-form");
}

}  // namespace feedbacks
