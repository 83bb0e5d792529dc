// ICU regular expressions (ICU syntax: \S, \p{L}, (?i), ...) with a limit on matching work, so a
// pattern from outside (a downloaded audience filter, an event-editing rule) cannot hang the
// caller with catastrophic backtracking: a match that runs over the limit fails with
// DeadlineExceeded.
//
// The limit is counted in ICU's matching steps, which ICU sizes to take on the order of a
// millisecond each on current hardware; it is deterministic for a given pattern and text, so tests
// need no clock.
//
// A Regex is an immutable value; matching creates its own matcher, so one Regex may be used from
// many threads at once. Texts are UTF-8 (offsets in bytes) or UTF-16 (offsets in UTF-16 units).
// Real implementation (ICU).
#ifndef PLATFORM_TEXT_REGEX_H_
#define PLATFORM_TEXT_REGEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::text {

struct RegexOptions {
  bool case_insensitive = false;
  // The pattern is plain text, not a regular expression.
  bool literal = false;
  // "^" and "$" also match at line starts and ends.
  bool multiline = false;
  // "." also matches line terminators.
  bool dot_matches_line_terminators = false;
  // Matching steps allowed per operation; 0 means no limit. The default (about a second) is far
  // above what any sane pattern needs on the short texts the system matches.
  int32_t step_limit = 1000;
};

// A half-open range [begin, end) in the matched text's units.
struct TextRange {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

struct RegexMatch {
  TextRange range;
  // One entry per capture group; nullopt for a group that did not take part in the match.
  std::vector<std::optional<TextRange>> groups;
};

// A bound on the total matching work of many operations on one thread, such as one pass that
// evaluates every filter of a served configuration against one event: the step limit bounds one
// match, this bounds their sum. While a budget is alive it is the thread's current one; every
// match on that thread counts its steps against it (and against the budgets it was made inside
// of) and stops when it is spent; once spent, further matches fail at once with
// DeadlineExceeded, doing no work. Steps are the unit of `RegexOptions::step_limit`: ICU counts
// one every 10,000 backtracking states, so a match that saves fewer uses none and its work is
// linear in the text. A caller that keeps its own account of the work (an interpreter's run)
// opens a budget of what it has left around one match and reads stepsUsed() afterwards, whatever
// the outcome.
class RegexWorkBudget {
 public:
  explicit RegexWorkBudget(int64_t steps);
  ~RegexWorkBudget();
  RegexWorkBudget(const RegexWorkBudget&) = delete;
  RegexWorkBudget& operator=(const RegexWorkBudget&) = delete;

  // The thread's innermost budget, or null.
  static RegexWorkBudget* current();

  int64_t remainingSteps() const { return limit_ - used_; }
  // Steps matched under this budget, including those of budgets made inside it.
  int64_t stepsUsed() const { return used_; }
  // Operations that ran (some may have stopped at a limit), and those refused without running.
  int64_t operationsRun() const { return run_; }
  int64_t operationsRefused() const { return refused_; }

  // Used by the matcher. Whether every budget in the chain has a step left.
  bool canSpend() const;
  // Counts one step in the chain; false once any budget in it is spent.
  bool spendStep();
  void countRun();
  void countRefused();

 private:
  const int64_t limit_;
  int64_t used_ = 0;
  int64_t run_ = 0;
  int64_t refused_ = 0;
  RegexWorkBudget* const outer_;
};

class Regex {
 public:
  // InvalidArgument naming the ICU error and the offset in the pattern when it does not compile.
  static absl::StatusOr<Regex> compile(std::string_view pattern, const RegexOptions& options = {});

  const std::string& pattern() const { return pattern_; }
  const RegexOptions& options() const { return options_; }
  size_t captureGroupCount() const;

  // The first match anywhere in the text, or nullopt.
  absl::StatusOr<std::optional<RegexMatch>> firstMatch(std::string_view text) const;
  absl::StatusOr<std::optional<RegexMatch>> firstMatch(std::u16string_view text) const;
  // Every non-overlapping match, in order.
  absl::StatusOr<std::vector<RegexMatch>> allMatches(std::string_view text) const;
  // Whether the pattern matches somewhere / the whole text / a prefix of the text.
  absl::StatusOr<bool> search(std::string_view text) const;
  absl::StatusOr<bool> matchesEntirely(std::string_view text) const;
  absl::StatusOr<bool> matchesPrefix(std::string_view text) const;
  // Every match replaced by `replacement_template` ("$1" inserts group 1, "\$" a dollar sign).
  absl::StatusOr<std::string> replacingAll(std::string_view text,
                                           std::string_view replacement_template) const;

 private:
  struct Compiled;
  Regex(std::string pattern, RegexOptions options, std::shared_ptr<const Compiled> compiled);

  std::string pattern_;
  RegexOptions options_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::text

#endif  // PLATFORM_TEXT_REGEX_H_
