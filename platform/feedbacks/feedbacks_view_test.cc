// The feedback form, driven as a user would.
#include "platform/feedbacks/feedbacks_view.h"

#include "gtest/gtest.h"
#include "platform/ui/ui_test_util.h"

namespace feedbacks {
namespace {

class FeedbacksViewTest : public platform::ui::testing::UiTest {
 protected:
  // Each call shows a new view whose answered starts false, with callbacks that count into the
  // fixture.
  void showForm() {
    show(FeedbacksView(
        FeedbacksDependencies{"Marrow Vellum", [this] { ++positive; }, [this] { ++negative; }}));
  }
  int positive = 0;
  int negative = 0;
};

TEST_F(FeedbacksViewTest, AsksAboutTheAppByName) {
  showForm();
  EXPECT_TRUE(driver().exists("Enjoying Marrow Vellum?"));
  EXPECT_TRUE(driver().exists(FeedbacksView::kPositiveTitle));
  EXPECT_TRUE(driver().exists(FeedbacksView::kNegativeTitle));
}

TEST_F(FeedbacksViewTest, EachAnswerCallsItsCallbackOnceAndOnlyTheFirstAnswerCounts) {
  struct Case {
    const char* first;
    const char* second;
    int wantPositive, wantNegative;
  } cases[] = {
      {FeedbacksView::kPositiveTitle, FeedbacksView::kPositiveTitle, 1, 0},
      {FeedbacksView::kNegativeTitle, FeedbacksView::kPositiveTitle, 0, 1},
  };
  for (const Case& c : cases) {
    // Counters are reset per case, since the fixture outlives both forms.
    positive = negative = 0;
    showForm();
    EXPECT_OK(driver().tap(c.first));
    // The second tap hits the same answer in the first case and the other answer in the second;
    // either way only the first tap counts.
    EXPECT_OK(driver().tap(c.second));
    EXPECT_EQ(positive, c.wantPositive) << c.first;
    EXPECT_EQ(negative, c.wantNegative) << c.first;
  }
}

TEST_F(FeedbacksViewTest, MissingCallbacksAreHarmless) {
  show(FeedbacksView(FeedbacksDependencies{"App", nullptr, nullptr}));
  // Tapping must succeed even though neither callback exists.
  EXPECT_OK(driver().tap(FeedbacksView::kPositiveTitle));
}

}  // namespace
}  // namespace feedbacks
