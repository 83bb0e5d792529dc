// The popup coordinator and the overlay views, driven headless.
#include "app/popup_coordinator.h"

#include <memory>
#include <string>
#include <vector>

#include "app/progress_hud_view.h"
#include "app/sheet_container.h"
#include "gtest/gtest.h"
#include "platform/dispatch/test_support.h"
#include "platform/feedbacks/feedbacks_view.h"
#include "platform/foundation/log.h"
#include "platform/ui/outline.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"

namespace {

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using ui::testing::UiTest;
using namespace std::chrono_literals;

// The root view under test: a title, an Intro button that asks the environment's coordinator for
// the intro popup, and a Sheet button that raises a plain sheet through the bound state.
struct Vault {
  ui::EnvironmentObject<PopupCoordinator> popups;
  ui::State<bool> sheet = false;
  ui::AnyView body() const {
    return ui::ZStack({ui::VStack({
                          ui::Text("Vault"),
                          ui::Button("Intro",
                                     [this] {
                                       // The first test reads this style back as "lightContent" on
                                       // the top layer.
                                       popups->present(PopupKind::intro(),
                                                       uikit::UIStatusBarStyle::kLightContent);
                                     }),
                          ui::Button("Sheet", [this] { sheet = true; }),
                      })})
        .sheet(sheet.binding(), {}, [] { return ui::Text("A sheet"); });
  }
};

class PopupTest : public UiTest {
 protected:
  // The registry is reset before showing, so a content override set by one test, such as the one
  // for kRating, cannot leak into the next.
  void SetUp() override {
    PopupContentRegistry::reset();
    show(ui::AnyView(Vault{}).environmentObject(coordinator));
  }
  void TearDown() override { PopupContentRegistry::reset(); }
  // Each test gets a fresh coordinator, which SetUp installs into Vault's environment.
  std::shared_ptr<PopupCoordinator> coordinator = PopupCoordinator::make();
};

// Tapping Intro gives a chain of root plus one host: clear, over full screen, cross-dissolving,
// and capturing the status bar. The snapshot keeps both layers, yet only the popup's text is
// found.
TEST_F(PopupTest, IntroShowsOverTheVaultWithTheGivenStyle) {
  EXPECT_OK(driver().tap("Intro"));
  auto chain = scene()->presentationChain();
  ASSERT_EQ(chain.size(), 2u);
  auto host = chain.back();
  EXPECT_EQ(host->className(), "CustomHost");
  EXPECT_EQ(host->modalPresentationStyle(), uikit::UIModalPresentationStyle::kOverFullScreen);
  EXPECT_EQ(host->modalTransitionStyle(), uikit::UIModalTransitionStyle::kCrossDissolve);
  EXPECT_TRUE(host->modalPresentationCapturesStatusBarAppearance());
  EXPECT_EQ(host->view()->backgroundColor(), uikit::UIColor::clear());
  const auto& layer = driver().snapshot().layers.back();
  EXPECT_EQ(layer.statusBarStyle, "lightContent");
  EXPECT_EQ(layer.style, "overFullScreen");
  EXPECT_EQ(layer.transition, "crossDissolve");
  EXPECT_EQ(layer.background, "clear");
  EXPECT_EQ(driver().snapshot().layers.size(), 2u) << "the vault stays visible underneath";
  EXPECT_TRUE(driver().exists("Welcome to Marrow Vellum"));
  EXPECT_FALSE(driver().exists("Vault")) << "only the popup takes input";
  // A dismiss request goes through the same present call and takes the chain back to one
  // controller.
  coordinator->present(PopupKind::dismiss());
  driver().settle();
  EXPECT_EQ(scene()->presentationChain().size(), 1u);

  // The feedback form is the Feedbacks framework's, made from the payload; its answers are the
  // caller's, and the caller's answer closes it.
  int yes = 0;
  // These count the form's two answers. Only the positive answer presents dismiss, so the form
  // closes because of the caller's callback.
  int no = 0;
  coordinator->present(PopupKind::feedbackForm({"Marrow Vellum",
                                                [&] {
                                                  ++yes;
                                                  coordinator->present(PopupKind::dismiss());
                                                },
                                                [&] { ++no; }}));
  driver().settle();
  EXPECT_TRUE(driver().exists("Enjoying Marrow Vellum?"));
  // The form has no Close button of its own, so it can only be closed by an answer.
  EXPECT_FALSE(driver().exists("Close"));
  EXPECT_OK(driver().tap(feedbacks::FeedbacksView::kPositiveTitle));
  driver().settle();
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(no, 0);
  // The chain is back to one because the yes callback presented dismiss.
  EXPECT_EQ(scene()->presentationChain().size(), 1u);
}

// With no style given, the top layer reports "default". Here the test drives the runtime to idle
// rather than settling.
TEST_F(PopupTest, DefaultStyleWhenNoneIsGiven) {
  coordinator->present(PopupKind::rating());
  driver().runUntilIdle();
  EXPECT_EQ(driver().snapshot().layers.back().statusBarStyle, "default");
  EXPECT_TRUE(driver().exists("Give us your feedback"));
}

// The completion fires exactly at the end of the transition. At kTransitionDuration minus 1 ms it
// has not run; after that last 1 ms it has.
TEST_F(PopupTest, DismissRunsItsCompletionAfterTheAnimation) {
  coordinator->present(PopupKind::intro());
  driver().settle();
  bool done = false;
  coordinator->present(PopupKind::dismiss(), std::nullopt, [&] { done = true; });
  driver().advance(uikit::kTransitionDuration - 1ms);
  EXPECT_FALSE(done);
  driver().advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(scene()->presentationChain().size(), 1u);
}

// Content is registered in place of the rating popup's content. It reads its host through
// ViewControllerKey and reports whether a coordinator is in its environment.
TEST_F(PopupTest, ContentSeesItsOwnHostAndTheCoordinator) {
  struct Content {
    ui::Environment<ViewControllerHolder> holder{ViewControllerKey::key()};
    ui::EnvironmentObject<PopupCoordinator> popups;
    ui::AnyView body() const {
      return ui::VStack({
          ui::Button("Dismiss host",
                     [this] {
                       // The holder's value is locked before use; if the host is gone, the tap
                       // does nothing.
                       if (auto vc = holder.get().value.lock()) vc->dismiss(true);
                     }),
          ui::Text(popups.find() ? "has coordinator" : "no coordinator"),
      });
    }
  };
  std::shared_ptr<uikit::UIViewController> seenHost;
  // The factory ignores both the kind and the coordinator it is passed.
  PopupContentRegistry::set(PopupKind::Case::kRating,
                            [](const PopupKind&, const std::shared_ptr<PopupCoordinator>&) {
                              return ui::AnyView(Content{});
                            });
  coordinator->present(PopupKind::rating());
  driver().settle();
  EXPECT_TRUE(driver().exists("has coordinator"));
  // Dismissing through the host's own controller, not the coordinator, still empties the chain
  // back to the root.
  EXPECT_OK(driver().tap("Dismiss host"));  // the popup's own host dismisses itself
  driver().settle();
  EXPECT_EQ(scene()->presentationChain().size(), 1u);
  EXPECT_TRUE(driver().exists("Vault"));
}

// While a sheet is up, presenting a popup logs one line, runs no completion and leaves the chain
// at root plus sheet.
TEST_F(PopupTest, APopupWhileASheetIsUpIsRefusedAndRunsNoCompletion) {
  platform::ScopedLogCapture capture;
  EXPECT_OK(driver().tap("Sheet"));
  driver().settle();
  bool done = false;
  coordinator->present(PopupKind::intro(), std::nullopt, [&] { done = true; });
  driver().settle();
  EXPECT_FALSE(done);
  ASSERT_EQ(scene()->presentationChain().size(), 2u);
  EXPECT_TRUE(driver().exists("A sheet"));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("Attempt to present <CustomHost> on <UIHostingController> "
                                    "which is already presenting <UIHostingController>."),
            std::string::npos);
  // A dismiss request goes to the root and removes whatever it presents, the sheet included.
  coordinator->present(PopupKind::dismiss());
  driver().settle();
  EXPECT_EQ(scene()->presentationChain().size(), 1u);
}

// This fixture has a manual runtime but no shown window.
class PopupWithoutWindowTest : public platform::dispatch::ManualRuntimeFixture {};

// With no window, neither present nor dismiss acts: after 1 s of runtime, neither completion has
// run.
TEST_F(PopupWithoutWindowTest, NothingIsPresentedOrDismissedAndNoCompletionRuns) {
  uikit::ScopedApplication app;
  auto coordinator = PopupCoordinator::make();
  int completions = 0;
  coordinator->present(PopupKind::intro(), std::nullopt, [&] { ++completions; });
  coordinator->present(PopupKind::dismiss(), std::nullopt, [&] { ++completions; });
  runtime_->advance(1s);
  EXPECT_EQ(completions, 0);
}

// Each case presents the HUD, checks its outline and dismisses it. With nullopt, only "Importing"
// is shown; with "3 of 5", a second 14-point regular line is added.
TEST_F(PopupTest, ProgressHUDShowsOneOrTwoLines) {
  struct Case {
    std::optional<std::string> secondary;
    std::vector<std::string> lines;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {"Importing"}},
           {"3 of 5", {"Importing", "3 of 5"}},
       }) {
    coordinator->present(PopupKind::progressHUD("Importing", c.secondary));
    driver().settle();
    std::string shown = driver().outline();
    EXPECT_NE(shown.find("Text \"Importing\" font=system(18,medium,default)"), std::string::npos)
        << shown;
    // The second line's text appears exactly when the case has a secondary value.
    EXPECT_EQ(shown.find("3 of 5") != std::string::npos, c.secondary.has_value()) << shown;
    if (c.secondary) {
      EXPECT_NE(shown.find("Text \"3 of 5\" font=system(14,regular,default)"), std::string::npos);
    }
    EXPECT_NE(shown.find("ProgressView scaleEffect=1.5"), std::string::npos) << shown;
    EXPECT_NE(shown.find("VisualEffectView effect=\"blur(prominent)\" clipShape{RoundedRectangle} "
                         "shadow(color:gray@0.33,radius:1,x:0,y:0)"),
              std::string::npos)
        << shown;
    // The HUD is dismissed each round, so the next case starts from a root-only chain.
    coordinator->present(PopupKind::dismiss());
    driver().settle();
  }
}

class SheetContainerTest : public UiTest {};

TEST_F(SheetContainerTest, DoneAndShareRunTheirActionsUnderAnInlineTitle) {
  // Both closures capture the same shared vector, so the order of the log entries shows the order
  // of the taps.
  auto log = std::make_shared<std::vector<std::string>>();
  show(ui::NavigationView(SheetContainer{"photo.jpg", [log] { log->push_back("done"); },
                                         [log] { log->push_back("share"); }, ui::Text("preview")}));
  // The navigation level is the last child of the bottom layer's root; the title and the toolbar
  // attributes are read from it.
  const ui::Node& level = *driver().snapshot().layers.front().root->children.back();
  EXPECT_EQ(level.attr("title"), ui::AttrValue(std::string("photo.jpg")));
  EXPECT_EQ(level.attr("titleDisplayMode"), ui::AttrValue(std::string("inline")));
  ASSERT_EQ(level.toolbar.size(), 2u);
  EXPECT_EQ(level.toolbar[0]->attr("placement"), ui::AttrValue(std::string("topBarLeading")));
  EXPECT_OK(driver().tap("Done"));
  EXPECT_OK(driver().tap(ui::byImage("square.and.arrow.up")));
  EXPECT_EQ(*log, std::vector<std::string>({"done", "share"}));
  EXPECT_NE(driver().outline().find("Text \"Done\" font=system(18,bold,default)"),
            std::string::npos);
}

}  // namespace
