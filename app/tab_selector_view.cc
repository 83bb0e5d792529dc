/*
 * Draws a row of three equal-width tabs over the grouped background with a faint bottom hairline,
 * and marks the selected one with a blue medium-weight title and a 4-point underline. The
 * selection lives outside the view, in the binding: tab() reads it to style each tab, and a tap
 * writes that tab's index back. The optional impact generator is readied when the row appears and
 * fired on each tap.
 */
#include "app/tab_selector_view.h"

namespace ui = platform::ui;

ui::AnyView TabSelectorView::tab(const char* title, int index) const {
  const bool selected = selectedIndex.get() == index;
  // The tap closure gets its own copies of the binding and the generator, so it never refers back
  // to this view value; a null generator just means no haptic.
  auto binding = selectedIndex;
  auto generator = feedbackGenerator;
  return ui::ZStack(
             {
                 ui::Text(title)
                     .fontWeight(selected ? ui::FontWeight::kMedium : ui::FontWeight::kRegular)
                     .foregroundColor(selected ? ui::Color::blue() : ui::Color::black()),
                 ui::If(selected, ui::VStack({
                                      ui::Spacer(),
                                      ui::ColorView(ui::Color::blue())
                                          .frame(ui::Frame{.height = 4})
                                          .shadow(ui::Color::white(0, 0.33, "linearSRGB"), 2)
                                          .clipShape(ui::RoundedRectangle(
                                              2, ui::RoundedCornerStyle::kContinuous))
                                          .accessibilityIdentifier("tab-underline"),
                                  })),
             })
      .frame(ui::Frame{.maxWidth = ui::kInfinity})
      .onTapGesture([binding, generator, index] {
        binding.set(index);
        if (generator) generator->impactOccurred();
      })
      .accessibilityIdentifier(std::string("tab-") + title);
}

ui::AnyView TabSelectorView::body() const {
  auto generator = feedbackGenerator;
  return ui::ZStack({
                        ui::ColorView(ui::Color::systemGroupedBackground()),
                        ui::HStack({tab(kTitles[0], 0), tab(kTitles[1], 1), tab(kTitles[2], 2)},
                                   ui::Alignment::kCenter, 0),
                        ui::VStack({ui::Spacer(),
                                    ui::ColorView(ui::Color::gray()).frame(ui::Frame{.height = 1})})
                            .opacity(0.25),
                    })
      .frame(ui::Frame{.height = 50})
      .onAppear([generator] {
        if (generator) generator->prepare();
      });
}
