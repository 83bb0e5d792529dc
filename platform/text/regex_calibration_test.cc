// The regex layer's prices against what ICU really does: patterns generated from a grammar of what
// ICU accepts, each compiled (with and without letter case) and matched against generated texts,
// the thread's processor time of each call divided by the units the layer charged for it. A call
// whose time per unit is more than ten times the layer's calibrated price, and that took more
// than 5 ms, is a construct the layer prices far too low: work the budgets do not see.
//
// Only in an optimised build without sanitizers (elsewhere the times say nothing about ICU). The
// minimum of a few repetitions is taken, so a busy machine does not make a call look dearer.
// VELLUM_REGEX_CALIBRATION_PATTERNS sets how many mixed patterns are drawn besides the one of
// each construct at the caps (tools/regex-calibration runs a longer check).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/text/regex.h"

namespace platform::text {
namespace {

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOptimised = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kOptimised = false;
#else
constexpr bool kOptimised = true;
#endif
#else
constexpr bool kOptimised = true;
#endif

constexpr double kMaxRatio = 10.0;
constexpr double kMinFlaggedNanoseconds = 5e6;
constexpr int kRepetitions = 3;

double threadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The constructs of the grammar: each one a piece of pattern ICU accepts on its own.
const std::vector<std::string>& constructs() {
  static const std::vector<std::string> pieces = {
      // Literals and the dot.
      "a",
      "abc",
      "\\.",
      ".",
      "\\x{263A}",
      "\\u00e9",
      "\\N{LATIN SMALL LETTER A}",
      "\\N{CJK UNIFIED IDEOGRAPH-4E00}",
      // Sets: small, complemented, ranges, nested, with operators, with properties.
      "[a-z]",
      "[^a]",
      "[^/]",
      "[a-z0-9_]",
      "[\\x{1000}-\\x{1FFF}]",
      "[\\x{0}-\\x{10FFFF}]",
      "[[a][b]]",
      "[[^a]]",
      "[a[^b]]",
      "[[a-z]--[b]]",
      "[\\p{L}&&\\p{Lu}]",
      "[\\w]",
      "[\\W]",
      "[\\N{LATIN SMALL LETTER A}]",
      "[\\Qab\\E]",
      // Properties as escapes and as sets, at the top and nested.
      "\\p{L}",
      "\\P{L}",
      "\\p{Any}",
      "\\p{Age=15.0}",
      "\\p{lb=AL}",
      "\\p{ccc=0}",
      "\\p{scx=Latn}",
      "\\p{nv=0.5}",
      "\\p{Script=Latin}",
      "\\p{Emoji}",
      "\\p{CWKCF}",
      "[:L:]",
      "[:Any:]",
      "[:^Any:]",
      "[:Age=15.0:]",
      "[[:Any:]]",
      "[[:L:][:M:]]",
      // Class escapes, boundaries, graphemes.
      "\\w",
      "\\W",
      "\\s",
      "\\d",
      "\\h",
      "\\v",
      "\\R",
      "\\b",
      "\\B",
      "\\X",
      // Groups, alternatives, look-around.
      "()",
      "(a)",
      "(?:a|b)",
      "(?<n>a)",
      "(?=a)",
      "(?!b)",
      "(?<=a)",
      "(?>a+)",
      "(a|b|c)",
      // Quantifiers.
      "a*",
      "a+",
      "a?",
      "a{1,1000}",
      "(a{1,1000}){1,1000}",
      "\\X+",
      "(a+)+",
      ".*",
      "\\w+?",
      // Back-references.
      "(a+)\\1",
      "(.*)\\1",
  };
  return pieces;
}

// Texts the matches run over: runs of one letter (which the quantifiers and groups like), words,
// combining marks and emoji (which \X and \b like), and a mixture.
std::vector<std::string> texts(size_t length) {
  auto repeat = [&](const std::string& part) {
    std::string out;
    while (out.size() + part.size() <= length) out += part;
    return out;
  };
  return {repeat("a"), repeat("ab cd "), repeat("a\xCC\x81"),
          repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"), repeat("xA1_ \xC3\xA9z!")};
}

std::string upTo(const std::string& part, size_t length, const std::string& tail = "") {
  std::string out;
  while (out.size() + part.size() + tail.size() <= length) out += part;
  return out + tail;
}

struct Flagged {
  std::string what;
  double nanoseconds = 0;
  int64_t units = 0;
};

class Calibration {
 public:
  // The calibrated price of a unit, in ns.
  static constexpr double kNanosecondsPerUnit = kRegexCalibratedNanosecondsPerUnit;

  void check(const std::string& pattern, bool case_insensitive) {
    RegexOptions options;
    options.case_insensitive = case_insensitive;
    options.step_limit = 0;
    if (Regex::compileCostOf(pattern, options) > kMaxRegexCompileUnits) return;
    double best = 1e300;
    int64_t units = 0;
    std::optional<Regex> regex;
    for (int r = 0; r < kRepetitions; ++r) {
      RegexWorkBudget budget(RegexWorkUnits{int64_t{1} << 50});
      const double start = threadCpuNanoseconds();
      absl::StatusOr<Regex> compiled = Regex::compile(pattern, options);
      best = std::min(best, threadCpuNanoseconds() - start);
      units = budget.unitsUsed();
      if (!compiled.ok()) return;  // ICU refused it: not a construct it accepts in this shape
      regex = *std::move(compiled);
    }
    ++compiles_;
    note("compile", pattern, case_insensitive, best, units);
    for (const std::string& text : texts(text_length_)) {
      double bestMatch = 1e300;
      int64_t matchUnits = 0;
      for (int r = 0; r < kRepetitions; ++r) {
        // A budget that stops a runaway match: what it charged is still compared with its time.
        RegexWorkBudget budget(RegexWorkUnits{kMatchBudgetUnits});
        const double start = threadCpuNanoseconds();
        (void)regex->search(text);
        bestMatch = std::min(bestMatch, threadCpuNanoseconds() - start);
        matchUnits = budget.unitsUsed();
      }
      ++matches_;
      note("match over " + std::to_string(text.size()) + " bytes of \"" + text.substr(0, 8) + "\"",
           pattern, case_insensitive, bestMatch, matchUnits);
    }
  }

  const std::vector<Flagged>& flagged() const { return flagged_; }
  int compiles() const { return compiles_; }
  int matches() const { return matches_; }
  double worstRatio() const { return worst_ratio_; }
  const std::string& worst() const { return worst_; }

 private:
  static constexpr int64_t kMatchBudgetUnits = 2'000'000;

  void note(const std::string& call, const std::string& pattern, bool case_insensitive,
            double nanoseconds, int64_t units) {
    const double ratio =
        nanoseconds / (static_cast<double>(std::max<int64_t>(units, 1)) * kNanosecondsPerUnit);
    if (nanoseconds > 1e6 && ratio > worst_ratio_) {
      worst_ratio_ = ratio;
      worst_ =
          absl::StrCat(call, case_insensitive ? " (case-insensitive) " : " ", pattern.substr(0, 40),
                       " [", pattern.size(), " bytes], ", nanoseconds / 1e6, " ms");
    }
    if (ratio > kMaxRatio && nanoseconds > kMinFlaggedNanoseconds) {
      flagged_.push_back({absl::StrCat(call, (case_insensitive ? " (case-insensitive) " : " "),
                                       pattern.substr(0, 60), pattern.size() > 60 ? "..." : "",
                                       " [", pattern.size(), " bytes]"),
                          nanoseconds, units});
    }
  }

  size_t text_length_ = 500;
  std::vector<Flagged> flagged_;
  int compiles_ = 0;
  int matches_ = 0;
  double worst_ratio_ = 0;
  std::string worst_;
};

int mixedPatterns() {
  const char* size = std::getenv("VELLUM_REGEX_CALIBRATION_PATTERNS");
  return size != nullptr ? std::max(0, std::atoi(size)) : 40;
}

TEST(RegexCalibrationTest, NoConstructCostsFarMoreThanItIsCharged) {
  if (!kOptimised) GTEST_SKIP() << "times mean something only in an optimised build";
  (void)Regex::compile("x");  // ICU's one-time warm-up is nobody's price
  Calibration calibration;
  // Each construct at the caps, with and without case, alone and inside an inline (?i).
  for (const std::string& piece : constructs()) {
    for (const bool ci : {false, true}) {
      calibration.check(upTo(piece, kMaxRegexPatternLength), ci);
      calibration.check(upTo(piece, 64), ci);
    }
    calibration.check("(?i)" + upTo(piece, kMaxRegexPatternLength - 4), false);
  }
  // Then mixtures: a few constructs, each repeated, in a group, under a quantifier or not.
  std::mt19937 random(20261214);
  const std::vector<std::string>& pieces = constructs();
  const int mixed = mixedPatterns();
  for (int n = 0; n < mixed; ++n) {
    std::string pattern;
    const size_t target = std::uniform_int_distribution<size_t>(16, kMaxRegexPatternLength)(random);
    const int parts = std::uniform_int_distribution<int>(1, 4)(random);
    for (int p = 0; p < parts; ++p) {
      std::string part =
          pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
          part = "(" + part + ")";
          break;
        case 1:
          part = "(?:" + part + ")+";
          break;
        case 2:
          part = "(?i:" + part + ")";
          break;
        default:
          break;
      }
      pattern += upTo(part, std::max<size_t>(part.size(), target / parts));
    }
    if (pattern.size() > kMaxRegexPatternLength) pattern.resize(0);
    calibration.check(pattern, std::uniform_int_distribution<int>(0, 1)(random) == 1);
  }
  EXPECT_GT(calibration.compiles(), static_cast<int>(constructs().size()));
  for (const Flagged& f : calibration.flagged()) {
    ADD_FAILURE() << f.what << ": " << f.nanoseconds / 1e6 << " ms for " << f.units << " units, "
                  << f.nanoseconds / std::max<int64_t>(f.units, 1) << " ns a unit against "
                  << Calibration::kNanosecondsPerUnit;
  }
  std::cout << "regex calibration: " << calibration.compiles() << " compiles, "
            << calibration.matches() << " matches, worst ratio over 1 ms "
            << calibration.worstRatio() << " (" << calibration.worst() << ")\n";
}

}  // namespace
}  // namespace platform::text
