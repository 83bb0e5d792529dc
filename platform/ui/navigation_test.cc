// Navigation views: links, levels, titles, toolbars, search and back.
#include "platform/uikit/navigation.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"

namespace platform::ui {
namespace {

using testing::UiTest;

// lines records appearance and toolbar events; detailBodies counts how many times Detail's body
// ran, which shows when a destination is built.
struct Log {
  std::vector<std::string> lines;
  int detailBodies = 0;
};

struct Detail {
  std::shared_ptr<Log> log;
  AnyView body() const {
    ++log->detailBodies;
    return Text("Detail text").navigationTitle("Detail");
  }
};

// The root screen: a tap counter, a link to Detail, a hidden link pushed only by its flag, a query
// bound to search, a toolbar gear, and appear/disappear logging.
struct Home {
  std::shared_ptr<Log> log;
  State<int> taps = 0;
  State<bool> showHidden = false;
  State<std::string> query{""};
  AnyView body() const {
    auto l = log;
    return VStack({
                      Text(absl::StrCat("Taps ", taps.get())),
                      Button("Tap", [this] { taps = taps + 1; }),
                      NavigationLink(Detail{log}, Text("Open detail")),
                      NavigationLink(Text("Hidden screen").navigationTitle("Hidden"),
                                     showHidden.binding(), EmptyView())
                          .hidden(),
                      Button("Go hidden", [this] { showHidden = true; }),
                      Text(absl::StrCat("Query ", query.get())),
                  })
        .navigationTitle("Home")
        .navigationBarTitleDisplayMode("inline")
        .toolbar({ToolbarItem("navigationBarTrailing",
                              Button(SystemImage("gear"), [l] { l->lines.push_back("gear"); }))})
        .searchable(query.binding())
        .onAppear([l] { l->lines.push_back("home appeared"); })
        .onDisappear([l] { l->lines.push_back("home disappeared"); });
  }
};

class NavigationTest : public UiTest {
 protected:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  void SetUp() override { show(NavigationView(Home{log})); }
  // Descends through first children of the first layer's root to the navigation view. Its last
  // child is the level on top, so after one push this returns the pushed level.
  const Node& topLevel() {
    const Node* nav = driver().snapshot().layers.front().root.get();
    while (nav->kind != Kind::kNavigationView) nav = nav->children.front().get();
    return *nav->children.back();
  }
};

// taps becomes 1 before any push. Pushing builds Detail and hides Home's controls. Popping shows
// the kept count. The log gains "home disappeared" on the push and "home appeared" again on the
// pop.
TEST_F(NavigationTest, DestinationIsBuiltOnlyWhenPushedAndTheRootKeepsItsState) {
  EXPECT_OK(driver().tap("Tap"));
  EXPECT_EQ(log->detailBodies, 0) << "a link's destination is not built until it is shown";
  EXPECT_EQ(toString(topLevel().attr("title")), "Home");

  EXPECT_OK(driver().tap("Open detail"));
  EXPECT_GE(log->detailBodies, 1);
  EXPECT_EQ(toString(topLevel().attr("title")), "Detail");
  EXPECT_TRUE(driver().exists("Detail text"));
  EXPECT_FALSE(driver().exists("Tap")) << "the level under the top one takes no input";

  EXPECT_OK(driver().back());
  EXPECT_TRUE(driver().exists("Taps 1")) << "the root kept its state while covered by a push";
  EXPECT_EQ(log->lines,
            std::vector<std::string>({"home appeared", "home disappeared", "home appeared"}));
}

// The hidden link has no label and follows showHidden alone. backTitle is the title of the level
// beneath it.
TEST_F(NavigationTest, HiddenLinkFollowsItsFlagAndBackClearsIt) {
  EXPECT_FALSE(driver().exists("Hidden screen"));
  EXPECT_OK(driver().tap("Go hidden"));
  EXPECT_TRUE(driver().exists("Hidden screen"));
  EXPECT_EQ(toString(topLevel().attr("backTitle")), "Home");
  EXPECT_OK(driver().back());
  EXPECT_TRUE(driver().exists("Go hidden"));
  EXPECT_OK(driver().tap("Go hidden"));  // the flag went back to false, so it can rise again
  EXPECT_TRUE(driver().exists("Hidden screen"));
}

// The toolbar gear is found by its image. The search text flows into query. back on the root level
// fails with FailedPrecondition.
TEST_F(NavigationTest, ToolbarAndSearchBelongToTheLevel) {
  EXPECT_OK(driver().tap(byImage("gear")));
  EXPECT_EQ(log->lines.back(), "gear");
  EXPECT_OK(driver().search("b"));
  EXPECT_TRUE(driver().exists("Query b"));
  EXPECT_EQ(toString(topLevel().attr("titleDisplayMode")), "inline");
  EXPECT_EQ(driver().back().code(), absl::StatusCode::kFailedPrecondition)
      << "the root level has no back button";
}

// A level's id is the handle a renderer gives its search field: it must outlive the passes that
// typing causes, or the field is replaced under the user's fingers.
TEST_F(NavigationTest, ALevelKeepsItsIdWhileItStays) {
  const int64_t id = topLevel().id;
  // Each search is a render pass that rewrites the query, and the root level's id must survive all
  // four.
  for (const char* typed : {"s", "sh", "sho", "shot"}) {
    EXPECT_OK(driver().search(typed));
    EXPECT_TRUE(driver().exists(absl::StrCat("Query ", typed)));
    EXPECT_EQ(topLevel().id, id) << "after typing " << typed;
  }
  EXPECT_OK(driver().tap("Open detail"));
  EXPECT_NE(topLevel().id, id);
  EXPECT_OK(driver().back());
  EXPECT_EQ(topLevel().id, id) << "the root level stayed under the push";
}

// Each level is a controller of its own under the hosting controller's navigation controller, named
// after its screen; it appears when its push ends and disappears when it is covered or popped.
TEST_F(NavigationTest, LevelsAreControllersOfTheirOwn) {
  // The observer is global: it sees every controller's appearance changes, and the token removes
  // it at the end.
  std::vector<std::string> appearances;
  int token = uikit::UIViewController::addAppearanceObserver(
      [&](uikit::UIViewController& c, bool appeared) {
        appearances.push_back(c.className() + (appeared ? "+" : "-"));
      });
  auto host = scene()->rootHost();
  // New navigation children appear on the next turn of the main queue, so settle before checking
  // them.
  driver().settle();
  ASSERT_EQ(host->childViewControllers().size(), 1u);
  auto nav = std::dynamic_pointer_cast<uikit::UINavigationController>(
      host->childViewControllers().front());
  ASSERT_NE(nav, nullptr);
  EXPECT_TRUE(nav->isAppeared());
  EXPECT_EQ(nav->topViewController()->className(), "Home");
  EXPECT_TRUE(nav->topViewController()->isAppeared());

  EXPECT_OK(driver().tap("Open detail"));
  driver().settle();
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  auto detail = nav->topViewController();
  EXPECT_EQ(detail->className(), "Detail");
  EXPECT_EQ(detail->title(), "Detail");
  // Only the top level's controller sits in the window; the covered root level's controller has
  // none.
  EXPECT_EQ(detail->window(), scene());
  EXPECT_EQ(nav->viewControllers().front()->window(), nullptr);
  // A push reports the covered level disappearing before the new one appears; the pop at 776
  // reverses this.
  EXPECT_EQ(appearances, (std::vector<std::string>{"Home-", "Detail+"}));
  appearances.clear();

  // A rendering that keeps the levels keeps their controllers.
  EXPECT_OK(driver().back());
  driver().settle();
  EXPECT_EQ(appearances, (std::vector<std::string>{"Detail-", "Home+"}));
  // Popping removes the Detail controller from the navigation controller, so it has no parent.
  EXPECT_EQ(detail->parentViewController(), nullptr);
  // A level whose content is no named screen takes the hosting controller's name.
  EXPECT_OK(driver().tap("Go hidden"));
  driver().settle();
  // The hidden destination is a plain Text, not a named screen, so its level takes the hosting
  // controller's class name.
  EXPECT_EQ(nav->topViewController()->className(), "UIHostingController");
  uikit::UIViewController::removeAppearanceObserver(token);
}

}  // namespace
}  // namespace platform::ui
