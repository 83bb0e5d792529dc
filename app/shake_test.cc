// The shake effect's keyframes on the manual clock.
#include "app/shake.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"

namespace {

namespace ui = platform::ui;
using ui::testing::UiTest;
using namespace std::chrono_literals;

// A host screen whose button raises the flag and whose text shows the flag's state, so tests can
// see when Shake resets it.
struct Shaken {
  int repeatCount;
  std::shared_ptr<int> completions;
  ui::State<bool> shake = false;
  ui::AnyView body() const {
    // The completion closure captures its own copy of the shared counter, so the count stays
    // readable from the fixture.
    auto done = completions;
    return ui::VStack({
        ui::AnyView(Shake{.shake = shake.binding(),
                          .repeatCount = repeatCount,
                          .duration = 0.4,
                          .offsetRange = 10,
                          .content = ui::Text("form"),
                          .onCompletion = [done] { ++*done; }}),
        ui::Button("Shake", [this] { shake = true; }),
        ui::Text(shake.get() ? "shaking" : "still"),
    });
  }
};

class ShakeTest : public UiTest {
 protected:
  double offset() {
    absl::StatusOr<const ui::Node*> node = driver().find("form");
    EXPECT_TRUE(node.ok()) << node.status();
    // -999 cannot be a keyframe offset, so a missing node or modifier fails any equality check.
    if (!node.ok()) return -999;
    const ui::Modifier* m = (*node)->modifier("offset");
    if (!m) return -999;
    return std::get<double>(ui::findAttr(m->args, "x"));
  }
  // Steps of the sequence, read after advancing by each step.
  std::vector<double> offsetsEvery(std::chrono::milliseconds step, int count) {
    std::vector<double> seen;
    for (int i = 0; i < count; ++i) {
      driver().advance(step);
      seen.push_back(offset());
    }
    return seen;
  }
  std::shared_ptr<int> completions = std::make_shared<int>(0);
};

// The first keyframe is set when the tap happens, so the offset is +10 at once. Five 60 ms
// advances reach the other five half-swings. The sixth reaches rest, but its 40 ms wait keeps the
// flag raised.
TEST_F(ShakeTest, ThreeSwingsThenRestAndTheFlagResets) {
  show(Shaken{3, completions});
  EXPECT_EQ(offset(), 0);
  ASSERT_OK(driver().tap("Shake"));
  EXPECT_TRUE(driver().exists("shaking"));
  // Six half-swings of 60 ms alternating right and left...
  EXPECT_EQ(offset(), 10);
  EXPECT_EQ(offsetsEvery(60ms, 5), std::vector<double>({-10, 10, -10, 10, -10}));
  // ...then 40 ms back to rest.
  driver().advance(60ms);
  EXPECT_EQ(offset(), 0);
  EXPECT_TRUE(driver().exists("shaking"));
  EXPECT_EQ(*completions, 0);
  driver().advance(40ms);
  EXPECT_TRUE(driver().exists("still"));
  EXPECT_EQ(*completions, 1);
  ASSERT_FALSE(app().consoleLines().empty());
  // The printed line is the elapsed time, which equals the full duration because the clock only
  // moves when advanced.
  EXPECT_NEAR(std::stod(app().consoleLines().back()), 0.4, 1e-6);

  // The flag is free again: the next wrong entry shakes anew.
  ASSERT_OK(driver().tap("Shake"));
  EXPECT_EQ(offset(), 10);
  driver().advance(400ms);
  EXPECT_EQ(*completions, 2);
  EXPECT_TRUE(driver().exists("still"));
}

// The second tap at 100 ms sets a flag that is already true, so no change fires. Only one sequence
// completes, at 400 ms, and the extra second shows no late second completion.
TEST_F(ShakeTest, TappingAgainWhileShakingStartsNothing) {
  show(Shaken{3, completions});
  ASSERT_OK(driver().tap("Shake"));
  driver().advance(100ms);
  ASSERT_OK(driver().tap("Shake"));
  driver().advance(300ms);
  EXPECT_EQ(*completions, 1);
  driver().advance(1s);
  EXPECT_EQ(*completions, 1);
}

// With no swings only the 40 ms rest step runs, so completion lands exactly at 40 ms and not at 39
// ms. A negative count behaves the same as zero.
TEST_F(ShakeTest, NoSwingsStillReturnsToRestAndResets) {
  for (int count : {0, -2}) {
    *completions = 0;
    show(Shaken{count, completions});
    ASSERT_OK(driver().tap("Shake"));
    EXPECT_EQ(offset(), 0);
    driver().advance(39ms);
    EXPECT_EQ(*completions, 0);
    driver().advance(1ms);
    EXPECT_EQ(*completions, 1) << count;
    EXPECT_TRUE(driver().exists("still"));
  }
}

}  // namespace
