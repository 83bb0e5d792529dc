// The star-rating popup, presented by the popup coordinator over a stand-in vault.
#include "app/feedback_view.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "app/screen_test_util.h"
#include "gtest/gtest.h"
#include "platform/uikit/application.h"

namespace {

namespace ui = platform::ui;

// Each test starts with a plain "Vault" text as the base and exactly one rating popup presented
// over it by the coordinator in the environment.
class FeedbackTest : public ScreenTest {
 protected:
  void SetUp() override {
    show(ui::AnyView(ui::Text("Vault")).environmentObject(coordinator));
    coordinator->present(PopupKind::rating());
    // Lets the presentation finish before tests read the outline.
    driver().settle();
  }
  // The image each star shows, in order.
  std::vector<std::string> stars() {
    std::vector<std::string> names;
    for (int k = 1; k <= 5; ++k) {
      auto star = driver().find(ui::byId(absl::StrCat("star-", k)));
      // A missing star puts its status text in place of an image name, so a failed comparison
      // shows the error instead of crashing.
      names.push_back(star.ok() ? (*star)->text : star.status().ToString());
    }
    return names;
  }
  // Reads the foregroundColor attribute that follows the first Text "SEND" in the outline. For
  // example, from points at "foregroundColor=", +16 skips that prefix, and the value runs up to
  // the next space or newline. When the text is absent, the whole outline is returned so the
  // failure shows what was drawn.
  std::string sendColor() {
    auto send = driver().find("SEND");
    if (!send.ok()) return send.status().ToString();
    std::string shown = driver().outline();
    size_t at = shown.find("Text \"SEND\"");
    if (at == std::string::npos) return shown;
    size_t from = shown.find("foregroundColor=", at);
    return shown.substr(from + 16, shown.find_first_of(" \n", from) - from - 16);
  }
  // The presentation chain includes the base scene, so subtracting one counts popups: 1 while
  // rating is open, 0 after it closes.
  size_t presented() { return scene()->presentationChain().size() - 1; }
};

TEST_F(FeedbackTest, SendWaitsForAStar) {
  EXPECT_TRUE(driver().exists("Give us your feedback"));
  EXPECT_TRUE(driver().exists("Are you enjoying\nMarrow Vellum?"));
  EXPECT_EQ(stars(), std::vector<std::string>(5, "starDeselected"));
  EXPECT_EQ(sendColor(), "gray");
  // The disabled button refuses the tap, so the popup count stays at 1.
  EXPECT_FALSE(driver().tap("SEND").ok()) << "disabled before a star is chosen";
  EXPECT_EQ(presented(), 1u);

  ASSERT_OK(driver().tap(ui::byId("star-3")));
  EXPECT_EQ(stars(), std::vector<std::string>({"starSelected", "starSelected", "starSelected",
                                               "starDeselected", "starDeselected"}));
  EXPECT_EQ(sendColor(), "blue");
  // Another star, then the same one again.
  ASSERT_OK(driver().tap(ui::byId("star-1")));
  // A repeat tap on the chosen star leaves exactly one star selected.
  ASSERT_OK(driver().tap(ui::byId("star-1")));
  EXPECT_EQ(stars(), std::vector<std::string>({"starSelected", "starDeselected", "starDeselected",
                                               "starDeselected", "starDeselected"}));
  EXPECT_EQ(sendColor(), "blue");
}

// Sending logs the rating while usage data may be sent; everything else happens either way.
TEST_F(FeedbackTest, SendingLogsTheRatingStoresSuccessFromFourStarsAndCloses) {
  // Stars to tap, whether usage data may be sent, and whether success is expected, which is true
  // only for 4 or 5.
  struct Case {
    int stars;
    bool usageData;
    bool success;
  };
  for (const Case& c : {Case{1, true, false}, Case{3, true, false}, Case{4, true, true},
                        Case{5, true, true}, Case{3, false, false}, Case{5, false, true}}) {
    SCOPED_TRACE(absl::StrCat(c.stars, " stars, usage data ", c.usageData));
    allowUsageData(c.usageData);
    // Clearing the key lets each case see only its own write, and the review count is a baseline,
    // so reviews are compared as a difference.
    defaults()->removeObjectForKey("ACHIEVED_SUCCESS");
    const int reviews = app().reviewRequests();
    // The previous case closed the popup, so it is opened again; the first case uses the popup
    // from SetUp.
    if (presented() == 0) {
      coordinator->present(PopupKind::rating());
      driver().settle();
    }
    ASSERT_OK(driver().tap(ui::byId(absl::StrCat("star-", c.stars))));
    ASSERT_OK(driver().tap("SEND"));
    driver().settle();
    EXPECT_EQ(presented(), 0u);
    std::vector<AppAnalytics::Event> expected;
    if (c.usageData) {
      // The event exists only while usage data is allowed; the rating travels as int64.
      expected.push_back({"evaluated_app", AppAnalytics::Parameters{{"rating", int64_t{c.stars}}}});
    }
    EXPECT_EQ(takeEvents(), expected);
    // Below 4 stars the key must be absent, not merely false.
    EXPECT_EQ(defaults()->objectForKey("ACHIEVED_SUCCESS").isNull(), !c.success);
    EXPECT_EQ(defaults()->boolForKey("ACHIEVED_SUCCESS"), c.success);
    EXPECT_EQ(app().reviewRequests() - reviews, c.success ? 1 : 0);
  }
}

// Star 2 is tapped first, so the outline shows SEND enabled in blue and star 2 filled; each
// expected string is a fragment of one styled node.
TEST_F(FeedbackTest, LooksAsDesigned) {
  ASSERT_OK(driver().tap(ui::byId("star-2")));
  std::string shown = driver().outline();
  for (const char* expected : {
           "VisualEffectView effect=\"blur(dark)\" ignoresSafeArea=all",
           "VStack padding(edges:horizontal,amount:25)",
           "Text \"Give us your feedback\" foregroundColor=white "
           "font=system(20,regular,default) frame(minWidth:0,maxWidth:inf,alignment:leading) "
           "padding(edges:top,amount:100)",
           "foregroundColor=white font=system(35,semibold,default) "
           "frame(minWidth:0,maxWidth:inf,alignment:leading)",
           "Image starSelected testId=\"star-2\" resizable "
           "frame(width:33,height:33,alignment:leading) [tap]",
           "padding(edges:bottom,amount:20)",
           "Rectangle fill=white frame(minWidth:0,maxWidth:325,maxHeight:56,alignment:center) "
           "clipShape{RoundedRectangle}",
           "Text \"SEND\" font=system(18,medium,default) foregroundColor=blue",
       }) {
    // On failure this prints the missing fragment together with the whole outline.
    EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
  }
  auto star = driver().find(ui::byId("star-1"));
  ASSERT_TRUE(star.ok());
  std::vector<const ui::Node*> row;
  // interactiveNode fills row with the node path to the first star; two from its end must be the
  // HStack, whose spacing of 2 comes from StarEvaluationView::body.
  ASSERT_NE(scene()->interactiveNode((*star)->id, &row), nullptr);
  // The ForEach, then the row of stars.
  ASSERT_GE(row.size(), 2u);
  const ui::Node& stack = *row[row.size() - 2];
  EXPECT_EQ(stack.kind, ui::Kind::kHStack);
  EXPECT_EQ(stack.attr("spacing"), ui::AttrValue(2.0));
}

}  // namespace
