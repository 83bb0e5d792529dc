// The bound on a noisy source's log lines, on a manual clock.
#include "web/log_limiter.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LogLimiterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  LogLimiter limiter_{3, seconds(60), [this](const std::string& l) { logged_.push_back(l); },
                      platform::dispatch::globalQueue()};
  std::vector<std::string> logged_;
};

TEST_F(LogLimiterTest, ShowsUpToTheBoundPerWindowAndSaysHowManyWereNotShownWhenItCloses) {
  for (int i = 0; i < 1000; ++i) {
    limiter_.admit("dropped " + std::to_string(i));
    runtime_->advance(milliseconds(1));
  }
  EXPECT_EQ(logged_, (std::vector<std::string>{"dropped 0", "dropped 1", "dropped 2"}));
  runtime_->advance(seconds(59) - milliseconds(1000));
  limiter_.admit("still the same window");
  runtime_->advance(milliseconds(999));
  EXPECT_EQ(logged_.size(), 3u) << "a millisecond before the window closes";

  // The window closes: its count is said then, with no later line needed.
  runtime_->advance(milliseconds(1));
  ASSERT_EQ(logged_.size(), 4u);
  EXPECT_EQ(logged_[3], "998 more such lines in the last 60 s not shown.");
  // The next line starts a new window, shown.
  runtime_->advance(seconds(140));
  limiter_.admit("later");
  ASSERT_EQ(logged_.size(), 5u);
  EXPECT_EQ(logged_[4], "later");
  // A quiet window has nothing to report.
  runtime_->advance(seconds(120));
  EXPECT_EQ(logged_.size(), 5u);
}

TEST_F(LogLimiterTest, TheCountOfTheLastWindowIsSaidWhenTheSourceStops) {
  for (int i = 0; i < 5; ++i) limiter_.admit("line");
  runtime_->advance(milliseconds(12'700));
  EXPECT_EQ(logged_.size(), 3u);
  limiter_.flush();
  ASSERT_EQ(logged_.size(), 4u);
  EXPECT_EQ(logged_[3], "2 more such lines in the last 12 s not shown.");
  // Said once: the window's timer says nothing more.
  runtime_->advance(seconds(120));
  limiter_.flush();
  EXPECT_EQ(logged_.size(), 4u);
  limiter_.admit("one");
  EXPECT_EQ(logged_.back(), "one");
}

}  // namespace
}  // namespace web
