// The introduction, presented by the popup coordinator over a stand-in vault.
#include "app/intro_view.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screen_test_util.h"
#include "gtest/gtest.h"
#include "platform/uikit/application.h"

namespace {

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using namespace std::chrono_literals;

// Each test starts with the introduction presented as a popup over a plain "Vault" text. The
// coordinator comes from ScreenTest and is put into the vault's environment.
class IntroTest : public ScreenTest {
 protected:
  // Settling lets the presentation and the intro's onAppear run, so the first haptic event (the
  // prepare) is already recorded when a test begins.
  void SetUp() override {
    show(ui::AnyView(ui::Text("Vault")).environmentObject(coordinator));
    coordinator->present(PopupKind::intro(), uikit::UIStatusBarStyle::kLightContent);
    driver().settle();
  }
  // Returns the haptics recorded since the last call and clears them, so each check sees only what
  // one step produced.
  std::vector<uikit::HapticEvent> takeHaptics() {
    std::vector<uikit::HapticEvent> h = app().haptics();
    app().clearHaptics();
    return h;
  }
  // The root scene counts as one entry of the chain, so 1 means only the introduction is presented
  // and 0 means it has closed.
  size_t presented() { return scene()->presentationChain().size() - 1; }
  // Whether the popup holds a text `text` under a covered layer (nullopt: nowhere).
  std::optional<bool> textCovered(const std::string& text) {
    // Stays nullopt when no text node matches. When several match, the last one visited decides.
    std::optional<bool> found;
    // Occlusion is inherited: once any ancestor is occluded, every node below it counts as
    // covered. Labels are walked as well as children.
    std::function<void(const ui::Node&, bool)> walk = [&](const ui::Node& n, bool covered) {
      covered = covered || n.occluded;
      if (n.kind == ui::Kind::kText && n.text == text) found = covered;
      for (const auto& c : n.children) walk(*c, covered);
      if (n.label) walk(*n.label, covered);
    };
    walk(*driver().snapshot().layers.back().root, false);
    return found;
  }
};

// Walks every page in turn, checking the haptic per press, which page is visible, and that the
// popup closes only after the full transition time.
TEST_F(IntroTest, ThreePagesThenTheIntroductionCloses) {
  const uikit::HapticEvent heavy{"impact", "heavy", "impactOccurred"};
  // Before any tap, the only event is the prepare from the intro's onAppear.
  EXPECT_EQ(takeHaptics(), std::vector<uikit::HapticEvent>({{"impact", "heavy", "prepare"}}));
  EXPECT_TRUE(driver().exists("Welcome to Marrow Vellum"));
  EXPECT_TRUE(driver().exists("Secure your personal and sensitive files with ease."));
  EXPECT_FALSE(driver().exists("Vault"));

  ASSERT_OK(driver().tap("Continue"));
  EXPECT_EQ(takeHaptics(), std::vector<uikit::HapticEvent>({heavy}));
  EXPECT_TRUE(driver().exists("Your Privacy, Our Priority"));
  EXPECT_TRUE(driver().exists(
      "keep your personal data secure, whether it's photos, videos, or documents."));
  // Page 1 stays underneath, covered.
  EXPECT_FALSE(driver().exists("Welcome to Marrow Vellum"));
  EXPECT_EQ(textCovered("Welcome to Marrow Vellum"), true);
  EXPECT_EQ(textCovered("Your Privacy, Our Priority"), false);

  ASSERT_OK(driver().tap("Start"));
  EXPECT_EQ(takeHaptics(), std::vector<uikit::HapticEvent>({heavy}));
  EXPECT_TRUE(driver().exists("Accessible Yet Secure"));
  EXPECT_TRUE(driver().exists("Unlock your files effortlessly with Touch ID or Face ID."));
  EXPECT_FALSE(driver().exists("Your Privacy, Our Priority"));
  // After the second tap the index is 2, below the dismissal threshold, so the popup is still
  // presented.
  EXPECT_EQ(presented(), 1u);

  // The last press closes it with the coordinator's animated dismissal.
  ASSERT_OK(driver().tap("Start"));
  EXPECT_EQ(takeHaptics(), std::vector<uikit::HapticEvent>({heavy}));
  // One millisecond short of the transition the popup is still there. The last millisecond and the
  // idle run let the coordinator finish removing it.
  driver().advance(uikit::kTransitionDuration - 1ms);
  EXPECT_EQ(presented(), 1u);
  driver().advance(1ms);
  driver().runUntilIdle();
  EXPECT_EQ(presented(), 0u);
  EXPECT_TRUE(driver().exists("Vault"));
}

// A new presentation starts again from the first page.
TEST_F(IntroTest, EachPresentationStartsOnPageOne) {
  // The page index is raised to 1 before the dismissal, so seeing page 1 again shows the next
  // presentation starts with fresh state.
  ASSERT_OK(driver().tap("Continue"));
  coordinator->present(PopupKind::dismiss());
  driver().settle();
  coordinator->present(PopupKind::intro());
  driver().settle();
  EXPECT_TRUE(driver().exists("Welcome to Marrow Vellum"));
  EXPECT_TRUE(driver().exists("Continue"));
}

TEST_F(IntroTest, PagesLookAsDesigned) {
  // The picture's frame repeats the screen's size through the GeometryReader, 390 by 844 points
  // here.
  std::string first = driver().outline();
  EXPECT_NE(first.find("Image intro1 resizable aspectRatio=fill ignoresSafeArea=all opacity=0.75 "
                       "frame(width:390,height:844"),
            std::string::npos)
      << first;
  // Page 1 has no transition modifier, so no "transition=" may appear before any tap.
  EXPECT_EQ(first.find("transition="), std::string::npos) << "the first page does not fade in";

  ASSERT_OK(driver().tap("Continue"));
  std::string shown = driver().outline();
  const std::string shadow = "shadow(color:linearSRGB(0,0,0)@0.33,radius:8,x:0,y:0)";
  for (const std::string& expected : {
           std::string("ZStack transition=opacity:easeIn(0.5)"),
           std::string("LinearGradient ignoresSafeArea=all"),
           std::string("Image intro2 resizable aspectRatio=fill"),
           std::string("ZStack frame(maxHeight:220,alignment:center) "
                       "padding(edges:horizontal,amount:16)"),
           std::string("RoundedRectangle cornerRadius=18 fill=clear"),
           "Text \"Your Privacy, Our Priority\" font=system(25,regular,default) fontWeight=black "
           "lineLimit=1 minimumScaleFactor=0.5 foregroundColor=white " +
               shadow,
           "fontWeight=bold multilineTextAlignment=center foregroundColor=white " + shadow,
           "ZStack clipShape{RoundedRectangle} " + shadow +
               " frame(maxWidth:250,maxHeight:60,alignment:center)",
           std::string("Text \"Start\" font=system(26,regular,default) fontWeight=heavy "
                       "foregroundColor=white"),
       }) {
    EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
  }
  // Both colours, in order, in the page's gradient and the button's.
  const ui::Node& root = *driver().snapshot().layers.back().root;
  std::vector<std::string> gradients;
  // Collects each gradient as "colors start-end" so the page and button gradients can be counted
  // apart.
  std::function<void(const ui::Node&)> walk = [&](const ui::Node& n) {
    if (n.kind == ui::Kind::kGradient) {
      gradients.push_back(ui::toString(n.attr("colors")) + " " +
                          ui::toString(n.attr("startPoint")) + "-" +
                          ui::toString(n.attr("endPoint")));
    }
    for (const auto& c : n.children) walk(*c);
    if (n.label) walk(*n.label);
  };
  walk(root);
  ASSERT_FALSE(gradients.empty());
  const std::string colors = ui::Color::rgb(24.0 / 255, 164.0 / 255, 251.0 / 255).description() +
                             ";" +
                             ui::Color::rgb(74.0 / 255, 91.0 / 255, 240.0 / 255).description();
  // With pages 1 and 2 both in the tree, each adds one diagonal page gradient and one
  // top-to-bottom button gradient, giving 2 of each.
  EXPECT_EQ(std::count(gradients.begin(), gradients.end(), colors + " topLeading-bottomTrailing"),
            2)
      << "one per page shown";
  EXPECT_EQ(std::count(gradients.begin(), gradients.end(), colors + " top-bottom"), 2);
}

}  // namespace
