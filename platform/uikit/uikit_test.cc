// The UIKit stand-ins: the presentation chain's rules, recorded ways out, navigation bars.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/log.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/haptics.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/view_controller.h"

namespace platform::uikit {
namespace {

using namespace std::chrono_literals;

// A controller whose className is the given string, so warnings read "<A>", "<Root>" and so on.
class Named : public UIViewController {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

class UIKitTest : public dispatch::ManualRuntimeFixture {
 protected:
  // Every test starts with Root installed as the key window's root controller, so presenting on
  // Root passes the window check.
  void SetUp() override {
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  ScopedApplication application;
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  std::shared_ptr<UIViewController> root = std::make_shared<Named>("Root");
};

TEST_F(UIKitTest, PresentationRulesOfTheChain) {
  ScopedLogCapture capture;
  auto a = std::make_shared<Named>("A");
  auto b = std::make_shared<Named>("B");
  bool presented = false;
  // Presenting links a at once. With animation, both the completion and the end of
  // isBeingPresented wait kTransitionDuration on the manual runtime.
  root->present(a, true, [&] { presented = true; });
  EXPECT_EQ(root->presentedViewController(), a);
  EXPECT_TRUE(a->isBeingPresented());
  runtime_->advance(kTransitionDuration);
  EXPECT_TRUE(presented);
  EXPECT_FALSE(a->isBeingPresented());

  bool refusedCompletion = false;
  // Refused because Root already presents a. A refused present never schedules its completion, so
  // the flag stays false even after a further second.
  root->present(b, true, [&] { refusedCompletion = true; });
  runtime_->advance(1s);
  EXPECT_FALSE(refusedCompletion);
  EXPECT_EQ(root->presentedViewController(), a);

  auto orphan = std::make_shared<Named>("Orphan");
  // Orphan is no window's root and has no presenter, so its window() is null and the present is
  // refused with the hierarchy warning.
  orphan->present(b, false);
  EXPECT_EQ(orphan->presentedViewController(), nullptr);

  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Attempt to present <B> on <Root> which is already presenting <A>."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Attempt to present <B> on <Orphan> whose view is not in the window "
                          "hierarchy."),
            std::string::npos)
      << lines[1];
  // a reaches the window through its presenter Root, which is the window's root controller.
  EXPECT_EQ(a->window(), window);
}

TEST_F(UIKitTest, DismissRemovesEverythingAboveAndTellsObserversTopFirst) {
  auto a = std::make_shared<Named>("A");
  auto b = std::make_shared<Named>("B");
  root->present(a, false);
  runtime_->runUntilIdle();
  a->present(b, false);
  runtime_->runUntilIdle();
  std::vector<std::string> order;
  a->addDismissalObserver([&] { order.push_back("A"); });
  b->addDismissalObserver([&] { order.push_back("B"); });

  bool done = false;
  b->dismiss(true, [&] { done = true; });  // b presents nothing: its presenter removes it
  runtime_->advance(kTransitionDuration);
  EXPECT_TRUE(done);
  EXPECT_EQ(a->presentedViewController(), nullptr);
  // Only b was removed, so only b's observer ran; a's observer stays registered for a later
  // dismissal.
  EXPECT_EQ(order, std::vector<std::string>({"B"}));

  a->present(b, false);
  runtime_->runUntilIdle();
  // b's first observer ran once and was then cleared, so this new one is b's only observer.
  b->addDismissalObserver([&] { order.push_back("B"); });
  // Root presents a, which presents b, so both are marked as being dismissed and go away together.
  root->dismiss(true);
  EXPECT_TRUE(a->isBeingDismissed());
  EXPECT_TRUE(b->isBeingDismissed());
  runtime_->advance(kTransitionDuration);
  EXPECT_EQ(window->presentationChain().size(), 1u);
  // Observers run top first, b before a. The first "B" comes from the earlier dismissal.
  EXPECT_EQ(order, std::vector<std::string>({"B", "B", "A"}));
}

TEST_F(UIKitTest, DismissWithNothingToDismissDoesNothing) {
  bool ran = false;
  // Root presents nothing and has no presenter, so dismiss returns at once and the completion is
  // dropped.
  root->dismiss(true, [&] { ran = true; });
  runtime_->advance(1s);
  EXPECT_FALSE(ran);
}

TEST_F(UIKitTest, OpeningURLsIsRecordedAndAnsweredFromTheSchemes) {
  auto& app = *UIApplication::shared();
  auto url = [](const char* text) { return *URL::parse(text); };
  EXPECT_TRUE(app.canOpenURL(url("mailto:support@example.com")));
  // An upper-case scheme is still accepted.
  EXPECT_TRUE(app.canOpenURL(url("HTTPS://example.com/privacy.html")));
  EXPECT_FALSE(app.canOpenURL(url("unknown-scheme://x")));
  // With no schemes left, open still records the URL but answers false. The queue is drained
  // before the answer is checked.
  app.setOpenableSchemes({});
  std::vector<bool> answers;
  app.open(url("mailto:a@b.c"), [&](bool ok) { answers.push_back(ok); });
  runtime_->runUntilIdle();
  ASSERT_EQ(app.openedURLs().size(), 1u);
  EXPECT_EQ(app.openedURLs()[0].url.string(), "mailto:a@b.c");
  EXPECT_EQ(answers, std::vector<bool>({false}));
}

TEST_F(UIKitTest, HapticsAndReviewRequestsAreRecorded) {
  UIImpactFeedbackGenerator heavy(UIImpactFeedbackStyle::kHeavy);
  heavy.prepare();
  heavy.impactOccurred();
  UINotificationFeedbackGenerator notification;
  notification.notificationOccurred(UINotificationFeedbackType::kError);
  EXPECT_EQ(UIApplication::shared()->haptics(),
            std::vector<HapticEvent>({{"impact", "heavy", "prepare"},
                                      {"impact", "heavy", "impactOccurred"},
                                      {"notification", "", "error"}}));
  SKStoreReviewController::requestReviewInScene(window->windowScene());
  // A review request with no scene is not counted, so only the first one counts, giving 1.
  SKStoreReviewController::requestReviewInScene(nullptr);
  EXPECT_EQ(UIApplication::shared()->reviewRequests(), 1);
}

TEST_F(UIKitTest, DeviceAndScreenAreConfiguration) {
  EXPECT_EQ(UIDevice::userInterfaceIdiom(), UIUserInterfaceIdiom::kPhone);
  UIApplication::shared()->device() = {UIUserInterfaceIdiom::kPad, {1024, 1366}};
  EXPECT_EQ(UIDevice::userInterfaceIdiom(), UIUserInterfaceIdiom::kPad);
  EXPECT_EQ(UIScreen::mainBounds().size.width, 1024);
  // A view's bounds are the main screen's bounds, so with the origin at 0, midX is 1024 / 2 = 512.
  EXPECT_EQ(root->view()->bounds().midX(), 512);
}

TEST_F(UIKitTest, BackButtonTitleComesFromThePreviousItem) {
  UINavigationController nav;
  auto home = std::make_shared<UINavigationItem>("Home");
  auto detail = std::make_shared<UINavigationItem>("Detail");
  nav.navigationBar().setItems({home, detail});
  // Item 1's back title comes from item 0, the item below it, whose title is Home.
  EXPECT_EQ(nav.backButtonTitle(1), "Home");
  home->setBackBarButtonItem(std::make_shared<UIBarButtonItem>(UIBarButtonItem{"Up"}));
  EXPECT_EQ(nav.backButtonTitle(1), "Up");
  home->setTitle("");
  home->setBackBarButtonItem(nullptr);
  // With an empty title and no back item, the fallback is "Back". An index past the items (5 with
  // only 2 items) gives an empty title.
  EXPECT_EQ(nav.backButtonTitle(1), "Back");
  EXPECT_EQ(nav.backButtonTitle(5), "");
}

}  // namespace
}  // namespace platform::uikit
