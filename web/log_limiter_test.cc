// The bound on a noisy source's log lines.
#include "web/log_limiter.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace web {
namespace {

TEST(LogLimiterTest, ShowsUpToTheBoundPerWindowThenSaysHowManyWereNotShown) {
  LogLimiter limiter(3, absl::Seconds(60));
  const absl::Time t0 = absl::FromUnixSeconds(1'000'000);
  std::vector<std::string> logged;
  auto say = [&](absl::Time at, const std::string& line) {
    for (auto& l : limiter.admit(at, line)) logged.push_back(l);
  };
  for (int i = 0; i < 1000; ++i) say(t0 + absl::Milliseconds(i), "dropped " + std::to_string(i));
  EXPECT_EQ(logged, (std::vector<std::string>{"dropped 0", "dropped 1", "dropped 2"}));
  say(t0 + absl::Seconds(59), "still the same window");
  EXPECT_EQ(logged.size(), 3u);

  // The next window: first the count, then the line.
  say(t0 + absl::Seconds(60), "next");
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[3], "998 more such lines in the last 1m not shown.");
  EXPECT_EQ(logged[4], "next");
  // A quiet window has nothing to report.
  say(t0 + absl::Seconds(200), "later");
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[5], "later");
  // A clock that went back starts a new window rather than muting the source for ever.
  LogLimiter back(1, absl::Seconds(60));
  EXPECT_EQ(back.admit(t0, "a").size(), 1u);
  EXPECT_EQ(back.admit(t0 - absl::Hours(1), "b").size(), 1u);
}

}  // namespace
}  // namespace web
