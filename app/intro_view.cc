/*
 * Builds the three introduction pages from one shared layout, and the view that stacks them and
 * moves through them. introPage lays out a picture over a diagonal gradient, with a card holding
 * the title, the text and a gradient button. IntroView keeps the page index in state. Each press
 * calls nextPage, which raises the index and plays a haptic. The body then adds the next page
 * above the ones already shown, fading it in, until the third press asks the popup coordinator to
 * dismiss.
 */
#include "app/intro_view.h"

#include <string>
#include <utility>

namespace ui = platform::ui;
using ui::AnyView;
using ui::Color;
using ui::Font;
using ui::FontWeight;

namespace {

// The same soft black shadow under every text and the button.
AnyView withShadow(const AnyView& view) {
  // White at level 0 is black; at 0.33 opacity with radius 8 and no offset it makes an even glow
  // on every side, shared by the titles, texts and button.
  return view.shadow(Color::white(0, 0.33, "linearSRGB"), 8, 0, 0);
}

// The four strings that set one page apart; all other layout and colour is shared by introPage.
struct PageContent {
  const char* picture;
  const char* title;
  const char* text;
  const char* buttonLabel;
};

// The same two colours fill the full-page gradient, running top-leading to bottom-trailing, and
// the button's gradient, running top to bottom. So each shown page holds two gradients.
AnyView introPage(const PageContent& page, const std::function<void()>& onButtonPress,
                  const std::vector<Color>& colors) {
  AnyView button = ui::Button(
      withShadow(
          ui::ZStack({
                         ui::LinearGradient(colors, ui::Alignment::kTop, ui::Alignment::kBottom),
                         ui::Text(page.buttonLabel)
                             .font(Font::system(26))
                             .fontWeight(FontWeight::kHeavy)
                             .foregroundColor(Color::white()),
                     })
              .clipShape(ui::RoundedRectangle(18, ui::RoundedCornerStyle::kContinuous)))
          .frame(ui::Frame{.maxWidth = 250, .maxHeight = 60}),
      onButtonPress);
  AnyView card =
      ui::ZStack(
          {
              ui::RoundedRectangle(18, ui::RoundedCornerStyle::kContinuous).fill(Color::clear()),
              ui::VStack({
                             withShadow(ui::Text(page.title)
                                            .font(Font::system(25))
                                            .fontWeight(FontWeight::kBlack)
                                            .lineLimit(1)
                                            .minimumScaleFactor(0.5)
                                            .foregroundColor(Color::white())),
                             ui::Spacer(),
                             withShadow(ui::Text(page.text)
                                            .font(Font::system(18))
                                            .fontWeight(FontWeight::kBold)
                                            .multilineTextAlignment("center")
                                            .foregroundColor(Color::white())),
                             ui::Spacer(),
                             button,
                         })
                  .padding(16.0),
          })
          .frame(ui::Frame{.maxHeight = 220})
          .padding(ui::kHorizontalEdges, 16);
  // The GeometryReader closure is stored in the view, so it holds its own string copy of the name
  // rather than going back to the `page` reference.
  std::string picture = page.picture;
  return ui::ZStack({
      ui::LinearGradient(colors, ui::Alignment::kTopLeading, ui::Alignment::kBottomTrailing)
          .ignoresSafeArea(),
      ui::GeometryReader([picture](const ui::GeometryProxy& geometry) {
        // The picture is sized to the reader's full geometry and cropped by fill. At 0.75 opacity
        // the gradient beneath shows through as a tint.
        return ui::Image(picture)
            .resizable()
            .aspectRatio(ui::ContentMode::kFill)
            .ignoresSafeArea()
            .opacity(0.75)
            .frame(geometry.width, geometry.height);
      }),
      ui::VStack({ui::Spacer(), card}),
  });
}

}  // namespace

AnyView IntroPage1::body() const {
  return introPage({"intro1", "Welcome to Marrow Vellum",
                    "Secure your personal and sensitive files with ease.", "Continue"},
                   onButtonPress, colors);
}

AnyView IntroPage2::body() const {
  return introPage(
      {"intro2", "Your Privacy, Our Priority",
       "keep your personal data secure, whether it's photos, videos, or documents.", "Start"},
      onButtonPress, colors);
}

AnyView IntroPage3::body() const {
  return introPage({"intro3", "Accessible Yet Secure",
                    "Unlock your files effortlessly with Touch ID or Face ID.", "Start"},
                   onButtonPress, colors);
}

std::vector<Color> IntroView::pageColors() {
  return {Color::rgb(24.0 / 255, 164.0 / 255, 251.0 / 255),
          Color::rgb(74.0 / 255, 91.0 / 255, 240.0 / 255)};
}

// From 0 the presses go 1, 2, 3: the first shows page 2, the second page 3, and the third reaches
// 3 and dismisses. The haptic plays on every press, including the last. With no coordinator in the
// environment, the third press only raises the index.
void IntroView::nextPage() const {
  currentPage = currentPage.get() + 1;
  feedbackGenerator.impactOccurred();
  if (currentPage.get() >= 3) {
    if (std::shared_ptr<PopupCoordinator> coordinator = popupCoordinator.find()) {
      coordinator->present(PopupKind::dismiss());
    }
  }
}

AnyView IntroView::body() const {
  const std::vector<Color> colors = pageColors();
  const int page = currentPage.get();
  // The closure captures the view by value, so the buttons can keep it after this body call
  // returns.
  auto press = [self = *this] { self.nextPage(); };
  const ui::Transition fadeIn = ui::Transition::opacity().withAnimation(ui::Animation::easeIn(0.5));
  // Later pages sit above earlier ones in the stack, and earlier pages are never removed. Page 1
  // stays underneath, covered, and only pages 2 and 3 carry the fade-in transition.
  return ui::ZStack({
                        ui::ColorView(Color::named("systemBlue")).ignoresSafeArea().zIndex(0),
                        IntroPage1{press, colors},
                        ui::If(page >= 1, AnyView(IntroPage2{press, colors}).transition(fadeIn)),
                        ui::If(page >= 2, AnyView(IntroPage3{press, colors}).transition(fadeIn)),
                    })
      .onAppear([this] { feedbackGenerator.prepare(); });
}
