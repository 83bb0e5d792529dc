// ICU regular expressions (ICU syntax: \S, \p{L}, (?i), ...) whose real cost is bounded, so a
// pattern from outside (a downloaded audience filter, an event-editing rule) cannot hang the
// caller: compiling is capped and priced, and matching is charged by what it scans and by the
// backtracking ICU counts. A match that runs over a limit fails with DeadlineExceeded.
//
// Work is counted in regex work units: one unit is one backtracking state of ICU's matcher (about
// 17 ns in a Release build on the development machine), and every other kind of work is priced in
// it by measurement. ICU counts a matching step every 10,000 states, so a step is
// kRegexWorkUnitsPerStep units (about 0.17 ms). Every charge is deterministic
// for a given pattern and text, so tests need no clock.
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

namespace platform {
class CpuFuse;
}  // namespace platform

namespace platform::text {

// What a unit costs, in ns of the thread's processor time, as calibrated (Release, the
// development machine under a shared build's load): the price the calibration check
// (regex_calibration_test.cc, tools/regex-calibration) holds every construct to, within tenfold.
inline constexpr double kRegexCalibratedNanosecondsPerUnit = 17.0;

// The bounds and prices of the layer. The figures beside them are from bench/regex_bench.cc
// (Release, thread CPU time, the 8-core development machine under a shared build's load of about
// 9): a unit costs at most about 17 ns wherever it is charged.
//
// Longest pattern compiled, in UTF-8 bytes: 2,048 bytes of plain text compile in 72 us, of small
// case-closed sets in 0.37 ms, of counted repetitions in 0.63 ms.
inline constexpr size_t kMaxRegexPatternLength = 2048;
// ICU's matching step in units: ICU counts one step every 10,000 backtracking states, 0.17 ms
// (16.6 ns a state, ^(a+)+$).
inline constexpr int64_t kRegexWorkUnitsPerStep = 10'000;
// What every match operation costs besides its text: opening the text and a matcher and trying
// a short text, 212 ns ("b" over "abc").
inline constexpr int64_t kRegexWorkUnitsPerMatch = 16;
// What a match pays per unit of the text it is given (a byte of UTF-8, a UTF-16 unit), before it
// runs: work ICU does at each position without saving a state, such as trying a start, is not
// counted in its steps. Up to 60 ns a unit of text with a step every 5,000 units ((?i)(a)x), 10 ns
// a charged unit; a literal scan takes 2.7 ns a unit of text.
inline constexpr int64_t kRegexWorkUnitsPerTextUnit = 4;
// The same for a pattern that tests word boundaries (\b, \B) or grapheme clusters (\X): ICU
// looks at the characters around each position, 116 ns a unit of text (\b\w+x).
inline constexpr int64_t kRegexWorkUnitsPerTextUnitAtBoundaries = 8;
// Besides, a match pays a unit per kRegexOperationsPerTextUnitUnit bytes of its pattern per unit
// of text: at each start ICU may run through all of the pattern's operations (resetting the slots
// of its groups and counters) or compare all of its literal text without saving a state. 3.5 us a
// start for a()...()y (1,000 groups) over a's; 3.4 ms for a 2,048-byte case-insensitive literal
// over 500 a's.
inline constexpr int64_t kRegexOperationsPerTextUnitUnit = 4;
// And each counted step weighs 1 + operations / kRegexOperationsPerStepWeight steps: a state ICU
// saves copies the frame of all the pattern's groups and counters (measured 200 ns a unit for
// (a{1,1000}){1,1000} repeated to the length cap, 400 ns for (a+)+ repeated, unweighted).
inline constexpr int64_t kRegexOperationsPerStepWeight = 16;
// A back-reference compares a captured group with the text at each state it tries, so a step
// of such a pattern can also compare up to the whole text per state: each of its steps is
// charged kRegexWorkUnitsPerStep * (1 + text length / kRegexBackReferenceTextUnitsPerUnit).
// Measured 2.4 ns a compared unit ((a+)\1b), 6 ns case-insensitive, against 16.6 ns a state. ICU
// counts the first step only after a whole step of such work, so a match of a back-reference
// pattern is refused unless one weighted step fits in the budget besides its minimum.
inline constexpr int64_t kRegexBackReferenceTextUnitsPerUnit = 2;
// A look-behind ((?<=..), (?<!..)) over a UTF-8 text moves ICU back and forth through the text at
// each state it saves, outside the fast path of a UTF-16 text: each step of such a pattern over
// UTF-8 weighs this many steps. Measured 82 ns a state over ASCII and 176 ns over letters with
// combining marks, against 22-36 ns over UTF-16 ((?<=[^/]{0,200}/)a).
inline constexpr int64_t kRegexLookBehindUtf8StepWeight = 8;
// A repetition whose backtracking is thrown away (inside an atomic group (?>..) or a look-ahead,
// or in a group made possessive, such as (?:a[^x]*)?+) may scan the rest of the text at each
// start without a counted step: ICU's fast loop over a set saves one state, and the group drops
// it. A match of such a pattern is charged, at each start after the first, the units of text left
// from that start times this (5-12 ns a byte of UTF-8, 2-2.6 ns a UTF-16 unit for (?>[^x]*)x
// over a's). It reads the fuse there too, so a long text cannot hold it between counted steps.
// When such a group is repeated, or sits in a group that is ((?:(?=[^x]*)a)*), each iteration (a
// state ICU saves) may scan the rest of the text again: each step of such a pattern weighs
// 1 + text length * kRegexWorkUnitsPerScannedTextUnit steps, and as for a back-reference the
// match is refused unless one weighted step fits besides its minimum.
inline constexpr int64_t kRegexWorkUnitsPerScannedTextUnit = 1;
// Compile cost, counted by a scan of the pattern (Regex::compileCostOf()): a base, each byte of
// the pattern (ICU's parser: 35 ns a byte), each set (a bracket expression at any level of
// nesting, a class escape such as \w or \d) and counted repetition ({n,m}: 6 us for
// (a{1,1000}){1,1000}), each property (\p{..}, \P{..}, [:..:] at the top of the pattern or in a
// set; up to 150 us for \p{Age=15.0}, 85 us for \p{lb=AL}), each named character (\N{..}, at the
// top or in a set: ICU searches its table of names for each, 0.5 us for \N{SPACE}, up to 320 us
// for a name near the end of the table such as \N{TAG TILDE} or \N{CANCEL TAG}). Case-insensitive
// patterns (the option or an inline (?i)) close each set over case, level by level and each
// property on its own, and that costs by the number of characters closed: ICU adds the case
// variants of each one. A set the scan shows to hold at most kRegexCheapCaseClosedSetSize
// characters (counting its literal ranges and its small nested sets) costs
// kRegexCompileUnitsPerSmallCaseClosedSet more, and a unit per kRegexCaseClosedCharactersPerUnit
// characters it holds (up to 9 us for [a-z0-9_], 37 us for [\x{1000}-\x{1FFF}]); any other set
// (a property, a class escape, a named character or quoted text in it, a complemented nested set,
// more characters) is priced as large: up to 8 ms for (?i)[:Any:], 7 ms for (?i)[[^a]], and one
// such at each level ((?i)[[:Any:]] closes twice). An escape the scan does not know costs
// kMaxRegexCompileUnits, so what the scan cannot price is never cheap.
inline constexpr int64_t kRegexCompileUnitsBase = 64;
inline constexpr int64_t kRegexCompileUnitsPerByte = 4;
inline constexpr int64_t kRegexCompileUnitsPerSet = 128;
inline constexpr int64_t kRegexCompileUnitsPerProperty = 8'000;
inline constexpr int64_t kRegexCompileUnitsPerNamedCharacter = 16'000;
inline constexpr int64_t kRegexCompileUnitsPerSmallCaseClosedSet = 512;
inline constexpr int64_t kRegexCaseClosedCharactersPerUnit = 2;
inline constexpr int64_t kRegexCompileUnitsPerCaseClosedSet = 320'000;
inline constexpr int64_t kRegexCheapCaseClosedSetSize = 4096;
// The most one pattern may cost to compile, refused past it with InvalidArgument: one large
// case-closed set and some small sets (up to 8 ms), 42 of the costliest properties (6 ms), or 21
// named characters near the end of ICU's table (7 ms); two large case-closed sets are refused, and
// so is anything with an escape the scan does not know besides the pattern's own bytes.
inline constexpr int64_t kMaxRegexCompileUnits = 340'000;

// A budget size in units, as opposed to the legacy count of steps.
struct RegexWorkUnits {
  int64_t units = 0;
};

struct RegexOptions {
  bool case_insensitive = false;
  // The pattern is plain text, not a regular expression.
  bool literal = false;
  // "^" and "$" also match at line starts and ends.
  bool multiline = false;
  // "." also matches line terminators.
  bool dot_matches_line_terminators = false;
  // ICU matching steps allowed per operation; 0 means no limit. The default (about 0.17 s) is far
  // above what any sane pattern needs on the short texts the system matches. A step of a
  // back-reference pattern counts as 1 + text length / kRegexBackReferenceTextUnitsPerUnit
  // steps here, as in a budget, and one of a look-behind over UTF-8 as
  // kRegexLookBehindUtf8StepWeight; so do the starts of a pattern that drops its scans
  // (kRegexWorkUnitsPerScannedTextUnit).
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

// A bound on the total regex work of many operations on one thread, such as one pass that
// evaluates every filter of a served configuration against one event: the step limit bounds one
// match, this bounds their sum. While a budget is alive it is the thread's current one; every
// compile and match on that thread charges its units against it (and against the budgets it was
// made inside of):
// - a compile charges Regex::compileCost() before it runs, and fails with DeadlineExceeded,
//   compiling nothing, when that does not fit;
// - a match charges kRegexWorkUnitsPerMatch plus its text length times the per-unit price before
//   it runs, and is refused (DeadlineExceeded, no work) when that does not fit, or, for a
//   back-reference pattern, when one weighted step does not fit besides; then each ICU step it
//   takes is charged as it is counted (weighted for back-references), and so is each start of a
//   pattern whose scans are thrown away (kRegexWorkUnitsPerScannedTextUnit), and the match stops
//   once a budget of the chain is spent.
// Work ICU does between two counted steps is bounded by the prices above, not free. A budget may
// carry a CpuFuse (made by the caller per pass or run): the matcher reads it at each counted step
// and at each further kRegexWorkUnitsPerStep units charged, and a blown fuse anywhere in the chain
// stops the match (and refuses further work) with DeadlineExceeded whatever the units say.
// A caller that keeps its own account of the work (an interpreter's run) opens a budget of what it
// has left around one compile or match and reads unitsUsed() afterwards, whatever the outcome.
class RegexWorkBudget {
 public:
  // A budget of `steps` ICU steps, that is steps * kRegexWorkUnitsPerStep units.
  explicit RegexWorkBudget(int64_t steps, CpuFuse* fuse = nullptr);
  explicit RegexWorkBudget(RegexWorkUnits units, CpuFuse* fuse = nullptr);
  ~RegexWorkBudget();
  RegexWorkBudget(const RegexWorkBudget&) = delete;
  RegexWorkBudget& operator=(const RegexWorkBudget&) = delete;

  // The thread's innermost budget, or null.
  static RegexWorkBudget* current();

  // Units charged under this budget, including those of budgets made inside it; the last charge
  // of a match may take it past the limit.
  int64_t unitsUsed() const { return used_; }
  int64_t remainingUnits() const { return used_ >= limit_ ? 0 : limit_ - used_; }
  // The same in whole ICU steps (rounded down, as the legacy unit).
  int64_t stepsUsed() const { return used_ / kRegexWorkUnitsPerStep; }
  int64_t remainingSteps() const { return remainingUnits() / kRegexWorkUnitsPerStep; }
  // Operations that ran (some may have stopped at a limit), and those refused without running.
  // Compiles are not operations.
  int64_t operationsRun() const { return run_; }
  int64_t operationsRefused() const { return refused_; }
  CpuFuse* fuse() const { return fuse_; }

  // Used by the layer. Whether `units` more fit in every budget of the chain.
  bool fits(int64_t units) const;
  // Whether every budget in the chain has a unit left.
  bool canSpend() const;
  // Charges work done (or about to be) to the chain; false once any budget in it is spent.
  bool charge(int64_t units);
  // Whether a fuse in the chain is blown; reads the clock of a fuse whose budget has been charged
  // another kRegexWorkUnitsPerStep units since its last reading, or always when `read`.
  bool fuseBlown(bool read = false);
  void countRun();
  void countRefused();

 private:
  const int64_t limit_;
  int64_t used_ = 0;
  int64_t run_ = 0;
  int64_t refused_ = 0;
  CpuFuse* const fuse_;
  int64_t fuse_read_at_ = 0;
  RegexWorkBudget* const outer_;
};

class Regex {
 public:
  // The compiled form, opaque outside the layer.
  struct Compiled;

  // InvalidArgument naming the ICU error and the offset in the pattern when it does not compile,
  // and for a pattern longer than kMaxRegexPatternLength bytes or costing more than
  // kMaxRegexCompileUnits. Under a current RegexWorkBudget, charges compileCostOf() first and
  // fails with DeadlineExceeded, compiling nothing, when it does not fit.
  static absl::StatusOr<Regex> compile(std::string_view pattern, const RegexOptions& options = {});
  // A pattern of the program's own (a constant, often compiled on its first use, which may fall
  // inside a pass): compiled as compile() does, but outside whatever budget the thread has open,
  // so a spent budget cannot make it fail.
  static absl::StatusOr<Regex> compileConstant(std::string_view pattern,
                                               const RegexOptions& options = {});
  // What compiling `pattern` costs in units, from a scan of it (no ICU work); the caps are not
  // applied. Deterministic.
  static int64_t compileCostOf(std::string_view pattern, const RegexOptions& options = {});

  const std::string& pattern() const { return pattern_; }
  const RegexOptions& options() const { return options_; }
  size_t captureGroupCount() const;
  // What compiling this pattern cost, in units: what a caller that compiles outside a budget (a
  // configuration's decoding) adds to its own total.
  int64_t compileCost() const;
  // Whether the pattern refers back to a group (\1, \k<name>): its steps are weighted by the
  // text length.
  bool hasBackReferences() const;
  // Whether a repetition's backtracking may be thrown away by a group (atomic, look-ahead,
  // possessive): each start of a search is then charged the text left from it.
  bool dropsScans() const;
  // What a match over `text_length` units is charged before it runs.
  int64_t minimumMatchCost(size_t text_length) const;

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
  Regex(std::string pattern, RegexOptions options, std::shared_ptr<const Compiled> compiled);

  std::string pattern_;
  RegexOptions options_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::text

#endif  // PLATFORM_TEXT_REGEX_H_
