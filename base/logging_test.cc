/*
 * Tests the check macros, LOG(FATAL) and down_cast. Passing checks print nothing, and a comparison
 * check does not capture a following else. Failures and fatal logs die with the expected stderr
 * text, which is matched as a regular expression.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include "base/casts.h"

namespace {

TEST(CheckTest, PassingChecksDoNothing) {
  int calls = 0;
  auto count = [&calls] {
    ++calls;
    return 1;
  };
  CHECK(count() == 1) << "never printed";
  CHECK_EQ(count(), 1);
  CHECK_GE(count(), 0);
  // Each operand is evaluated exactly once.
  EXPECT_EQ(calls, 3);
}

TEST(CheckTest, ElseAfterComparisonCheckBindsToTheOuterIf) {
  bool else_taken = false;
  // Without the loop in BASE_CHECK_OP, this else would bind to the macro's own if.
  if (false)
    CHECK_EQ(1, 1);
  else
    else_taken = true;
  EXPECT_TRUE(else_taken);
}

TEST(CheckDeathTest, FailedChecksPrintTheExpressionOperandsAndMessage) {
  struct Case {
    void (*fail)();
    const char* expected;
  };
  const Case cases[] = {
      {[] { CHECK(1 == 2) << "extra"; }, "Check failed: 1 == 2 extra"},
      {[] {
         int num_bytes = -1;
         CHECK_GE(num_bytes, 0) << "num_bytes must be nonnegative, provided value was " << num_bytes
                                << ".";
       },
       "Check failed: num_bytes >= 0 \\(-1 vs. 0\\) num_bytes must be nonnegative, provided "
       "value was -1\\."},
      {[] {
         const char* name = nullptr;
         // Both operands are null, and each prints as (null).
         CHECK_NE(name, static_cast<const char*>(nullptr));
       },
       "name != static_cast<const char\\*>\\(nullptr\\) \\(\\(null\\) vs. \\(null\\)\\)"},
  };
  for (const Case& c : cases) {
    // The patterns are regular expressions, so parentheses, dots and asterisks are escaped.
    EXPECT_DEATH(c.fail(), c.expected);
  }
}

TEST(LogDeathTest, FatalLogAbortsAfterWritingTheLine) {
  EXPECT_DEATH(LOG(FATAL) << "stop here", "F logging_test.cc:[0-9]+\\] stop here");
}

struct Animal {
  virtual ~Animal() = default;
};
struct Cat : Animal {};
struct Dog : Animal {};

TEST(DownCastTest, AcceptsTheActualTypeAndStopsOnAnother) {
  Cat cat;
  const Animal* animal = &cat;
  EXPECT_EQ(down_cast<const Cat*>(animal), &cat);
  // A null pointer skips the type check and casts to null.
  EXPECT_EQ(down_cast<const Cat*>(static_cast<const Animal*>(nullptr)), nullptr);

  Dog dog;
  const Animal* other = &dog;
  // The .* covers any qualifier before Dog in the demangled name, such as its anonymous namespace.
  EXPECT_DEATH(down_cast<const Cat*>(other), "down_cast failed \\(actual type = .*Dog\\)");
}

}  // namespace
