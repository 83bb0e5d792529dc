#include "platform/text/regex.h"

#include <chrono>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/clock.h"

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

std::string Repeated(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(RegexCostTest, RefusesPatternsOverTheLengthAndCostCaps) {
  RegexOptions ci;
  ci.case_insensitive = true;
  RegexOptions literal;
  literal.literal = true;
  struct Case {
    std::string name;
    std::string pattern;
    RegexOptions options;
    bool compiles;
    const char* message;
  };
  const std::string full = "[\\x{0}-\\x{10FFFF}]";
  const std::vector<Case> cases = {
      {"at the length cap", std::string(kMaxRegexPatternLength, 'a'), {}, true, ""},
      {"one over", std::string(kMaxRegexPatternLength + 1, 'a'), {}, false, "too long"},
      {"literal one over", std::string(kMaxRegexPatternLength + 1, 'a'), literal, false,
       "too long"},
      {"one large case-closed set", "(?i)" + full, {}, true, ""},
      {"two large case-closed sets", "(?i)" + full + full, {}, false, "too costly"},
      {"two properties, case-insensitive option", "\\p{L}\\p{L}", ci, false, "too costly"},
      {"two properties, inline flag", "x(?i:\\p{L})\\p{L}", {}, false, "too costly"},
      {"case closed over a property in a set", "(?i)[^\\p{L}]" + full, {}, false, "too costly"},
      {"case closed over a wide literal range",
       "(?i)[a-\\x{FFFF}][\\x{0}-\\x{FFFF}]",
       {},
       false,
       "too costly"},
      {"two properties, case-sensitive", "\\p{L}\\P{L}", {}, true, ""},
      {"45 properties", Repeated("\\p{L}", 45), {}, false, "too costly"},
      {"40 properties", Repeated("\\p{L}", 40), {}, true, ""},
      // ICU searches its table of names for each named character, longer than for a property.
      {"22 named characters", Repeated("\\N{TAG TILDE}", 22), {}, false, "too costly"},
      {"22 named characters in sets", Repeated("[\\N{TAG TILDE}]", 22), {}, false, "too costly"},
      {"21 named characters", Repeated("\\N{TAG TILDE}", 21), {}, true, ""},
      {"counted repetitions", Repeated("(a{1,1000}){1,1000}", 100), {}, true, ""},
      {"many small case-closed sets", Repeated("[a-z0-9_]", 200), ci, true, ""},
      {"properties as literal text", Repeated("\\p{L}", 200), literal, true, ""},
      {"properties quoted", "\\Q" + Repeated("\\p{L}", 200) + "\\E", {}, true, ""},
      // A property written as a set is a property at the top of the pattern too.
      {"two top-level [:Any:], case-insensitive", "[:Any:][:Any:]", ci, false, "too costly"},
      {"two top-level [:L:], inline flag", "(?i)[:L:]x[:L:]", {}, false, "too costly"},
      {"[:Age=15.0:] repeated, case-insensitive", Repeated("[:Age=15.0:]", 170), ci, false,
       "too costly"},
      {"45 top-level [:L:]", Repeated("[:L:]", 45), {}, false, "too costly"},
      {"one top-level [:Any:], case-insensitive", "[:Any:]", ci, true, ""},
      // Each level of a nested set is closed over case on its own.
      {"a property nested in a set", "(?i)[[:Any:]]", {}, false, "too costly"},
      {"a complemented nested set", "(?i)[a[^b]][c]", {}, true, ""},
      {"two complemented nested sets", "(?i)[[^a]][[^b]]", {}, false, "too costly"},
      {"an unterminated property set", "(?i)[:Any", {}, false, "too costly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Regex> regex = Regex::compile(c.pattern, c.options);
    EXPECT_EQ(Regex::compileCostOf(c.pattern, c.options) <= kMaxRegexCompileUnits,
              c.compiles || c.pattern.size() > kMaxRegexPatternLength);
    if (c.compiles) {
      ASSERT_TRUE(regex.ok()) << regex.status();
      EXPECT_EQ(regex->compileCost(), Regex::compileCostOf(c.pattern, c.options));
    } else {
      ASSERT_FALSE(regex.ok());
      EXPECT_EQ(regex.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(regex.status().message(), HasSubstr(c.message));
    }
  }
  // Sets and properties cost more than their bytes, and more again when closed over case.
  EXPECT_LT(Regex::compileCostOf("abcde"), Regex::compileCostOf("[a-e]"));
  EXPECT_LT(Regex::compileCostOf("[a-e]"), Regex::compileCostOf("\\p{L}"));
  EXPECT_LT(Regex::compileCostOf("\\p{L}"), Regex::compileCostOf("(?i)\\p{L}"));
  EXPECT_LT(Regex::compileCostOf("[a-e]"), Regex::compileCostOf("[a-e]", ci));
  EXPECT_EQ(Regex::compileCostOf("a-e", ci), Regex::compileCostOf("a-e"));
  // Sets whose size the scan cannot tell are priced as large when closed over case.
  for (const char* large :
       {"(?i)[\\x{0}-\\x{10FFFF}]", "(?i)[\\u0000-\\U0010FFFF]", "(?i)[\\x{0}-\\N{SPACE}]",
        "(?ix)[ \\x{0} - \\x{10FFFF} ]", "(?i)[\\Q\\x{0}-\\x{10FFFF}\\E]", "(?i)[[:L:]]",
        "(?i)[\\w]", "(?i)[a[^b]]", "(?i)[\\x00-\\x{2000}\\x{3000}-\\x{4000}]", "(?i)[:Any:]",
        "(?i)[:^L:]", "[\\N{LATIN SMALL LETTER A}]x(?i)", "(?i)[[a-z][\\x{0}-\\x{1000}]]"}) {
    EXPECT_GE(Regex::compileCostOf(large), kRegexCompileUnitsPerCaseClosedSet) << large;
  }
  for (const char* small : {"(?i)[a-z]", "(?i)[^a]", "(?i)[\\x{0}-\\x{FFF}]", "(?i)\\w",
                            "(?x)[a-z]", "(?i)[a[b]]", "(?i)[^/]+", "(?i)[[a-z]--[b]]", "[:L:]"}) {
    EXPECT_LT(Regex::compileCostOf(small), kRegexCompileUnitsPerProperty + 1024) << small;
  }
  EXPECT_LT(Regex::compileCostOf("(?i)\\N{LATIN SMALL LETTER A}"),
            kRegexCompileUnitsPerNamedCharacter + 1024);
  // A small set closed over case still costs its closure, level by level.
  EXPECT_EQ(Regex::compileCostOf("[a]", ci) - Regex::compileCostOf("[a]"),
            kRegexCompileUnitsPerSmallCaseClosedSet);
  EXPECT_EQ(Regex::compileCostOf("[[a]]", ci) - Regex::compileCostOf("[[a]]"),
            2 * kRegexCompileUnitsPerSmallCaseClosedSet + 1 / kRegexCaseClosedCharactersPerUnit);
  // What the scan does not know is priced as the costliest thing a pattern may hold: ICU refuses
  // most of it, but whatever it accepts is not cheap.
  for (const char* unknown : {"\\j", "[\\j]", "\\k", "[\\b]", "\\y{x}"}) {
    EXPECT_GE(Regex::compileCostOf(unknown), kMaxRegexCompileUnits) << unknown;
  }
  for (const char* known :
       {"\\a\\e\\f\\n\\r\\t\\cA\\0101\\x41\\u0041\\U00000041\\G\\A\\Z\\z",
        "[\\a\\e\\f\\n\\r\\t\\cA\\0101\\x{41}\\1\\17]", "\\k<n>", "\\1", "\\\\\\.\\["}) {
    EXPECT_LT(Regex::compileCostOf(known), kRegexCompileUnitsPerProperty) << known;
  }
}

TEST(RegexCostTest, CompileChargesTheCurrentBudgetAndIsRefusedWhenItDoesNotFit) {
  const std::string pattern = "^[a-z]+\\p{L}*$";
  const int64_t cost = Regex::compileCostOf(pattern);
  ASSERT_GT(cost, kRegexCompileUnitsPerProperty);

  RegexWorkBudget outer(RegexWorkUnits{10 * cost});
  {
    RegexWorkBudget exact(RegexWorkUnits{cost});
    ASSERT_TRUE(Regex::compile(pattern).ok());
    EXPECT_EQ(exact.unitsUsed(), cost);
    // Spent: the next compile is refused before any work.
    absl::StatusOr<Regex> refused = Regex::compile(pattern);
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_THAT(refused.status().message(), HasSubstr("not compiled"));
    EXPECT_EQ(exact.unitsUsed(), cost);
    EXPECT_EQ(exact.operationsRun() + exact.operationsRefused(), 0) << "compiles are not matches";
  }
  {
    RegexWorkBudget short_by_one(RegexWorkUnits{cost - 1});
    EXPECT_EQ(Regex::compile(pattern).status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(short_by_one.unitsUsed(), 0);
  }
  EXPECT_EQ(outer.unitsUsed(), cost);
  // A pattern that does not compile still costs its scan's price.
  EXPECT_FALSE(Regex::compile("(").ok());
  EXPECT_EQ(outer.unitsUsed(), cost + Regex::compileCostOf("("));
}

TEST(RegexCostTest, AConstantPatternCompilesOutsideASpentBudgetAndLeavesItOpen) {
  RegexWorkBudget spent(RegexWorkUnits{0});
  absl::StatusOr<Regex> constant = Regex::compileConstant("^_cc[1-5]{1}$");
  ASSERT_TRUE(constant.ok()) << constant.status();
  EXPECT_EQ(spent.unitsUsed(), 0);
  EXPECT_EQ(RegexWorkBudget::current(), &spent);
  EXPECT_EQ(Regex::compile("^_cc[1-5]{1}$").status().code(), absl::StatusCode::kDeadlineExceeded);
  // The caps still hold for the program's own patterns.
  EXPECT_EQ(Regex::compileConstant(std::string(kMaxRegexPatternLength + 1, 'a')).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(RegexCostTest, EveryMatchIsChargedItsTextBeforeItRuns) {
  Regex cheap = Regex::compile("b").value();
  Regex word = Regex::compile("\\bb").value();
  // Each start runs through the groups (and ICU resets their slots) without a counted step.
  std::string groups_pattern = "a";
  groups_pattern += Repeated("()", 1000);
  groups_pattern += "y";
  Regex groups = Regex::compile(groups_pattern).value();
  struct Case {
    const Regex* regex;
    size_t length;
    int64_t per_unit;
  };
  const std::vector<Case> cases = {
      {&cheap, 0, kRegexWorkUnitsPerTextUnit},
      {&cheap, 3, kRegexWorkUnitsPerTextUnit},
      {&cheap, 5000, kRegexWorkUnitsPerTextUnit},
      {&word, 5000, kRegexWorkUnitsPerTextUnitAtBoundaries},
  };
  // At each start ICU may run through all of a pattern's operations, or compare all its literal
  // text, without a counted step: the price per unit of text grows with the pattern.
  EXPECT_EQ(groups.minimumMatchCost(500),
            kRegexWorkUnitsPerMatch +
                500 * (kRegexWorkUnitsPerTextUnit + 2002 / kRegexOperationsPerTextUnitUnit));
  EXPECT_GT(Regex::compile(std::string(2048, 'a'))->minimumMatchCost(500),
            500 * 2048 / kRegexOperationsPerTextUnitUnit);
  // And each step of a pattern of many groups weighs more: a match is refused unless one such
  // step fits besides its minimum.
  {
    RegexWorkBudget budget(RegexWorkUnits{groups.minimumMatchCost(500) + kRegexWorkUnitsPerStep});
    EXPECT_EQ(groups.search(std::string(500, 'a')).status().code(),
              absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(budget.operationsRefused(), 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regex->pattern().substr(0, 20) + " over " + std::to_string(c.length));
    const std::string text(c.length, 'a');
    const int64_t minimum = kRegexWorkUnitsPerMatch + static_cast<int64_t>(c.length) * c.per_unit;
    EXPECT_EQ(c.regex->minimumMatchCost(c.length), minimum);
    EXPECT_GE(minimum, 1 + static_cast<int64_t>(c.length));
    {
      // No ICU step is counted on these texts, and still the match is charged.
      RegexWorkBudget budget(RegexWorkUnits{minimum});
      EXPECT_FALSE(c.regex->search(text).value());
      EXPECT_EQ(budget.unitsUsed(), minimum);
      EXPECT_EQ(budget.stepsUsed(), minimum / kRegexWorkUnitsPerStep);
      // The same match no longer fits: refused without running.
      EXPECT_EQ(c.regex->search(text).status().code(), absl::StatusCode::kDeadlineExceeded);
      EXPECT_EQ(budget.unitsUsed(), minimum);
      EXPECT_EQ(budget.operationsRun(), 1);
      EXPECT_EQ(budget.operationsRefused(), 1);
    }
    RegexWorkBudget one_short(RegexWorkUnits{minimum - 1});
    EXPECT_EQ(c.regex->search(text).status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(one_short.unitsUsed(), 0);
  }
  {
    // Many tiny matches spend a budget that their steps never would.
    RegexWorkBudget pass(1);
    int runs = 0;
    while (runs < 100'000 && cheap.search("abc").ok()) ++runs;
    EXPECT_EQ(runs, kRegexWorkUnitsPerStep / cheap.minimumMatchCost(3));
  }
  // UTF-16 texts are charged by their units.
  RegexWorkBudget utf16(RegexWorkUnits{1000});
  EXPECT_TRUE(cheap.firstMatch(std::u16string(u"ab")).ok());
  EXPECT_EQ(utf16.unitsUsed(), cheap.minimumMatchCost(2));
}

TEST(RegexCostTest, BackReferenceStepsAreWeightedByTheText) {
  for (const char* pattern : {"(a+)\\1b", "(.*)\\1\\1Z", "(?<x>a)\\k<x>"}) {
    EXPECT_TRUE(Regex::compile(pattern)->hasBackReferences()) << pattern;
  }
  for (const char* pattern : {"(a+)b", "[\\1]", "\\\\1", "\\Q\\1\\E"}) {
    EXPECT_FALSE(Regex::compile(pattern)->hasBackReferences()) << pattern;
  }
  RegexOptions unlimited;
  unlimited.step_limit = 0;
  Regex regex = Regex::compile("(a+)\\1b", unlimited).value();
  const int64_t weighted =
      kRegexWorkUnitsPerStep * (1 + 1000 / kRegexBackReferenceTextUnitsPerUnit);
  {
    // Each step over 1,000 units of text is charged as 501 steps: the budget stops the match
    // after its fourth step, where unweighted it would have run about fifty.
    RegexWorkBudget budget(RegexWorkUnits{4 * weighted});
    absl::StatusOr<bool> result = regex.search(std::string(1000, 'a'));
    // (First and fatal: unweighted, the long run below would take minutes.)
    ASSERT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_THAT(result.status().message(), HasSubstr("budget"));
    EXPECT_EQ(budget.unitsUsed(), regex.minimumMatchCost(1000) + 4 * weighted);
  }
  {
    // A long run cannot even start under a pass's default budget: one weighted step does not fit.
    RegexWorkBudget pass(1000);
    absl::StatusOr<bool> result = regex.search(std::string(65536, 'a'));
    EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(pass.unitsUsed(), 0);
    EXPECT_EQ(pass.operationsRefused(), 1);
  }
  // The pattern's own step limit counts the same weighted steps: 1,000 steps are two of these.
  absl::StatusOr<bool> limited = Regex::compile("(a+)\\1b")->search(std::string(1000, 'a'));
  EXPECT_EQ(limited.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(limited.status().message(), HasSubstr("took too long"));
  // A short text finishes as before.
  EXPECT_TRUE(regex.search("aab").value());
  EXPECT_TRUE(Regex::compile("(.*)\\1\\1Z")->search("xyxyxyZ").value());
}

TEST(RegexCostTest, CpuFuseOfTheBudgetChainStopsAMatchInProgress) {
  RegexOptions unlimited;
  unlimited.step_limit = 0;
  Regex runaway = Regex::compile("^(a+)+$", unlimited).value();
  Regex sane = Regex::compile("a+!").value();
  const std::string text = std::string(40, 'a') + "!";
  {
    ManualClock clock;
    // Every reading of the thread's processor time uses up a millisecond.
    clock.setThreadCpuPerRead(std::chrono::milliseconds(1));
    CpuFuse fuse(clock, std::chrono::milliseconds(5));
    RegexWorkBudget pass(RegexWorkUnits{int64_t{1} << 50}, &fuse);
    {
      // A budget inside the pass without a fuse of its own still stops at the pass's.
      RegexWorkBudget filter(100);
      absl::StatusOr<bool> result = runaway.search(text);
      EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
      EXPECT_THAT(result.status().message(), HasSubstr("fuse"));
      EXPECT_TRUE(fuse.wasBlown());
      // The fuse is read before the match and at each counted step: it blows at the sixth
      // reading after its start, the fifth step.
      EXPECT_EQ(filter.stepsUsed(), 5);
    }
    // Once blown, further work is refused at once.
    EXPECT_EQ(sane.search(text).status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(pass.operationsRefused(), 1);
    EXPECT_EQ(Regex::compile("x").status().code(), absl::StatusCode::kDeadlineExceeded);
  }

  // Tiny matches that never reach a step read the fuse before each runs.
  ManualClock quiet;
  CpuFuse tiny_fuse(quiet, std::chrono::milliseconds(5));
  RegexWorkBudget tiny_pass(RegexWorkUnits{int64_t{1} << 40}, &tiny_fuse);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sane.search(text).ok());
  quiet.advanceThreadCpu(std::chrono::milliseconds(6));
  int runs = 0;
  while (runs < 100'000 && sane.search(text).ok()) ++runs;
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(tiny_fuse.wasBlown());
}

TEST(RegexCostTest, EachStartOfAPatternThatDropsItsScansIsChargedTheTextLeft) {
  // Which patterns may scan the rest of the text at each start without a counted step: a
  // repetition whose backtracking a group throws away.
  struct Shape {
    const char* pattern;
    bool drops;
  };
  for (const Shape& shape : std::vector<Shape>{
           {"(?>[^x]*)x", true},     {"(?>a[^x]+)x", true},
           {"((?>.*))x", true},      {"(?>(?:ab)*)x", true},
           {"(?=[^x]*)[ay]y", true}, {"(?![^x]*)a", true},
           {"(?:a[^x]*)?+x", true},  {"(?:[^x]*){1}+x", true},
           {"(?:(a*))++x", true},    {"(?x)(?> # )\n [^x]*)x", true},
           {"[^x]*x", false},        {"[^x]*+x", false},
           {"(?>[^x])*x", false},    {"(?:[^x]*)x", false},
           {"(?:ab)++x", false},     {"(?>a)b*", false},
           {"(?<=a{1,5})b", false},  {"\\(?>[^x]*\\)", false},
           {"[(?>]a*", false},       {"\\Q(?>\\E[^x]*", false},
           {"(?#(?>)[^x]*x", false},
       }) {
    absl::StatusOr<Regex> regex = Regex::compile(shape.pattern);
    ASSERT_TRUE(regex.ok()) << shape.pattern << ": " << regex.status();
    EXPECT_EQ(regex->dropsScans(), shape.drops) << shape.pattern;
  }

  RegexOptions unlimited;
  unlimited.step_limit = 0;
  const Regex atomic = Regex::compile("(?>[^x]*)x", unlimited).value();
  // ICU counts about one step a start here, however long the text.
  constexpr int64_t n = 2000;
  const int64_t scans = n * (n - 1) / 2;
  const std::string text(n, 'a');
  const std::u16string text16(n, u'a');
  {
    SCOPED_TRACE("UTF-8 and UTF-16: each start after the first pays the text left from it");
    RegexWorkBudget ample(RegexWorkUnits{int64_t{1} << 40});
    EXPECT_FALSE(atomic.search(text).value());
    EXPECT_GE(ample.unitsUsed(), atomic.minimumMatchCost(n) + scans);
    EXPECT_LE(ample.unitsUsed(),
              atomic.minimumMatchCost(n) + 2 * scans + 2 * kRegexWorkUnitsPerStep);
    RegexWorkBudget ample16(RegexWorkUnits{int64_t{1} << 40});
    EXPECT_FALSE(atomic.firstMatch(std::u16string_view(text16)).value().has_value());
    EXPECT_GE(ample16.unitsUsed(), atomic.minimumMatchCost(n) + scans);
  }
  {
    // A budget of the minimum and a tenth of the scans stops the match in its starts.
    RegexWorkBudget budget(RegexWorkUnits{atomic.minimumMatchCost(n) + scans / 10});
    absl::StatusOr<bool> result = atomic.search(text);
    EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_THAT(result.status().message(), HasSubstr("budget"));
    EXPECT_LT(budget.unitsUsed(), atomic.minimumMatchCost(n) + scans / 10 + n);
  }
  {
    // A search after a match starts without ICU's progress callback, and is charged too: an
    // empty look-ahead match at every position, each scanning the rest.
    const Regex ahead = Regex::compile("(?=[^x]*)", unlimited).value();
    RegexWorkBudget all(RegexWorkUnits{int64_t{1} << 40});
    EXPECT_EQ(ahead.allMatches(text).value().size(), static_cast<size_t>(n + 1));
    EXPECT_GE(all.unitsUsed(), ahead.minimumMatchCost(n) + scans);
    RegexWorkBudget replaced(RegexWorkUnits{int64_t{1} << 40});
    EXPECT_EQ(ahead.replacingAll(text, "").value(), text);
    EXPECT_GE(replaced.unitsUsed(), ahead.minimumMatchCost(n) + scans);
  }
  {
    // Such a group repeated (or in a repeated group) may scan the rest at every iteration, one
    // saved state each: its steps weigh the text, and a match is refused unless one such step fits
    // besides its minimum.
    struct Repeated {
      const char* pattern;
      bool weighted;
    };
    for (const Repeated& shape : std::vector<Repeated>{
             {"^(?:(?=[^x]*)a)*x", true},
             {"(?:(?>[^x]*)|a)+x", true},
             {"^(?:b(?![^x]*)a){2,}", true},
             {"^((?:a[^x]*)?+)*x", true},
             {"(?>[^x]*)x", false},
             {"(?:(?=a)a)*x", false},
             {"(?:a[^x]*)?+x", false},
             {"(?>[^x])*x", false},
         }) {
      SCOPED_TRACE(shape.pattern);
      const Regex regex = Regex::compile(shape.pattern, unlimited).value();
      const int64_t minimum = regex.minimumMatchCost(n);
      {
        RegexWorkBudget budget(RegexWorkUnits{minimum + n * kRegexWorkUnitsPerStep});
        (void)regex.search(text);
        EXPECT_EQ(budget.operationsRefused(), shape.weighted ? 1 : 0);
      }
      if (shape.weighted) {
        RegexWorkBudget budget(RegexWorkUnits{minimum + (n + 1) * kRegexWorkUnitsPerStep});
        (void)regex.search(text);
        EXPECT_EQ(budget.operationsRun(), 1);
      }
    }
  }
  // The pattern's own step limit counts the same units: 1,000 steps are 10 million, and 8,000
  // bytes scanned from every start are 32 million.
  const Regex limited = Regex::compile("(?>[^x]*)x").value();
  absl::StatusOr<bool> stopped = limited.search(std::string(8000, 'a'));
  EXPECT_EQ(stopped.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(stopped.status().message(), HasSubstr("took too long"));
  EXPECT_FALSE(limited.search(std::string(1000, 'a')).value());
  EXPECT_TRUE(limited.search(std::string(8000, 'a') + "x").value());
  {
    // The fuse is read at the starts, not only at ICU's rare steps: each start here charges more
    // than a step's units, so the fuse (a millisecond a reading, 5 ms) blows at the fifth start.
    ManualClock clock;
    clock.setThreadCpuPerRead(std::chrono::milliseconds(1));
    CpuFuse fuse(clock, std::chrono::milliseconds(5));
    RegexWorkBudget pass(RegexWorkUnits{int64_t{1} << 50}, &fuse);
    constexpr int64_t kLong = 20'000;
    absl::StatusOr<bool> result = atomic.search(std::string(kLong, 'a'));
    EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_THAT(result.status().message(), HasSubstr("fuse"));
    EXPECT_LE(pass.unitsUsed(), atomic.minimumMatchCost(kLong) + 5 * kLong);
  }
}

TEST(RegexCostTest, LookBehindStepsOverUtf8WeighMore) {
  RegexOptions unlimited;
  unlimited.step_limit = 0;
  constexpr size_t n = 300;
  // Each step over UTF-8 is charged as kRegexLookBehindUtf8StepWeight steps (and ICU takes no
  // fewer steps over UTF-8 than over UTF-16), for a look-behind that must match and for one that
  // must not.
  for (const char* pattern : {"(?<=[^/]{0,30}/)a", "(?<![^/]{0,30}/)a[^a]"}) {
    SCOPED_TRACE(pattern);
    const Regex behind = Regex::compile(pattern, unlimited).value();
    int64_t utf8 = 0;
    int64_t utf16 = 0;
    {
      RegexWorkBudget ample(RegexWorkUnits{int64_t{1} << 50});
      EXPECT_FALSE(behind.search(std::string(n, 'a')).value());
      utf8 = ample.unitsUsed() - behind.minimumMatchCost(n);
    }
    {
      RegexWorkBudget ample(RegexWorkUnits{int64_t{1} << 50});
      EXPECT_FALSE(behind.firstMatch(std::u16string(n, u'a')).value().has_value());
      utf16 = ample.unitsUsed() - behind.minimumMatchCost(n);
    }
    ASSERT_GE(utf16, kRegexWorkUnitsPerStep);
    EXPECT_EQ(utf8 % (kRegexLookBehindUtf8StepWeight * kRegexWorkUnitsPerStep), 0) << utf8;
    EXPECT_GE(utf8, kRegexLookBehindUtf8StepWeight * utf16);
  }
  EXPECT_FALSE(Regex::compile("\\(?<=a\\)", unlimited)->search(std::string(n, 'a')).value());
}

TEST(RegexTest, RefusesIllFormedText) {
  Regex regex = Regex::compile("a").value();
  EXPECT_EQ(regex.search("a\xFF").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(regex.replacingAll("a", "\xFF").status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace platform::text
