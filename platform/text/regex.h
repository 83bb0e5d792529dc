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

// The matching work of one call, for callers that keep one step budget across many calls: the
// steps the call may use (0: the options' own limit) and, after the call, the steps it used,
// whatever its outcome. ICU counts a step every 10,000 backtracking states; a call that saves
// fewer uses 0 steps, and its work is linear in the text.
struct RegexSteps {
  int32_t limit = 0;
  int32_t used = 0;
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
  // The same with the step limit of `steps` for this call, reporting the steps used.
  absl::StatusOr<std::optional<RegexMatch>> firstMatch(std::u16string_view text,
                                                       RegexSteps* steps) const;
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
