// The regex layer's prices against what ICU really does: patterns generated from a grammar of what
// ICU accepts, each compiled (with and without letter case) and matched against generated texts,
// the thread's processor time of each call divided by the units the layer charged for it. A call
// whose time per unit is more than ten times the layer's calibrated price, and that took more
// than 5 ms, is a construct the layer prices far too low: work the budgets do not see.
//
// Short patterns are matched over long texts too, UTF-8 and UTF-16: work ICU does again at each
// start grows with the square of the text, and 500 bytes do not show it.
//
// Only in an optimised build without sanitizers (elsewhere the times say nothing about ICU). The
// minimum of a few repetitions is taken, so a busy machine does not make a call look dearer.
// VELLUM_REGEX_CALIBRATION_PATTERNS sets how many mixed patterns are drawn besides the one of
// each construct at the caps, VELLUM_REGEX_CALIBRATION_LONGEST_TEXT the longest text in bytes
// (8 KiB by default; tools/regex-calibration runs a longer check).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/dispatch/clock.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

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
      // Names near the end of ICU's table, which it searches for each.
      "\\N{TAG TILDE}",
      "\\N{CANCEL TAG}",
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
      "[\\N{TAG TILDE}]",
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
      "(?<=[^/]{0,200}/)a",
      "(?>a+)",
      "(a|b|c)",
      // Repetitions whose backtracking a group throws away, before what the texts never hold: each
      // start scans the rest of the text again.
      "(?>[^/]*)/",
      "(?>.*)/",
      "(?>\\p{L}+)/",
      "(?=[^/]*)a/",
      "(?:a[^/]*)?+/",
      "[^/]*+/",
      "(?:(?=[^/]*)a)+/",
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

  explicit Calibration(std::vector<size_t> long_lengths) : long_lengths_(std::move(long_lengths)) {}

  // Compiles `pattern` and matches it over the short texts, and over the long ones when
  // `long_texts`.
  void check(const std::string& pattern, bool case_insensitive, bool long_texts = false) {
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
    for (const std::string& text : texts(text_length_)) match(*regex, text, case_insensitive);
    if (!long_texts) return;
    for (const size_t length : long_lengths_) {
      for (const std::string& text : texts(length)) {
        match(*regex, text, case_insensitive);
        match(*regex, toUtf16Lossy(text), case_insensitive);
      }
    }
  }

  const std::vector<Flagged>& flagged() const { return flagged_; }
  int compiles() const { return compiles_; }
  int matches() const { return matches_; }
  double worstRatio() const { return worst_ratio_; }
  const std::string& worst() const { return worst_; }

 private:
  static constexpr int64_t kMatchBudgetUnits = 2'000'000;
  static constexpr std::chrono::milliseconds kMatchFuse{100};

  static std::string describe(const std::string& text) {
    return std::to_string(text.size()) + " bytes of \"" + text.substr(0, 8) + "\"";
  }
  static std::string describe(const std::u16string& text) {
    return std::to_string(text.size()) + " UTF-16 units of \"" + fromUtf16Lossy(text.substr(0, 4)) +
           "\"";
  }

  template <typename Text>
  void match(const Regex& regex, const Text& text, bool case_insensitive) {
    double best = 1e300;
    int64_t units = 0;
    for (int r = 0; r < kRepetitions; ++r) {
      // A budget and a fuse that stop a runaway match: what it charged is still compared with its
      // time (the fuse, so that work the layer does not charge cannot hold the check for long).
      CpuFuse fuse(*clock_, kMatchFuse);
      RegexWorkBudget budget(RegexWorkUnits{kMatchBudgetUnits}, &fuse);
      const double start = threadCpuNanoseconds();
      (void)regex.firstMatch(text);
      best = std::min(best, threadCpuNanoseconds() - start);
      units = budget.unitsUsed();
    }
    ++matches_;
    note("match over " + describe(text), regex.pattern(), case_insensitive, best, units);
  }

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
  const std::shared_ptr<Clock> clock_ = Clock::system();
  std::vector<size_t> long_lengths_;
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

// The long texts' lengths: 8 KiB, and each eightfold up to the longest asked for.
std::vector<size_t> longLengths() {
  const char* longest = std::getenv("VELLUM_REGEX_CALIBRATION_LONGEST_TEXT");
  const size_t limit = longest != nullptr ? std::strtoull(longest, nullptr, 10) : 8192;
  std::vector<size_t> lengths;
  for (size_t length = 8192; length <= limit; length *= 8) lengths.push_back(length);
  return lengths;
}

TEST(RegexCalibrationTest, NoConstructCostsFarMoreThanItIsCharged) {
  if (!kOptimised) GTEST_SKIP() << "times mean something only in an optimised build";
  (void)Regex::compile("x");  // ICU's one-time warm-up is nobody's price
  Calibration calibration(longLengths());
  // Each construct at the caps, with and without case, alone and inside an inline (?i); the short
  // ones over long texts too.
  for (const std::string& piece : constructs()) {
    for (const bool ci : {false, true}) {
      calibration.check(upTo(piece, kMaxRegexPatternLength), ci);
      calibration.check(upTo(piece, 64), ci, true);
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
