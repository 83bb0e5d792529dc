#include "platform/text/regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/text/icu_util.h"
#include "platform/text/unicode.h"

namespace platform::text {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

uint32_t icuFlags(const RegexOptions& options) {
  uint32_t flags = 0;
  if (options.case_insensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.literal) flags |= UREGEX_LITERAL;
  if (options.multiline) flags |= UREGEX_MULTILINE;
  if (options.dot_matches_line_terminators) flags |= UREGEX_DOTALL;
  return flags;
}

// A UText over the caller's text (UTF-8 or UTF-16; native offsets are then bytes or units).
class TextView {
 public:
  explicit TextView(std::string_view text) {
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
  }
  explicit TextView(std::u16string_view text) {
    text_ = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
  }
  ~TextView() { utext_close(text_); }
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;

  UText* get() const { return text_; }
  UErrorCode status() const { return status_; }

 private:
  UErrorCode status_ = U_ZERO_ERROR;
  UText* text_ = nullptr;
};

absl::Status checkInput(std::string_view text) {
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  return checkIcuLength(text.size());
}

absl::Status checkInput(std::u16string_view text) { return checkIcuLength(text.size()); }

absl::Status matchError(UErrorCode status) {
  if (status == U_REGEX_STOPPED_BY_CALLER) {
    return absl::DeadlineExceededError(
        "regular expression matching was stopped: the work budget of this pass is spent");
  }
  if (status == U_REGEX_TIME_OUT) {
    return absl::DeadlineExceededError(
        "regular expression matching took too long and was stopped (U_REGEX_TIME_OUT)");
  }
  return icuError("regular expression matching failed", status);
}

RegexMatch currentMatch(const icu::RegexMatcher& matcher, UErrorCode& status) {
  RegexMatch match;
  match.range = {static_cast<size_t>(matcher.start64(status)),
                 static_cast<size_t>(matcher.end64(status))};
  const int32_t groups = matcher.groupCount();
  for (int32_t g = 1; g <= groups; ++g) {
    const int64_t begin = matcher.start64(g, status);
    if (begin < 0) {
      match.groups.push_back(std::nullopt);
    } else {
      match.groups.push_back(
          TextRange{static_cast<size_t>(begin), static_cast<size_t>(matcher.end64(g, status))});
    }
  }
  return match;
}

thread_local RegexWorkBudget* t_budget = nullptr;

// ICU calls this once per matching step with the thread's budget; stopping it fails the match
// with U_REGEX_STOPPED_BY_CALLER.
UBool countStep(const void* context, int32_t /*steps*/) {
  return static_cast<RegexWorkBudget*>(const_cast<void*>(context))->spendStep();
}

}  // namespace

RegexWorkBudget::RegexWorkBudget(int64_t steps) : limit_(steps < 0 ? 0 : steps), outer_(t_budget) {
  t_budget = this;
}

RegexWorkBudget::~RegexWorkBudget() { t_budget = outer_; }

RegexWorkBudget* RegexWorkBudget::current() { return t_budget; }

bool RegexWorkBudget::canSpend() const {
  for (const RegexWorkBudget* b = this; b != nullptr; b = b->outer_) {
    if (b->used_ >= b->limit_) return false;
  }
  return true;
}

bool RegexWorkBudget::spendStep() {
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) ++b->used_;
  return canSpend();
}

void RegexWorkBudget::countRun() {
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) ++b->run_;
}

void RegexWorkBudget::countRefused() {
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) ++b->refused_;
}

namespace {

// Runs `use(matcher, status)` with a matcher over `text` that has the options' step limit and
// counts against the thread's work budget, if there is one.
template <typename Text, typename Use>
auto withMatcher(const icu::RegexPattern& pattern, const RegexOptions& options, Text text, Use use)
    -> decltype(use(std::declval<icu::RegexMatcher&>(), std::declval<UErrorCode&>())) {
  if (absl::Status s = checkInput(text); !s.ok()) return s;
  RegexWorkBudget* budget = RegexWorkBudget::current();
  if (budget != nullptr) {
    if (!budget->canSpend()) {
      budget->countRefused();
      return absl::DeadlineExceededError(
          "regular expression not matched: the work budget of this pass is spent");
    }
    budget->countRun();
  }
  ensureIcuReady();
  TextView view(text);
  if (U_FAILURE(view.status())) return icuError("cannot open the text", view.status());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
  if (U_FAILURE(status)) return icuError("cannot create a regular expression matcher", status);
  matcher->reset(view.get());
  int32_t limit = options.step_limit;
  // ICU counts steps only under a time limit: with a budget there always is one.
  if (budget != nullptr && limit == 0) limit = std::numeric_limits<int32_t>::max();
  matcher->setTimeLimit(limit, status);
  if (U_FAILURE(status)) return icuError("cannot set the matching limit", status);
  if (budget != nullptr) {
    matcher->setMatchCallback(&countStep, budget, status);
    if (U_FAILURE(status)) return icuError("cannot count the matching work", status);
  }
  return use(*matcher, status);
}

template <typename Text>
absl::StatusOr<std::optional<RegexMatch>> firstMatchIn(const icu::RegexPattern& pattern,
                                                       const RegexOptions& options, Text text) {
  return withMatcher(pattern, options, text,
                     [](icu::RegexMatcher& matcher,
                        UErrorCode& status) -> absl::StatusOr<std::optional<RegexMatch>> {
                       const bool found = matcher.find(status);
                       if (U_FAILURE(status)) return matchError(status);
                       if (!found) return std::nullopt;
                       RegexMatch match = currentMatch(matcher, status);
                       if (U_FAILURE(status)) return matchError(status);
                       return match;
                     });
}

}  // namespace

Regex::Regex(std::string pattern, RegexOptions options, std::shared_ptr<const Compiled> compiled)
    : pattern_(std::move(pattern)), options_(options), compiled_(std::move(compiled)) {}

absl::StatusOr<Regex> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  ensureIcuReady();
  if (absl::Status s = checkInput(pattern); !s.ok()) return s;
  if (options.step_limit < 0) return absl::InvalidArgumentError("negative regex step limit");
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  UParseError parse_error{};
  UErrorCode status = U_ZERO_ERROR;
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern.reset(
      icu::RegexPattern::compile(source, icuFlags(options), parse_error, status));
  if (U_FAILURE(status)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid regular expression \"", absl::string_view(pattern.data(), pattern.size()),
        "\": ", u_errorName(status), " at offset ", parse_error.offset));
  }
  return Regex(std::string(pattern), options, std::move(compiled));
}

size_t Regex::captureGroupCount() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
  return U_SUCCESS(status) ? static_cast<size_t>(matcher->groupCount()) : 0;
}

absl::StatusOr<std::optional<RegexMatch>> Regex::firstMatch(std::string_view text) const {
  return firstMatchIn(*compiled_->pattern, options_, text);
}

absl::StatusOr<std::optional<RegexMatch>> Regex::firstMatch(std::u16string_view text) const {
  return firstMatchIn(*compiled_->pattern, options_, text);
}

absl::StatusOr<std::vector<RegexMatch>> Regex::allMatches(std::string_view text) const {
  return withMatcher(*compiled_->pattern, options_, text,
                     [](icu::RegexMatcher& matcher,
                        UErrorCode& status) -> absl::StatusOr<std::vector<RegexMatch>> {
                       std::vector<RegexMatch> matches;
                       while (matcher.find(status)) {
                         matches.push_back(currentMatch(matcher, status));
                         if (U_FAILURE(status)) break;
                       }
                       if (U_FAILURE(status)) return matchError(status);
                       return matches;
                     });
}

absl::StatusOr<bool> Regex::search(std::string_view text) const {
  absl::StatusOr<std::optional<RegexMatch>> match = firstMatch(text);
  if (!match.ok()) return match.status();
  return match->has_value();
}

absl::StatusOr<bool> Regex::matchesEntirely(std::string_view text) const {
  return withMatcher(*compiled_->pattern, options_, text,
                     [](icu::RegexMatcher& matcher, UErrorCode& status) -> absl::StatusOr<bool> {
                       const bool result = matcher.matches(status);
                       if (U_FAILURE(status)) return matchError(status);
                       return result;
                     });
}

absl::StatusOr<bool> Regex::matchesPrefix(std::string_view text) const {
  return withMatcher(*compiled_->pattern, options_, text,
                     [](icu::RegexMatcher& matcher, UErrorCode& status) -> absl::StatusOr<bool> {
                       const bool result = matcher.lookingAt(status);
                       if (U_FAILURE(status)) return matchError(status);
                       return result;
                     });
}

absl::StatusOr<std::string> Regex::replacingAll(std::string_view text,
                                                std::string_view replacement_template) const {
  if (absl::Status s = checkInput(replacement_template); !s.ok()) return s;
  const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(icu::StringPiece(
      replacement_template.data(), static_cast<int32_t>(replacement_template.size())));
  return withMatcher(
      *compiled_->pattern, options_, text,
      [&](icu::RegexMatcher& matcher, UErrorCode& status) -> absl::StatusOr<std::string> {
        // ICU's replaceAll() drops the time-out of its inner search and returns a partial result
        // as a success, so the loop is written out here.
        icu::UnicodeString result;
        while (matcher.find(status)) {
          matcher.appendReplacement(result, replacement, status);
          if (U_FAILURE(status)) break;
        }
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER) {
          return matchError(status);
        }
        if (U_FAILURE(status)) {
          return absl::InvalidArgumentError(absl::StrCat(
              "cannot replace with \"",
              absl::string_view(replacement_template.data(), replacement_template.size()),
              "\": ", u_errorName(status)));
        }
        matcher.appendTail(result);
        std::string out;
        result.toUTF8String(out);
        return out;
      });
}

}  // namespace platform::text
