// Sheets, covers, action sheets and UIKit presentations on one chain.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/log.h"
#include "platform/ui/hosting_controller.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/activity_view_controller.h"

namespace platform::ui {
namespace {

using testing::UiTest;
using namespace std::chrono_literals;

// The four published flags drive the presenter's sheets, cover and action sheet. log is a plain
// vector, so appending to it asks for no render pass; it records callbacks and lifecycle in the
// order they ran.
struct Flags : ObservableObject {
  Published<bool> first{this, false};
  Published<bool> second{this, false};
  Published<bool> cover{this, false};
  Published<bool> options{this, false};
  std::vector<std::string> log;
};

// Content shared by every presentation in these tests. Its button clears only the "first" and
// "cover" flags, so the "second" sheet has no way to close itself.
struct SheetContent {
  std::string name;
  std::shared_ptr<Flags> flags;
  AnyView body() const {
    auto f = flags;
    auto n = name;
    return VStack({Text(name), Button("Close " + name,
                                      [f, n] {
                                        if (n == "first") f->first = false;
                                        if (n == "cover") f->cover = false;
                                      })})
        .onAppear([f, n] { f->log.push_back(n + " appeared"); })
        .onDisappear([f, n] { f->log.push_back(n + " disappeared"); });
  }
};

// Attaches two sheets, a full-screen cover and an action sheet to one presenter. Only one of them
// can be up at a time, as the refusal test shows. The action sheet's Files button raises the first
// sheet.
struct Presenter {
  std::shared_ptr<Flags> flags;
  AnyView body() const {
    auto f = flags;
    return VStack({
                      Button("Open first", [f] { f->first = true; }),
                      Button("Open cover", [f] { f->cover = true; }),
                      Button("Import", [f] { f->options = true; }),
                  })
        .sheet(
            bind(f, &Flags::first), [f] { f->log.push_back("first dismissed"); },
            [f] {
              return AnyView(SheetContent{"first", f});
            })
        .sheet(
            bind(f, &Flags::second), [f] { f->log.push_back("second dismissed"); },
            [f] {
              return AnyView(SheetContent{"second", f});
            })
        .fullScreenCover(
            bind(f, &Flags::cover), [f] { f->log.push_back("cover dismissed"); },
            [f] {
              return AnyView(SheetContent{"cover", f});
            })
        .actionSheet(bind(f, &Flags::options), [f] {
          return ActionSheet("Import from", std::nullopt,
                             {ActionSheetButton::defaultButton("Files",
                                                               [f] {
                                                                 f->log.push_back("files");
                                                                 // Raising a sheet from an action-sheet button is
                                                                 // what
                                                                 // ActionSheetButtonsCloseTheSheetThenActOnceItHasGone
                                                                 // checks: the assignment must run after the action
                                                                 // sheet has gone, or the new sheet would be refused.
                                                                 f->first = true;
                                                               }),
                              ActionSheetButton::cancel()});
        });
  }
};

// Each test starts with the presenter shown and a chain of one, the root controller. chainLength
// counts the root plus every presented controller.
class PresentationTest : public UiTest {
 protected:
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
  void SetUp() override { show(Presenter{flags}); }
  size_t chainLength() { return scene()->presentationChain().size(); }
};

// Opening a sheet makes a chain of two. The presenter's buttons can no longer be found because
// only the top layer takes input. The default style is pageSheet.
TEST_F(PresentationTest, SheetShowsOnTopAndOnlyTheTopTakesInput) {
  EXPECT_OK(driver().tap("Open first"));
  ASSERT_EQ(chainLength(), 2u);
  EXPECT_EQ(flags->log, std::vector<std::string>({"first appeared"}));
  EXPECT_TRUE(driver().exists("Close first"));
  EXPECT_FALSE(driver().exists("Open cover")) << "the presenter is not interactive under a sheet";
  EXPECT_EQ(driver().snapshot().layers.back().style, "pageSheet");
}

TEST_F(PresentationTest, SecondPresentationIsRefusedWithAWarning) {
  ScopedLogCapture capture;
  EXPECT_OK(driver().tap("Open first"));
  // Raises the second sheet while the first is up, so its presentation is refused.
  flags->second = true;
  driver().settle();
  EXPECT_EQ(chainLength(), 2u);
  EXPECT_TRUE(flags->second.get()) << "a refused presentation leaves its flag as it was";
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_NE(capture.lines().back().find("Attempt to present <UIHostingController> on "
                                        "<UIHostingController> which is already presenting "
                                        "<UIHostingController>."),
            std::string::npos)
      << capture.lines().back();
  // Not tried again while the chain is busy...
  flags->first = flags->first.get();
  // Assigning first its own value still announces a change and asks for a pass. The settle
  // therefore runs a pass in which the refused sheet could have been retried, and the test expects
  // no second warning.
  driver().settle();
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_FALSE(driver().exists("Close second"));
  // ...but once it is free, while the flag is still up.
  EXPECT_OK(driver().tap("Close first"));
  // The dismissal ends after exactly one transition duration. The next settle runs the pass that
  // presents the still-raised second sheet, with no new warning.
  driver().advance(uikit::kTransitionDuration);
  driver().settle();
  EXPECT_TRUE(driver().exists("Close second"));
  EXPECT_EQ(capture.lines().size(), 1u);
}

// Clearing the flag starts the dismissal. The layer counts for two until the animation ends, yet
// input already goes to the layer below. onDismiss runs before the sheet's onDisappear.
TEST_F(PresentationTest, FlagFalseDismissesAfterTheAnimationAndRunsOnDismiss) {
  EXPECT_OK(driver().tap("Open first"));
  driver().settle();
  EXPECT_OK(driver().tap("Close first"));
  EXPECT_EQ(chainLength(), 2u) << "still on its way out";
  EXPECT_TRUE(driver().exists("Open cover")) << "the layer under a dismissing one takes input";
  driver().advance(uikit::kTransitionDuration);
  EXPECT_EQ(chainLength(), 1u);
  EXPECT_EQ(flags->log,
            std::vector<std::string>({"first appeared", "first dismissed", "first disappeared"}));
}

TEST_F(PresentationTest, SwipingASheetWritesItsFlagFalse) {
  EXPECT_OK(driver().tap("Open first"));
  // dismiss() acts like a user swiping the top sheet down. log[1] is the onDismiss entry, right
  // after "first appeared".
  EXPECT_OK(driver().dismiss());
  driver().settle();
  EXPECT_FALSE(flags->first.get());
  EXPECT_EQ(chainLength(), 1u);
  EXPECT_EQ(flags->log.at(1), "first dismissed");
}

TEST_F(PresentationTest, FullScreenCoverCannotBeSwipedAway) {
  EXPECT_OK(driver().tap("Open cover"));
  // A full-screen cover refuses the swipe with kFailedPrecondition and stays on top.
  EXPECT_EQ(driver().dismiss().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(driver().snapshot().layers.back().style, "fullScreen");
}

TEST_F(PresentationTest, DismissingFromTheRootRemovesTheWholeChain) {
  EXPECT_OK(driver().tap("Open first"));
  driver().settle();
  // The sheet presents a share sheet: a chain of three.
  auto sheet = scene()->presentationChain().back();
  // The sheet presents a share sheet directly, giving a chain of root, sheet and share sheet.
  sheet->present(std::make_shared<uikit::UIActivityViewController>(std::vector<std::string>{"x"}),
                 true);
  driver().settle();
  ASSERT_EQ(chainLength(), 3u);

  bool completed = false;
  scene()->rootViewController()->dismiss(true, [&] { completed = true; });
  // One millisecond short of the transition, nothing is removed and the completion has not run.
  // Both happen exactly at the duration.
  driver().advance(uikit::kTransitionDuration - 1ms);
  EXPECT_FALSE(completed);
  EXPECT_EQ(chainLength(), 3u);
  driver().advance(1ms);
  EXPECT_TRUE(completed);
  EXPECT_EQ(chainLength(), 1u);
  EXPECT_FALSE(flags->first.get()) << "the sheet's flag follows its dismissal";
  EXPECT_OK(driver().tap("Open cover"));
}

TEST_F(PresentationTest, WorkDelayedHalfASecondAfterADismissalFindsTheChainFree) {
  EXPECT_OK(driver().tap("Open cover"));
  driver().settle();
  EXPECT_OK(driver().tap("Close cover"));
  auto root = scene()->rootViewController();
  auto share = std::make_shared<uikit::UIActivityViewController>(std::vector<std::string>{"f"});
  // The present is scheduled 500ms after the cover is closed. presentedViewController equals share
  // only if the cover's dismissal has finished by then, since a busy chain refuses a new
  // presentation.
  dispatch::mainQueue()->asyncAfter(500ms, [root, share] { root->present(share, true); });
  driver().advance(500ms);
  EXPECT_EQ(root->presentedViewController(), share);
}

// A button's action runs once the sheet has gone, so a sheet it raises is not refused, however
// late the pass that dismisses comes.
TEST_F(PresentationTest, ActionSheetButtonsCloseTheSheetThenActOnceItHasGone) {
  ScopedLogCapture capture;
  EXPECT_OK(driver().tap("Import"));
  EXPECT_EQ(driver().snapshot().layers.back().root->kind, Kind::kActionSheet);
  // Tapping Files clears the options flag at once, but the button's action is held until the
  // action sheet's transition ends.
  EXPECT_OK(driver().tap("Files"));
  EXPECT_FALSE(flags->options.get());
  EXPECT_TRUE(flags->log.empty()) << "the action waits for the sheet to go";
  driver().advance(uikit::kTransitionDuration);
  driver().settle();
  EXPECT_EQ(flags->log, std::vector<std::string>({"files", "first appeared"}));
  EXPECT_TRUE(driver().exists("Close first"));
  // On failure, prints the first captured warning.
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
  EXPECT_OK(driver().tap("Close first"));
  driver().advance(uikit::kTransitionDuration);
  EXPECT_EQ(chainLength(), 1u);

  EXPECT_OK(driver().tap("Import"));
  // Cancel closes the action sheet, runs no action and leaves the chain at the root.
  EXPECT_OK(driver().tap("Cancel"));
  driver().settle();
  EXPECT_EQ(chainLength(), 1u);
  EXPECT_FALSE(flags->options.get());
}

// name is a plain field, not published, so changing it would ask for no render pass.
struct Theme : ObservableObject {
  std::string name = "dark";
};

struct ThemedContent {
  EnvironmentObject<Theme> theme;
  // Reads the theme from the environment. Inside sheet content this works only if the sheet
  // inherits its presenter's environment.
  AnyView body() const { return Text("theme " + theme->name); }
};

struct PicksFiles {
  State<bool> picking = false;
  std::shared_ptr<std::vector<std::string>> picked;
  AnyView body() const {
    auto p = picked;
    // Empty onDismiss. The sheet closes through the platform view's pick and cancel actions, which
    // both clear picking.
    return Button("Pick", [this] { picking = true; }).sheet(picking.binding(), {}, [this, p] {
      return VStack({AnyView(ThemedContent{}),
                     Representable("DocPicker", {{"types", std::string("public.item")}},
                                   {{"pick",
                                     [this, p](const std::string& urls) {
                                       // Receives the action's value as given. The test posts one
                                       // URL string.
                                       p->push_back(urls);
                                       picking = false;
                                     }},
                                    {"cancel", [this](const std::string&) { picking = false; }}})});
    });
  }
};

class SheetContentTest : public UiTest {};

// locked covers the vault with a lock screen in the root layer. preview raises a full-screen cover
// from the vault's text.
struct CoverOverVault : ObservableObject {
  Published<bool> locked{this, false};
  Published<bool> preview{this, false};
};

struct VaultWithLock {
  std::shared_ptr<CoverOverVault> state;
  AnyView body() const {
    auto s = state;
    return ZStack({
        Text("vault").fullScreenCover(bind(s, &CoverOverVault::preview), {},
                                      [] { return Text("secret preview"); }),
        If(s->locked,
           ZStack({ColorView(Color::systemBackground()).ignoresSafeArea(), Text("lock screen")})),
    });
  }
};

TEST_F(SheetContentTest, APresentationFromCoveredContentIsFlaggedForRenderers) {
  auto state = std::make_shared<CoverOverVault>();
  show(VaultWithLock{state});
  state->preview = true;
  driver().settle();
  ASSERT_EQ(driver().snapshot().layers.size(), 2u);
  EXPECT_FALSE(driver().snapshot().layers[1].presenterHidden);
  // The presenter, the "vault" text, is now covered in the layer below, so the presented layer is
  // expected to report presenterHidden.
  state->locked = true;  // the lock cover comes up in the root layer, under the presentation
  driver().runUntilIdle();
  EXPECT_TRUE(driver().snapshot().layers[1].presenterHidden);
}

struct OwnerFlag : ObservableObject {
  Published<bool> owner{this, true};
};

// The sheet is up from the first pass because open starts true. onDismiss counts its runs, and the
// test expects none.
struct SheetOwner {
  std::shared_ptr<int> dismissals;
  State<bool> open = true;
  AnyView body() const {
    return Text("owner").sheet(
        open.binding(),
        [this] {
          ++*dismissals;
          open = false;
        },
        [] { return Text("owned sheet"); });
  }
};

struct RemovesOwner {
  std::shared_ptr<int> dismissals;
  std::shared_ptr<OwnerFlag> flag;
  // When owner turns false, the If drops SheetOwner, and with it the view presenting the sheet.
  AnyView body() const { return VStack({If(flag->owner, SheetOwner{dismissals})}); }
};

TEST_F(SheetContentTest, APresenterThatLeavesTakesItsSheetWithoutRunningItsOnDismiss) {
  auto dismissals = std::make_shared<int>(0);
  auto flag = std::make_shared<OwnerFlag>();
  show(RemovesOwner{dismissals, flag});
  driver().settle();
  ASSERT_TRUE(driver().exists("owned sheet"));
  flag->owner = false;  // the presenting view goes away while its sheet is up
  driver().settle();
  EXPECT_EQ(scene()->presentationChain().size(), 1u);
  EXPECT_EQ(*dismissals, 0);
}

TEST_F(SheetContentTest, SheetContentInheritsTheEnvironmentAndPlatformViewsTakeTheirActions) {
  auto picked = std::make_shared<std::vector<std::string>>();
  show(AnyView(PicksFiles{false, picked}).environmentObject(std::make_shared<Theme>()));
  EXPECT_OK(driver().tap("Pick"));
  EXPECT_TRUE(driver().exists("theme dark")) << driver().outline();
  // The platform view declared only pick and cancel, so an undeclared action is rejected with
  // kInvalidArgument.
  EXPECT_EQ(driver().perform("DocPicker", "open").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_OK(driver().perform("DocPicker", "pick", "file:///tmp/a.pdf"));
  driver().settle();
  EXPECT_EQ(*picked, std::vector<std::string>({"file:///tmp/a.pdf"}));
  EXPECT_EQ(scene()->presentationChain().size(), 1u);
}

TEST_F(PresentationTest, ShareSheetIsFinishedByTheUserAndReportsAfterItsDismissal) {
  auto share = std::make_shared<uikit::UIActivityViewController>(
      std::vector<std::string>{"file:///vault/a.pdf"});
  // An excluded activity type cannot complete the share; the driver rejects it with
  // kInvalidArgument.
  share->setExcludedActivityTypes({uikit::UIActivityTypeAssignToContact});
  std::vector<std::string> reports;
  share->setCompletionWithItemsHandler(
      [&](const std::string& type, bool completed, const std::vector<std::string>&,
          const std::string&) { reports.push_back(type + (completed ? " done" : " cancelled")); });
  scene()->rootViewController()->present(share, true);
  driver().settle();

  EXPECT_EQ(driver().completeShare(uikit::UIActivityTypeAssignToContact).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_OK(driver().completeShare(uikit::UIActivityTypeCopyToPasteboard));
  // The completion handler runs only after the share sheet's dismissal, which the following settle
  // carries out.
  EXPECT_TRUE(reports.empty()) << "reported only once the sheet is gone";
  driver().settle();
  EXPECT_EQ(reports, std::vector<std::string>(
                         {std::string(uikit::UIActivityTypeCopyToPasteboard) + " done"}));
  EXPECT_EQ(chainLength(), 1u);
}

}  // namespace
}  // namespace platform::ui
