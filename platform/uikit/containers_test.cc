// Containers on the manual clock: which child is in the window, and the order in which children
// appear and disappear as a navigation stack, a tab selection or the shown pages change; a child's
// presentations go through the controller of the chain that holds it.
#include "platform/uikit/containers.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/view_controller.h"

namespace platform::uikit {
namespace {

// A controller whose class name is the name it is given, so each log line names the child it came
// from.
class Plain : public UIViewController {
 public:
  explicit Plain(std::string n) : name_(std::move(n)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

std::shared_ptr<UIViewController> named(const std::string& n) { return std::make_shared<Plain>(n); }

class ContainersTest : public ::testing::Test {
 protected:
  ContainersTest() {
    // Logs every appearance as Name+ or Name-, adding " presented" when a controller appears while
    // still being presented.
    token_ = UIViewController::addAppearanceObserver([this](UIViewController& c, bool appeared) {
      std::string line = c.className() + (appeared ? "+" : "-");
      if (appeared && c.isBeingPresented()) line += " presented";
      log_.push_back(line);
    });
  }
  ~ContainersTest() override { UIViewController::removeAppearanceObserver(token_); }

  // Running until idle lets the first appearances land before a test starts checking.
  void show(const std::shared_ptr<UIViewController>& root) {
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
    runtime_->runUntilIdle();
  }
  std::vector<std::string> take() {
    // Draining the queue first lets zero-delay transitions settle, so the returned lines are
    // complete; the log is then cleared.
    runtime_->runUntilIdle();
    return std::exchange(log_, {});
  }
  bool inWindow(const std::shared_ptr<UIViewController>& c) { return c->window() == window_; }

  // runtime_ is declared before scoped_, so it already exists when scoped_ is built from it.
  std::shared_ptr<dispatch::ManualRuntime> runtime_ = std::make_shared<dispatch::ManualRuntime>();
  dispatch::ScopedRuntime scoped_{runtime_};
  ScopedApplication application_;
  std::shared_ptr<UIWindow> window_ = std::make_shared<UIWindow>();
  std::vector<std::string> log_;
  int token_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(ContainersTest, NavigationStackShowsItsTopAndMovesAppearanceAtTheEndOfATransition) {
  auto nav = std::make_shared<UINavigationController>();
  auto list = named("List");
  auto detail = named("Detail");
  nav->setViewControllers({list}, false);
  show(nav);
  EXPECT_EQ(take(), (Lines{"UINavigationController+", "List+"})) << "parent first";

  nav->pushViewController(detail, true);
  EXPECT_EQ(nav->topViewController(), detail);
  EXPECT_TRUE(inWindow(detail));
  EXPECT_FALSE(inWindow(list)) << "only the top of the stack is in the window";
  // One millisecond short of the duration nothing has been logged; the final millisecond ends the
  // transition.
  runtime_->advance(kTransitionDuration - std::chrono::milliseconds(1));
  EXPECT_TRUE(log_.empty()) << "nothing before the transition ends";
  runtime_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(take(), (Lines{"List-", "Detail+"}));
  EXPECT_EQ(detail->parentViewController(), nav);

  EXPECT_EQ(nav->popViewController(true), detail);
  runtime_->advance(kTransitionDuration);
  EXPECT_EQ(take(), (Lines{"Detail-", "List+"}));
  EXPECT_EQ(detail->parentViewController(), nullptr) << "a popped controller leaves";
  // With only List left, pop answers null and keeps the root.
  EXPECT_EQ(nav->popViewController(true), nullptr) << "the root stays";

  // A stack replaced twice before the first transition ends settles once, on the final stack.
  auto other = named("Other");
  nav->setViewControllers({list, detail}, false);
  // Detail never appeared, so only List leaves and Other arrives.
  nav->setViewControllers({other}, false);
  EXPECT_EQ(take(), (Lines{"List-", "Other+"}));
  EXPECT_EQ(list->parentViewController(), nullptr);
  EXPECT_EQ(detail->parentViewController(), nullptr);
}

TEST_F(ContainersTest, PresentedContainerTakesItsChildrenAlong) {
  auto root = named("Root");
  show(root);
  take();
  auto nav = std::make_shared<UINavigationController>();
  auto first = named("First");
  nav->setViewControllers({first}, false);
  root->present(nav, true);
  runtime_->advance(kTransitionDuration);
  // The child appears right after its presented parent, within the same transition.
  EXPECT_EQ(take(), (Lines{"UINavigationController+ presented", "First+"}))
      << "a presented controller is still being presented while it appears";
  EXPECT_FALSE(nav->isBeingPresented());

  // The child presents through the controller of the chain, and sees what is presented over it.
  auto sheet = named("Sheet");
  // The sheet lands on nav, the chain's controller, so both nav and first report it.
  first->present(sheet, false);
  runtime_->runUntilIdle();
  EXPECT_EQ(nav->presentedViewController(), sheet);
  EXPECT_EQ(first->presentedViewController(), sheet);
  EXPECT_EQ(sheet->presentingViewController(), nav);
  EXPECT_EQ(nav->visibleViewController(), sheet);
  EXPECT_EQ(take(), (Lines{"Sheet+ presented"}));

  // Dismissing from the child removes what is above the chain's controller.
  first->dismiss(false);
  // Not animated, so one idle run is enough for Sheet- to be logged.
  runtime_->runUntilIdle();
  EXPECT_EQ(take(), (Lines{"Sheet-"}));
  EXPECT_EQ(nav->visibleViewController(), first);
  nav->dismiss(true);
  runtime_->advance(kTransitionDuration);
  // On dismissal the child disappears before its container.
  EXPECT_EQ(take(), (Lines{"First-", "UINavigationController-"}));
  EXPECT_FALSE(inWindow(first));
}

TEST_F(ContainersTest, TabsAndPagesShowTheirSelection) {
  auto tabs = std::make_shared<UITabBarController>();
  auto a = named("A");
  auto b = named("B");
  auto c = named("C");
  // The null and the second A are dropped, leaving {A, B}.
  tabs->setViewControllers({a, b, nullptr, a});
  EXPECT_EQ(tabs->viewControllers().size(), 2u) << "null entries and repeats are dropped";
  show(tabs);
  EXPECT_EQ(take(), (Lines{"UITabBarController+", "A+"}));
  tabs->setSelectedIndex(1);
  EXPECT_TRUE(inWindow(b));
  EXPECT_FALSE(inWindow(a));
  EXPECT_EQ(take(), (Lines{"A-", "B+"}));
  // Index 7 is past two tabs, so B stays selected.
  tabs->setSelectedIndex(7);
  EXPECT_EQ(tabs->selectedViewController(), b);
  // Selected index 1 is past the single tab, so the selection resets to 0.
  tabs->setViewControllers({c});
  EXPECT_EQ(tabs->selectedViewController(), c) << "the index fell off the end: first tab";
  EXPECT_EQ(take(), (Lines{"B-", "C+"}));
  EXPECT_EQ(b->parentViewController(), nullptr);

  auto pages = std::make_shared<UIPageViewController>();
  auto left = named("Left");
  auto right = named("Right");
  auto next = named("Next");
  pages->setViewControllers({left, right}, false);
  // Index 0 stays on C; selecting index 1 then swaps C for the pages container, which appears
  // before both of its pages.
  tabs->setViewControllers({c, pages});
  tabs->setSelectedIndex(1);
  EXPECT_EQ(take(), (Lines{"C-", "UIPageViewController+", "Left+", "Right+"}));
  // An animated page change puts Next in the window at once but logs nothing until
  // kTransitionDuration passes.
  pages->setViewControllers({next}, true);
  EXPECT_TRUE(inWindow(next));
  EXPECT_FALSE(inWindow(left));
  runtime_->advance(kTransitionDuration);
  EXPECT_EQ(take(), (Lines{"Left-", "Right-", "Next+"}));
}

}  // namespace
}  // namespace platform::uikit
