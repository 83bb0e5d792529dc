// The preview of one file and the player view.
#include "app/preview_controller.h"

#include <string>

#include "app/player_ui_view.h"
#include "gtest/gtest.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"

namespace {

namespace ui = platform::ui;
using platform::URL;

// These are dereferenced parse results, used as fixed file URLs: a PDF and a movie.
const URL kScan = *URL::parse("file:///vault/scan.pdf");
const URL kClip = *URL::parse("file:///vault/clip.mov");

// The controller reports one item whatever the index. Setting index 3 leaves it at 0, and the
// coordinator returns kScan for index 7. Once the coordinator is released, the controller has no
// current item.
TEST(PreviewControllerTest, OffersExactlyOneItemTheGivenURL) {
  PreviewController preview{kScan};
  auto coordinator = preview.makeCoordinator();
  auto controller = preview.makeUIViewController(coordinator);
  EXPECT_EQ(controller->numberOfItems(), 1);
  EXPECT_EQ(controller->currentPreviewItem(), kScan);
  controller->setCurrentPreviewItemIndex(3);
  EXPECT_EQ(controller->currentPreviewItemIndex(), 0) << "no paging";
  EXPECT_EQ(coordinator->previewControllerPreviewItemAtIndex(*controller, 7), kScan);
  coordinator.reset();
  EXPECT_EQ(controller->currentPreviewItem(), std::nullopt) << "the data source is held weakly";
}

// Shows a preview of one of two files, switchable.
struct Switcher {
  // Switch toggles this flag, which picks kClip over kScan for a newly built PreviewController.
  ui::State<bool> second = false;
  ui::AnyView body() const {
    return ui::VStack({ui::Button("Switch", [this] { second = !second.get(); }),
                       PreviewController{second.get() ? kClip : kScan}});
  }
};

class PreviewViewTest : public ui::testing::UiTest {};

// After Switch, the node still reports kScan. The first URL stays, even though the value passed in
// now names kClip.
TEST_F(PreviewViewTest, DescribesTheItemAndKeepsShowingItsFirstURL) {
  show(Switcher{});
  auto node = driver().find("QLPreviewController");
  ASSERT_TRUE(node.ok()) << node.status();
  EXPECT_EQ(std::get<std::string>((*node)->attr("url")), kScan.string());
  EXPECT_EQ(std::get<std::string>((*node)->attr("name")), "scan.pdf");
  EXPECT_EQ(std::get<std::string>((*node)->attr("mimeType")), "application/pdf");
  EXPECT_EQ(std::get<int64_t>((*node)->attr("items")), 1);
  EXPECT_OK(driver().tap("Switch"));
  node = driver().find("QLPreviewController");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(std::get<std::string>((*node)->attr("url")), kScan.string())
      << "a preview once made keeps its first URL";
}

// The player layer matches the bounds at first. After the screen turns to 844 by 390 the bounds
// change at once, but the layer's frame catches up only when layoutSubviews is called.
TEST_F(PreviewViewTest, PlayerLayerFillsTheViewAfterEveryLayoutPass) {
  app().device().screenSize = {390, 844};
  PlayerUIView view(AVPlayer::withURL(kClip));
  EXPECT_EQ(view.playerLayer().frame, view.bounds());
  EXPECT_EQ(view.playerLayer().player->currentItem, kClip);
  app().device().screenSize = {844, 390};  // turned
  EXPECT_NE(view.playerLayer().frame, view.bounds()) << "until the next layout pass";
  view.layoutSubviews();
  EXPECT_EQ(view.playerLayer().frame, view.bounds());
  EXPECT_EQ(view.playerLayer().frame.size, (platform::uikit::CGSize{844, 390}));
}

}  // namespace
