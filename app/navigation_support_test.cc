// The view-controller environment, the custom host, lazy destinations and the bars' look.
#include <memory>
#include <string>
#include <vector>

#include "app/custom_host.h"
#include "app/lazy_navigation_view.h"
#include "app/main_navigation.h"
#include "app/view_controller_environment.h"
#include "gtest/gtest.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"

namespace {

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using ui::testing::UiTest;

// Writes the controller it finds in the environment into the shared slot `seen` each time its body
// is built, so the test can read it after show(). The slot holds a weak_ptr and keeps nothing
// alive.
struct ShowsController {
  std::shared_ptr<std::weak_ptr<uikit::UIViewController>> seen;
  ui::Environment<ViewControllerHolder> holder{ViewControllerKey::key()};
  ui::AnyView body() const {
    *seen = holder.get().value;
    return ui::Text("shown");
  }
};

class EnvironmentTest : public UiTest {};

// With no window the default holds nothing. Once shown, the default is the scene's root
// controller, and a later key window does not replace it.
TEST_F(EnvironmentTest, DefaultIsTheFirstWindowsRootController) {
  EXPECT_EQ(ViewControllerKey::defaultValue().value.lock(), nullptr) << "no window: none";
  auto seen = std::make_shared<std::weak_ptr<uikit::UIViewController>>();
  show(ShowsController{seen});
  EXPECT_EQ(seen->lock(), scene()->rootViewController());

  // A second window later in the list does not change it, key or not.
  auto other = std::make_shared<uikit::UIWindow>();
  other->setRootViewController(std::make_shared<uikit::UIViewController>());
  other->makeKeyAndVisible();
  EXPECT_EQ(ViewControllerKey::defaultValue().value.lock(), scene()->rootViewController());
}

// A controller installed with withViewController overrides the default. Read back through plain
// EnvironmentValues, it turns null as soon as its last owner resets it.
TEST_F(EnvironmentTest, InstalledControllerWinsAndIsHeldWeakly) {
  auto seen = std::make_shared<std::weak_ptr<uikit::UIViewController>>();
  auto mine = std::make_shared<uikit::UIViewController>();
  show(withViewController(ShowsController{seen}, mine));
  EXPECT_EQ(seen->lock(), mine);

  ui::EnvironmentValues env;
  setViewController(env, mine);
  EXPECT_EQ(viewController(env), mine);
  mine.reset();
  EXPECT_EQ(viewController(env), nullptr) << "the holder never keeps a controller alive";
}

// The host returns the status bar style it was built with.
TEST(CustomHostTest, ReportsItsOwnStatusBarStyle) {
  CustomHost host(ui::EmptyView(), uikit::UIStatusBarStyle::kLightContent);
  EXPECT_EQ(host.preferredStatusBarStyle(), uikit::UIStatusBarStyle::kLightContent);
}

// The destination closure adds one to `built` on each build. It captures its own copy of the
// shared pointer, so the test watches the same counter.
struct WithLazyLink {
  std::shared_ptr<int> built;
  ui::AnyView body() const {
    auto b = built;
    return ui::VStack({ui::Text("Home"), ui::NavigationLink(LazyNavigationView{[b] {
                                                              ++*b;
                                                              return ui::Text("Settings screen");
                                                            }},
                                                            ui::Text("Settings"))})
        .navigationTitle("Home");
  }
};

class NavigationSupportTest : public UiTest {};

// Nothing is built before the tap, one build follows the tap, and the count rises by one on each
// later pass while the screen is shown. After going back, further passes leave it unchanged.
TEST_F(NavigationSupportTest, LazyDestinationIsBuiltOnlyWhileShownOnEachBodyRequest) {
  auto built = std::make_shared<int>(0);
  auto model = std::make_shared<ui::ObservableObject>();
  show(ui::NavigationView(WithLazyLink{built}));
  EXPECT_EQ(*built, 0);
  EXPECT_OK(driver().tap("Settings"));
  EXPECT_EQ(*built, 1);
  model->objectWillChange().send();  // another pass while shown builds it again
  driver().runUntilIdle();
  EXPECT_EQ(*built, 2);
  EXPECT_OK(driver().back());
  int afterBack = *built;
  model->objectWillChange().send();
  driver().runUntilIdle();
  EXPECT_EQ(*built, afterBack) << "not built while not shown";
}

// The standard and scroll-edge appearances are equal, with a half-alpha light grey shadow and a
// regular blur, and no compact appearance is set. After a push, the navigation node carries the
// shadow colour and the pushed screen's back title is empty.
TEST_F(NavigationSupportTest, AppearanceAndEmptyBackTitlesForEveryPushedScreen) {
  MainNavigation::configureAppearance();
  const auto& proxy = uikit::UINavigationBar::appearance();
  ASSERT_TRUE(proxy.standardAppearance.has_value());
  EXPECT_EQ(proxy.standardAppearance, proxy.scrollEdgeAppearance);
  EXPECT_EQ(proxy.standardAppearance->shadowColor->description(), "lightGray@0.5");
  EXPECT_EQ(proxy.standardAppearance->backgroundEffect->description(), "blur(regular)");
  EXPECT_FALSE(proxy.compactAppearance.has_value());

  auto built = std::make_shared<int>(0);
  show(ui::NavigationView(WithLazyLink{built}));
  EXPECT_OK(driver().tap("Settings"));
  // The first layer's root is the navigation view, and its last child is the screen that was just
  // pushed.
  const ui::Node* nav = driver().snapshot().layers.front().root.get();
  ASSERT_EQ(nav->kind, ui::Kind::kNavigationView);
  EXPECT_EQ(nav->attr("barShadowColor"), ui::AttrValue(std::string("lightGray@0.5")));
  EXPECT_EQ(nav->children.back()->attr("backTitle"), ui::AttrValue(std::string("")));
}

// Run on a controller with no items, the rule changes nothing. With two items, only the top one
// gets a plain back item that has an empty title and no target.
TEST(MainNavigationTest, BackButtonRuleSetsAnEmptyPlainItemOnTheTopItemOnly) {
  uikit::ScopedApplication app;
  uikit::UINavigationController empty;
  MainNavigation::backButtonRule(empty);  // no top item: nothing happens
  uikit::UINavigationController nav;
  auto home = std::make_shared<uikit::UINavigationItem>("Home");
  auto detail = std::make_shared<uikit::UINavigationItem>("Detail");
  nav.navigationBar().setItems({home, detail});
  MainNavigation::backButtonRule(nav);
  EXPECT_EQ(home->backBarButtonItem(), nullptr);
  ASSERT_NE(detail->backBarButtonItem(), nullptr);
  EXPECT_EQ(detail->backBarButtonItem()->title, "");
  EXPECT_EQ(detail->backBarButtonItem()->style, uikit::UIBarButtonItemStyle::kPlain);
  EXPECT_FALSE(detail->backBarButtonItem()->hasTarget);
}

}  // namespace
