#include "platform/text/icu_util.h"

#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "platform/text/character_set.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

namespace platform::text {

absl::Status checkIcuLength(size_t length) {
  if (length <= kMaxIcuLength) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("text of ", length, " bytes is too long"));
}

namespace {

// The calls below come back into ensureIcuReady(); they must not wait for the once-flag they run
// under.
thread_local bool t_warming_up = false;

void warmUp() {
  const std::string sample =
      "Ab\xC3\xA9"
      "e\xCC\x81\xF0\x9F\x98\x80";
  (void)count(sample, TextUnit::kGraphemeClusters);
  for (NormalizationForm form : {NormalizationForm::kNFC, NormalizationForm::kNFD,
                                 NormalizationForm::kNFKC, NormalizationForm::kNFKD}) {
    (void)normalize(sample, form);
    (void)isNormalized(sample, form);
  }
  (void)toLower(sample);
  (void)toUpper(sample);
  (void)foldCase(sample);
  (void)compareCanonical(sample, "x");
  (void)compareCaseInsensitive(sample, "x");
  // Not the predefined sets: their first use may be what brought us here, inside their own
  // initialization.
  if (absl::StatusOr<CharacterSet> set = CharacterSet::fromPattern("[[:L:][:M:]-[:Lu:]]");
      set.ok()) {
    (void)set->inverted().unionWith(*set).contains(U'a');
  }
  RegexOptions options;
  options.case_insensitive = true;
  if (absl::StatusOr<Regex> regex = Regex::compile("(\\w+)\\s*\\p{L}$", options); regex.ok()) {
    (void)regex->firstMatch(sample);
    (void)regex->firstMatch(std::u16string(u"ab"));
    (void)regex->replacingAll(sample, "$1");
  }
}

}  // namespace

void ensureIcuReady() {
  static std::once_flag once;
  if (t_warming_up) return;
  // On a thread of its own: the warm-up's compiles and matches are charged to no work budget the
  // caller has open (regex budgets are per thread), and its processor time to no fuse the caller
  // runs under, so what a caller is charged does not depend on whether it came first.
  std::call_once(once, [] {
    std::thread([] {
      t_warming_up = true;
      warmUp();
    }).join();
  });
}

absl::Status icuError(std::string_view what, UErrorCode status) {
  const std::string message =
      absl::StrCat(absl::string_view(what.data(), what.size()), ": ", u_errorName(status));
  switch (status) {
    case U_REGEX_TIME_OUT:
      return absl::DeadlineExceededError(message);
    case U_REGEX_STACK_OVERFLOW:
    case U_MEMORY_ALLOCATION_ERROR:
    case U_BUFFER_OVERFLOW_ERROR:
      return absl::ResourceExhaustedError(message);
    case U_ILLEGAL_ARGUMENT_ERROR:
    case U_INVALID_CHAR_FOUND:
    case U_ILLEGAL_CHAR_FOUND:
      return absl::InvalidArgumentError(message);
    default:
      break;
  }
  if ((status >= U_REGEX_ERROR_START && status < U_REGEX_ERROR_LIMIT) ||
      (status >= U_PARSE_ERROR_START && status < U_PARSE_ERROR_LIMIT)) {
    return absl::InvalidArgumentError(message);
  }
  return absl::InternalError(message);
}

}  // namespace platform::text
