#include "platform/text/regex.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform::text {
namespace {

using ::testing::HasSubstr;

TEST(RegexTest, ReportsPatternsThatDoNotCompile) {
  for (const char* pattern : {"(", "a{2,1}", "[z-a]", "*a", "\\"}) {
    SCOPED_TRACE(pattern);
    absl::StatusOr<Regex> regex = Regex::compile(pattern);
    ASSERT_FALSE(regex.ok());
    EXPECT_EQ(regex.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(regex.status().message(), HasSubstr("invalid regular expression"));
    EXPECT_THAT(regex.status().message(), HasSubstr("U_REGEX_"));
  }
  EXPECT_THAT(Regex::compile("(ab").status().message(), HasSubstr("U_REGEX_MISMATCHED_PAREN"));
  EXPECT_FALSE(Regex::compile("a\xFF").ok());
}

TEST(RegexTest, SearchesMatchesWholeAndPrefix) {
  struct Case {
    std::string pattern;
    RegexOptions options;
    std::string text;
    bool search, entire, prefix;
  };
  RegexOptions ci;
  ci.case_insensitive = true;
  RegexOptions literal;
  literal.literal = true;
  RegexOptions multiline;
  multiline.multiline = true;
  const std::vector<Case> cases = {
      {"b", {}, "abc", true, false, false},
      {"ab", {}, "abc", true, false, true},
      {"a.c", {}, "abc", true, true, true},
      {"ABC", {}, "abc", false, false, false},
      {"ABC", ci, "abc", true, true, true},
      {"a.c", literal, "abc", false, false, false},
      {"a.c", literal, "xa.c", true, false, false},
      {"^b$", {}, "a\nb\nc", false, false, false},
      {"^b$", multiline, "a\nb\nc", true, false, false},
      {"^\\S+@\\S+\\.\\S+$", {}, "me@example.org", true, true, true},
      {"^\\S+@\\S+\\.\\S+$", {}, "me @example.org", false, false, false},
      {"^_ltv_[A-Z]{3}$", {}, "_ltv_USD", true, true, true},
      {"\\p{L}+", {}, "\xC3\xA9t\xC3\xA9", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    absl::StatusOr<Regex> regex = Regex::compile(c.pattern, c.options);
    ASSERT_TRUE(regex.ok()) << regex.status();
    EXPECT_EQ(regex->search(c.text).value(), c.search);
    EXPECT_EQ(regex->matchesEntirely(c.text).value(), c.entire);
    EXPECT_EQ(regex->matchesPrefix(c.text).value(), c.prefix);
  }
}

TEST(RegexTest, GivesRangesInBytesForUtf8AndUnitsForUtf16) {
  Regex regex = Regex::compile("(\xC3\xA9+)(x)?(\xF0\x9F\x98\x80)").value();
  EXPECT_EQ(regex.captureGroupCount(), 3u);

  // "a" "éé" "😀" "b": bytes 1 + 4 + 4 + 1, UTF-16 units 1 + 2 + 2 + 1.
  const std::string utf8 =
      "a\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"
      "b";
  std::optional<RegexMatch> m8 = regex.firstMatch(utf8).value();
  ASSERT_TRUE(m8.has_value());
  EXPECT_EQ(m8->range, (TextRange{1, 9}));
  ASSERT_EQ(m8->groups.size(), 3u);
  EXPECT_EQ(m8->groups[0], (TextRange{1, 5}));
  EXPECT_EQ(m8->groups[1], std::nullopt);
  EXPECT_EQ(m8->groups[2], (TextRange{5, 9}));

  const std::u16string utf16 = {u'a', 0x00E9, 0x00E9, 0xD83D, 0xDE00, u'b'};
  std::optional<RegexMatch> m16 = regex.firstMatch(utf16).value();
  ASSERT_TRUE(m16.has_value());
  EXPECT_EQ(m16->range, (TextRange{1, 5}));
  EXPECT_EQ(m16->groups[2], (TextRange{3, 5}));

  EXPECT_EQ(regex.firstMatch(std::string("none")).value(), std::nullopt);
}

TEST(RegexTest, FindsAllMatchesAndReplaces) {
  Regex digits = Regex::compile("\\d+").value();
  std::vector<RegexMatch> all = digits.allMatches("a1b22c333").value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].range, (TextRange{1, 2}));
  EXPECT_EQ(all[1].range, (TextRange{3, 5}));
  EXPECT_EQ(all[2].range, (TextRange{6, 9}));
  EXPECT_TRUE(digits.allMatches("none").value().empty());
  // Empty matches advance instead of looping.
  EXPECT_EQ(Regex::compile("x*").value().allMatches("ab").value().size(), 3u);

  Regex swap = Regex::compile("(\\w+)@(\\w+)").value();
  EXPECT_EQ(swap.replacingAll("me@home, you@work", "$2 at $1").value(), "home at me, work at you");
  EXPECT_EQ(digits.replacingAll("a1b2", "\\$").value(), "a$b$");
  EXPECT_EQ(Regex::compile("x*").value().replacingAll("ab", "-").value(), "-a-b-");
  EXPECT_EQ(digits.replacingAll("a1", "$7").status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(RegexTest, StopsRunawayMatchingWithAnError) {
  // Nested quantifiers on a text that almost matches backtrack exponentially.
  const std::string text = std::string(40, 'a') + "!";
  RegexOptions limited;
  limited.step_limit = 5;
  Regex regex = Regex::compile("^(a+)+$", limited).value();

  absl::StatusOr<bool> result = regex.search(text);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(result.status().message(), HasSubstr("took too long"));
  EXPECT_EQ(regex.matchesEntirely(text).status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(regex.allMatches(text).status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(regex.replacingAll(text, "x").status().code(), absl::StatusCode::kDeadlineExceeded);

  // The same pattern on a harmless text is unaffected by the limit.
  EXPECT_TRUE(regex.search("aaaa").value());
  EXPECT_GT(RegexOptions().step_limit, 0);
  RegexOptions negative;
  negative.step_limit = -1;
  EXPECT_FALSE(Regex::compile("a", negative).ok());
}

TEST(RegexTest, WorkBudgetBoundsTheSumOfMatchesAndNests) {
  const std::string text = std::string(40, 'a') + "!";
  RegexOptions perMatch;
  perMatch.step_limit = 8;
  Regex runaway = Regex::compile("^(a+)+$", perMatch).value();
  Regex sane = Regex::compile("a+!").value();

  RegexWorkBudget outer(1000);
  {
    RegexWorkBudget pass(20);
    EXPECT_EQ(RegexWorkBudget::current(), &pass);
    // Each runaway match stops at its own limit until the pass's 20 steps are spent: 8, 8, 4.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(runaway.search(text).status().code(), absl::StatusCode::kDeadlineExceeded);
    }
    EXPECT_EQ(pass.stepsUsed(), 20);
    EXPECT_EQ(pass.remainingSteps(), 0);
    // Spent: every further match is refused without running, even a harmless one.
    absl::StatusOr<bool> refused = sane.search(text);
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_THAT(refused.status().message(), HasSubstr("budget"));
    EXPECT_EQ(runaway.matchesEntirely(text).status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(pass.operationsRun(), 3);
    EXPECT_EQ(pass.operationsRefused(), 2);
  }
  // The inner pass's work counts in the outer budget, which is current again.
  EXPECT_EQ(RegexWorkBudget::current(), &outer);
  EXPECT_EQ(outer.stepsUsed(), 20);
  EXPECT_EQ(outer.operationsRun(), 3);
  EXPECT_TRUE(sane.search(text).value());
  EXPECT_EQ(outer.stepsUsed(), 20) << "a sane match finishes inside one step";
  EXPECT_EQ(outer.operationsRun(), 4);

  // A pattern without a step limit of its own still stops at the budget.
  RegexOptions unlimited;
  unlimited.step_limit = 0;
  RegexWorkBudget small(7);
  EXPECT_EQ(Regex::compile("^(a+)+$", unlimited)->search(text).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(small.stepsUsed(), 7);
}

TEST(RegexTest, RefusesIllFormedText) {
  Regex regex = Regex::compile("a").value();
  EXPECT_EQ(regex.search("a\xFF").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(regex.replacingAll("a", "\xFF").status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace platform::text
