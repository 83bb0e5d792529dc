/*
 * Checks, weighs and evaluates audience definitions made of event filters and property filters.
 * APMValidateAudienceDefinitions checks an audience against limits that APMAudienceLimits::current
 * resolves in order from a test override, the thread's innermost Scope, the remote config and the
 * defaults. APMAudienceHeldBytes weighs a decoded audience and APMAudienceEncodedHeldBytesAtLeast
 * weighs its wire bytes in place; both stop shortly after passing a byte limit.
 * APMCompileFilterPatterns compiles regex string filters ahead through an APMFilterPatternCompiler
 * cache, one slot per parameter filter. The evaluate functions then test an event or user property
 * against those filters, returning nullopt whenever a filter cannot be evaluated. Number filters
 * compare as exact decimals or doubles, and string filters match by regex, prefix, suffix,
 * substring, equality or list membership.
 */
#include "measurement/data/audience_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/wire_reader.h"
#include "platform/dispatch/clock.h"
#include "platform/text/unicode.h"

namespace {

// --- Limits ---

struct LimitsOverride {
  // Guards `limits`, which setForTesting writes and APMAudienceLimits::current reads from any
  // thread.
  absl::Mutex mu;
  // When set, it takes priority over scoped limits and the remote config for every thread.
  std::optional<APMAudienceLimits> limits ABSL_GUARDED_BY(mu);
};

// Created on the first call and never freed, so every caller shares one slot and its mutex for the
// life of the process.
LimitsOverride& limitsOverride() {
  static auto* slot = new LimitsOverride;
  return *slot;
}

// Log context that names a message by its messageID(), so log lines point at the filter that
// failed.
APMLogContext messageContext(const NANOMessageBase& message) {
  return APMLogContext::object(message.messageID(), "");
}

// False both for an absent field and for text that is not a decimal number.
bool isNumeric(const std::optional<std::string>& text) {
  return text && APMIsDecimalNumberString(*text);
}

// A comparison text as a double: the decimal text ("+" or "-" allowed) read exactly, then rounded
// to the nearest double. nullopt when it is not decimal text.
std::optional<double> parseDouble(const std::optional<std::string>& text) {
  if (!isNumeric(text)) return std::nullopt;
  APMDecimalNumber number = APMDecimalNumber::parse(*text).number;
  // The parse can still yield NaN. Returning nullopt makes the caller treat the filter as invalid,
  // where a NaN would make every comparison false.
  if (number.isNaN()) return std::nullopt;
  // For example, "0.1" is read exactly and becomes the nearest double, 0.1000000000000000055…; a
  // value past double range rounds as doubleValue rounds it.
  return number.doubleValue();
}

// Folds the case of `text` into `out`; false when it cannot be folded.
bool foldInto(std::string_view text, std::string& out) {
  // foldCase reports failure as a status. `out` is left untouched then, and the caller gets false.
  absl::StatusOr<std::string> folded = platform::text::foldCase(text);
  if (!folded.ok()) return false;
  out = *std::move(folded);
  return true;
}

// Text that case folding maps to its ASCII lower case, letter by letter (platform::text::foldCase
// folds such text without ICU): every byte ASCII, and within what ICU takes.
bool isAscii(std::string_view text) {
  // For example, "Hello" passes, while "héllo" fails on the bytes of "é" and is folded through
  // platform::text::foldCase instead.
  return text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return absl::ascii_isascii(c); });
}

// Begins with, ends with and contains on two ASCII texts, letters compared as their lower case:
// what comparing their folded copies gives, without the copies.
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Texts of different lengths never match. Both texts are ASCII, so lowering byte by byte gives
  // the same result as folding.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being passed as negative
    // values.
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
bool asciiStartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  // A prefix longer than the text fails before any letters are compared; an empty prefix always
  // matches.
  return prefix.size() <= text.size() &&
         asciiEqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}
bool asciiEndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  // The length check comes first, so text.size() - suffix.size() cannot wrap below zero.
  return suffix.size() <= text.size() &&
         asciiEqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}
// A part this long or shorter is looked for in place, at most this many letters compared at each
// place in the text; a longer one in lowered copies, as std::string::find looks.
constexpr size_t kPartLookedForInPlace = 16;
// Finds `part` in `text`, ignoring letter case, choosing between an in-place scan and lowered
// copies by the length of `part`.
bool asciiContainsIgnoringCase(std::string_view text, std::string_view part) {
  // An empty part is found at position 0, just as std::string::find finds it.
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  // Example: text "Hello World" with part "WORLD" (5 letters, not over 16) is scanned in place. At
  // position 6, 'W' lowers to match 'w', and then all 5 letters are compared.
  if (part.size() > kPartLookedForInPlace) {
    std::string loweredText(text);
    std::string loweredPart(part);
    absl::AsciiStrToLower(&loweredText);
    absl::AsciiStrToLower(&loweredPart);
    return loweredText.find(loweredPart) != std::string::npos;
  }
  const char first = absl::ascii_tolower(static_cast<unsigned char>(part.front()));
  // `at + part.size() <= text.size()` keeps each substr inside the text; part is known to be no
  // longer than text here.
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    // Checking the first letter alone rules out most positions before the full comparison runs.
    if (absl::ascii_tolower(static_cast<unsigned char>(text[at])) == first &&
        asciiEqualsIgnoringCase(text.substr(at, part.size()), part)) {
      return true;
    }
  }
  return false;
}

// Case-sensitive forms, used on raw texts or on copies that have already been folded.
bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool equalsWithCase(std::string_view a, std::string_view b, bool caseSensitive) {
  if (caseSensitive) return a == b;
  // Without case, equality goes through the platform's Unicode comparison, whatever bytes the
  // texts hold.
  return platform::text::equalsCaseInsensitive(a, b);
}

// Always returns false, so a validation step can report its error and fail in a single `return
// setError(...)`.
bool setError(platform::Error* error, int64_t code, std::string_view description) {
  APMSetError(error, code, description);
  return false;
}

// Whether a repeated field holds at most `limit` items (read in place).
bool withinCount(const NANOMessageBase& message, int32_t field, int32_t limit) {
  // A negative limit is treated as 0, so any item at all puts the field past it.
  return APMPBMessageGetFieldSize(message, field).count <= static_cast<size_t>(std::max(0, limit));
}

bool hasStringFilter(const APMPBFilter& filter) {
  return APMPBMessageHasField(filter, APMPBFilter::kStringFilter);
}

// A string filter's regular expression (match type 1), compiled as the filter says: without
// letter case unless it is case sensitive. The compiling is charged to the thread's current regex
// work budget.
absl::StatusOr<platform::text::Regex> compileExpression(const APMPBStringFilter& filter,
                                                        const std::string& expression) {
  // The proto flag says case sensitive, while the regex option says case insensitive, so the flag
  // is negated.
  platform::text::RegexOptions options;
  options.case_insensitive = !APMPBMessageGetBool(filter, APMPBStringFilter::kCaseSensitive);
  return platform::text::Regex::compile(expression, options);
}

}  // namespace

// Compiles an expression once per distinct (expression, case-insensitive) pair and caches the
// StatusOr. A pattern that fails to compile is cached too, so it is never compiled a second time.
absl::StatusOr<platform::text::Regex> APMFilterPatternCompiler::compile(
    const std::string& expression, bool caseInsensitive) {
  // The case flag is part of the key: the same expression compiled with and without case gives two
  // entries.
  auto key = std::make_pair(expression, caseInsensitive);
  auto it = compiled_.find(key);
  if (it == compiled_.end()) {
    platform::text::RegexOptions options;
    options.case_insensitive = caseInsensitive;
    absl::StatusOr<platform::text::Regex> regex =
        platform::text::Regex::compile(expression, options);
    // A compile the processor-time fuse refused is tried again by a later pass: only the budget
    // never grows back.
    const platform::text::RegexWorkBudget* budget = platform::text::RegexWorkBudget::current();
    // A DeadlineExceeded that comes without a blown fuse is cached like any other failure; only a
    // refusal from a blown fuse goes uncached.
    if (absl::IsDeadlineExceeded(regex.status()) && budget != nullptr &&
        budget->fuse() != nullptr && budget->fuse()->wasBlown()) {
      return regex;
    }
    it = compiled_.emplace(std::move(key), std::move(regex)).first;
  }
  // Each call returns a copy of the cached result, hit or miss alike.
  return it->second;
}

namespace {

// A compile that the work budget refused, as opposed to a pattern that does not compile.
bool refusedByBudget(const absl::Status& status) { return absl::IsDeadlineExceeded(status); }

// The checks of a string filter's validity other than compiling its expression.
bool isValidStringFilterShape(const APMPBStringFilter& filter) {
  // The match type must be present; a missing one and type 0 are both rejected, each with its own
  // log code.
  if (!APMPBMessageHasField(filter, APMPBStringFilter::kMatchType)) {
    APMLog(1, 9000, "String filter has no match type", messageContext(filter));
    return false;
  }
  const int32_t type = APMPBMessageGetInt32(filter, APMPBStringFilter::kMatchType);
  if (type == 0) {
    APMLog(1, 9001, "String filter has unknown match type", messageContext(filter));
    return false;
  }
  // Type 6 matches against an expression list; every other type reads the single expression.
  if (type == 6) {
    // The list's size is read in place: one past the limits is not copied.
    const APMPBFieldSize size = APMPBMessageGetFieldSize(filter, APMPBStringFilter::kExpressionList,
                                                         kAPMAudienceMaxExpressionListCount);
    auto tooLong = [&] {
      APMLog(1, 9013, "String filter expression is too long. Entries, bytes",
             static_cast<int64_t>(size.count), static_cast<int64_t>(size.bytes));
      return false;
    };
    // Count and total bytes are checked on the capped size before the list is copied, so an
    // oversized list is never materialized.
    if (size.count > kAPMAudienceMaxExpressionListCount ||
        size.bytes > kAPMAudienceMaxExpressionListBytes) {
      return tooLong();
    }
    std::optional<std::vector<std::string>> list =
        APMPBMessageGetArray<std::string>(filter, APMPBStringFilter::kExpressionList);
    // A present but empty list is rejected just like an absent one.
    if (!list || list->empty()) {
      APMLog(1, 9003, "String filter has no expression list", messageContext(filter));
      return false;
    }
    // Each entry must fit the single-expression length limit; an entry over it is logged with the
    // same code as an oversized list.
    for (const std::string& entry : *list) {
      if (entry.size() > kAPMAudienceMaxExpressionLength) return tooLong();
    }
    return true;
  }
  // Borrowed without a copy. A nonzero type other than 6 passes the shape check whenever it has an
  // expression within the length limit.
  const std::optional<std::string_view> expression =
      APMPBMessageBorrowString(filter, APMPBStringFilter::kExpression);
  if (!expression) {
    APMLog(1, 9002, "String filter has no expression", messageContext(filter));
    return false;
  }
  // A single expression is logged as one entry with its byte length, in the same format as the
  // list case.
  if (expression->size() > kAPMAudienceMaxExpressionLength) {
    APMLog(1, 9013, "String filter expression is too long. Entries, bytes", int64_t{1},
           static_cast<int64_t>(expression->size()));
    return false;
  }
  return true;
}

// APMIsValidStringFilter, its expression compiled through `compiler` when there is one (each
// distinct expression of a configuration once).
bool isValidStringFilter(const APMPBStringFilter& filter, APMFilterPatternCompiler* compiler,
                         std::optional<platform::text::Regex>* regex);

// The slot of one filter (a parameter filter or a property filter's filter).
APMFilterPattern compilePattern(const APMPBFilter& filter, APMFilterPatternCompiler& compiler,
                                bool& compiled, bool& overBudget) {
  // A default pattern holds no regex. That is what non-regex filters and regex filters without an
  // expression get, and evaluation then compiles or compares on its own.
  APMFilterPattern pattern;
  std::optional<APMPBStringFilter> string =
      APMPBMessageGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter);
  // Only match type 1 (regular expression) is compiled ahead.
  if (!string || APMPBMessageGetInt32(*string, APMPBStringFilter::kMatchType) != 1) return pattern;
  std::optional<std::string> expression =
      APMPBMessageGetString(*string, APMPBStringFilter::kExpression);
  if (!expression) return pattern;
  // Set before compiling, so `compiled` records that a compile was attempted even when it fails.
  compiled = true;
  absl::StatusOr<platform::text::Regex> regex = compiler.compile(
      *expression, !APMPBMessageGetBool(*string, APMPBStringFilter::kCaseSensitive));
  if (regex.ok()) {
    pattern.regex = *std::move(regex);
  } else if (refusedByBudget(regex.status())) {
    overBudget = true;
  }
  return pattern;
}

}  // namespace

// --- Limits ---

namespace {
// Points at the limits of the innermost live Scope on this thread, or is null when no Scope is
// active.
thread_local const APMAudienceLimits* scopedLimits = nullptr;
}  // namespace

// Resolves limits in priority order: the test override, then the thread's Scope, then the shared
// remote config, then the defaults of APMAudienceLimits().
APMAudienceLimits APMAudienceLimits::current() {
  {
    LimitsOverride& slot = limitsOverride();
    // The lock is held only while the override is read and copied. It is released before the
    // remote config is fetched.
    absl::MutexLock lock(&slot.mu);
    if (slot.limits) return *slot.limits;
  }
  if (scopedLimits != nullptr) return *scopedLimits;
  // The shared_ptr keeps the config alive while its five limits are copied out.
  if (std::shared_ptr<APMRemoteConfig> config = APMMeasurementState::shared().remoteConfig()) {
    return of(*config);
  }
  return APMAudienceLimits();
}

APMAudienceLimits APMAudienceLimits::of(const APMRemoteConfig& config) {
  // Copies only the five audience limits; any other field of APMAudienceLimits keeps its default.
  APMAudienceLimits limits;
  limits.maxAudienceCount = config.maxAudienceCount();
  limits.maxFiltersPerAudience = config.maxFiltersPerAudience();
  limits.maxFilterResultCount = config.maxFilterResultCount();
  limits.maxParametersPerFilter = config.maxParametersPerFilter();
  limits.maxTrackedCurrencies = config.maxTrackedCurrencies();
  return limits;
}

// Saves the enclosing scope's pointer so the destructor restores it. Nested scopes must end in
// reverse order, and `limits` must outlive the Scope because only its address is stored.
APMAudienceLimits::Scope::Scope(const APMAudienceLimits& limits) : previous_(scopedLimits) {
  scopedLimits = &limits;
}

APMAudienceLimits::Scope::~Scope() { scopedLimits = previous_; }

void APMAudienceLimits::setForTesting(std::optional<APMAudienceLimits> limits) {
  LimitsOverride& slot = limitsOverride();
  absl::MutexLock lock(&slot.mu);
  // Passing nullopt clears the override, and current() falls back to scopes and the remote config.
  slot.limits = limits;
}

// --- Validation ---

bool APMValidateAudienceDefinitions(const APMPBAudience& audience,
                                    const std::set<int32_t>& acceptedAudienceIDs,
                                    platform::Error* error, APMFilterPatternCompiler* compiler) {
  // Read once, so every check below in this call uses the same limits even if the config changes
  // meanwhile.
  const APMAudienceLimits limits = APMAudienceLimits::current();
  if (!APMPBMessageHasField(audience, APMPBAudience::kAudienceId)) {
    return setError(error, 9, "Missing audience ID");
  }
  const int32_t audienceID = APMPBMessageGetInt32(audience, APMPBAudience::kAudienceId);
  if (audienceID < 0) return setError(error, 9, "Audience ID is negative");
  // IDs of audiences accepted earlier are only read here; adding this audience's ID to the set is
  // left to the caller.
  if (acceptedAudienceIDs.count(audienceID)) return setError(error, 9, "Duplicate audience ID");

  // The counts are read in place: lists past them are not walked.
  const size_t eventCount = APMPBMessageGetFieldSize(audience, APMPBAudience::kEventFilters).count;
  const size_t propertyCount =
      APMPBMessageGetFieldSize(audience, APMPBAudience::kPropertyFilters).count;
  // On the wire an empty list is an absent one.
  if (eventCount == 0 && propertyCount == 0) {
    return setError(error, 9, "Audience missing filters arrays");
  }
  // The two counts are summed against one per-audience limit. For example, with a limit of 25, 20
  // event filters plus 6 property filters (26) is rejected.
  if (eventCount + propertyCount > static_cast<size_t>(std::max(0, limits.maxFiltersPerAudience))) {
    return setError(error, 9, "Audience filter count out of range");
  }
  const APMPBMessageItems<APMPBEventFilter> eventFilters =
      APMPBMessageGetItems<APMPBEventFilter>(audience, APMPBAudience::kEventFilters);
  // Parameter filters of all event filters are totalled against a fixed cap before any filter is
  // examined in detail.
  size_t parameterCount = 0;
  for (const APMPBEventFilter& filter : eventFilters) {
    parameterCount += APMPBMessageGetFieldSize(filter, APMPBEventFilter::kFilters).count;
  }
  if (parameterCount > kAPMAudienceMaxParameterFiltersPerAudience) {
    return setError(error, 9, "Audience parameter filter count out of range");
  }
  const APMPBMessageItems<APMPBPropertyFilter> propertyFilters =
      APMPBMessageGetItems<APMPBPropertyFilter>(audience, APMPBAudience::kPropertyFilters);

  // One set for both kinds, so an event filter and a property filter in the same audience cannot
  // share an ID.
  std::set<int32_t> filterIDs;
  for (const APMPBEventFilter& filter : eventFilters) {
    std::optional<std::string> name = APMPBMessageGetString(filter, APMPBEventFilter::kEventName);
    if (!name || name->empty()) return setError(error, 10, "Event filter missing event name");
    if (!APMPBMessageHasField(filter, APMPBEventFilter::kFilterId)) {
      return setError(error, 10, "Missing event filter ID");
    }
    const int32_t filterID = APMPBMessageGetInt32(filter, APMPBEventFilter::kFilterId);
    // IDs must lie in [0, maxFiltersPerAudience). For example, with a limit of 25, IDs 0 to 24
    // pass and 25 fails.
    if (filterID < 0 || filterID >= limits.maxFiltersPerAudience) {
      return setError(error, 10, "Event filter ID is out of range");
    }
    if (!filterIDs.insert(filterID).second) return setError(error, 10, "Duplicate event filter ID");
    // The event count filter is optional; when present it must be an integer comparison, because
    // counts are whole numbers.
    if (std::optional<const APMPBNumberFilter> count = APMPBMessageBorrowMessage<APMPBNumberFilter>(
            filter, APMPBEventFilter::kEventCountFilter)) {
      if (APMPBMessageGetBool(*count, APMPBNumberFilter::kMatchAsFloat)) {
        return setError(error, 10, "Event filter has float event count filter");
      }
      if (!APMIsValidNumberFilter(*count)) {
        return setError(error, 10, "Event filter has invalid event count filter");
      }
    }
    // Checked on the field size before the parameter filters are visited, so an over-long list is
    // not walked.
    if (!withinCount(filter, APMPBEventFilter::kFilters, limits.maxParametersPerFilter)) {
      return setError(error, 10, "Event filter parameters filters count out of range");
    }
    for (const APMPBFilter& parameter :
         APMPBMessageGetItems<APMPBFilter>(filter, APMPBEventFilter::kFilters)) {
      std::optional<std::string> paramName =
          APMPBMessageGetString(parameter, APMPBFilter::kParamName);
      if (!paramName || paramName->empty()) {
        return setError(error, 10, "Event filter missing parameter name");
      }
      std::optional<const APMPBNumberFilter> number =
          APMPBMessageBorrowMessage<APMPBNumberFilter>(parameter, APMPBFilter::kNumberFilter);
      std::optional<const APMPBStringFilter> string =
          APMPBMessageBorrowMessage<APMPBStringFilter>(parameter, APMPBFilter::kStringFilter);
      // Rejects a filter with both a number and a string filter as well as one with neither.
      if (number.has_value() == string.has_value()) {
        return setError(error, 10, "Event filter must have exactly one of number or string filter");
      }
      if (number && !APMIsValidNumberFilter(*number)) {
        return setError(error, 10, "Event filter has invalid number filter");
      }
      // The shared compiler makes each distinct expression compile once per configuration; the
      // compiled regex is not kept here.
      if (string && !isValidStringFilter(*string, compiler, nullptr)) {
        return setError(error, 10, "Event filter has invalid string filter");
      }
    }
  }

  // Property filters are checked with the same rules as parameter filters, under error code 11,
  // and draw IDs from the same set.
  for (const APMPBPropertyFilter& filter : propertyFilters) {
    std::optional<std::string> name =
        APMPBMessageGetString(filter, APMPBPropertyFilter::kPropertyName);
    if (!name || name->empty()) return setError(error, 11, "Property filter missing property name");
    if (!APMPBMessageHasField(filter, APMPBPropertyFilter::kFilterId)) {
      return setError(error, 11, "Missing property filter ID");
    }
    const int32_t filterID = APMPBMessageGetInt32(filter, APMPBPropertyFilter::kFilterId);
    if (filterID < 0 || filterID >= limits.maxFiltersPerAudience) {
      return setError(error, 11, "Property filter ID is out of range");
    }
    if (!filterIDs.insert(filterID).second) {
      return setError(error, 11, "Duplicate property filter ID");
    }
    std::optional<const APMPBFilter> inner =
        APMPBMessageBorrowMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter);
    // Unlike an event filter, a property filter must hold its inner filter.
    if (!inner) return setError(error, 11, "Property filter has no filter");
    std::optional<const APMPBNumberFilter> number =
        APMPBMessageBorrowMessage<APMPBNumberFilter>(*inner, APMPBFilter::kNumberFilter);
    std::optional<const APMPBStringFilter> string =
        APMPBMessageBorrowMessage<APMPBStringFilter>(*inner, APMPBFilter::kStringFilter);
    if (number.has_value() == string.has_value()) {
      return setError(error, 11,
                      "Property filter must have exactly one of number or string filter");
    }
    if (number && !APMIsValidNumberFilter(*number)) {
      return setError(error, 11, "Property filter has invalid number filter");
    }
    if (string && !isValidStringFilter(*string, compiler, nullptr)) {
      return setError(error, 11, "Property filter has invalid string filter");
    }
  }
  // Reached only when every check passed; `error` is not set on this path.
  return true;
}

// --- Size ---

namespace {

// The bytes of a configuration's audiences, measured until past a limit.
class HeldBytes {
 public:
  // `limit` is the byte count past which weighing may stop; held_ starts at zero.
  explicit HeldBytes(size_t limit) : limit_(limit) {}
  // Strictly greater: holding exactly `limit` bytes still counts as within it.
  bool past() const { return held_ > limit_; }
  size_t held() const { return held_; }

  // Fixed charge for one stored message or list entry.
  void item() { held_ += kAPMAudienceBytesPerItem; }
  // An event or property filter: a row stored, read back and evaluated.
  void row() { held_ += kAPMAudienceBytesPerFilter; }
  // A list whose count alone passes the limit is not walked for its bytes.
  void text(const NANOMessageBase& message, int32_t field) {
    // The read is capped at just enough entries for their per-entry charge alone to pass the
    // limit. For example, with a limit of 1000 and an item charge of 100, the cap is 11, and 11
    // entries already add 1100.
    const APMPBFieldSize size =
        APMPBMessageGetFieldSize(message, field, limit_ / kAPMAudienceBytesPerItem + 1);
    // Each entry costs its bytes plus one item. For example, a 5-byte name adds 5 +
    // kAPMAudienceBytesPerItem.
    held_ += size.bytes + size.count * kAPMAudienceBytesPerItem;
  }
  // A number filter costs one item plus its three comparison texts, whichever of them are present.
  void number(const APMPBNumberFilter& filter) {
    item();
    text(filter, APMPBNumberFilter::kComparisonValue);
    text(filter, APMPBNumberFilter::kMinComparisonValue);
    text(filter, APMPBNumberFilter::kMaxComparisonValue);
  }
  // A filter holding both a number and a string filter is charged for both.
  void filter(const APMPBFilter& filter) {
    item();
    text(filter, APMPBFilter::kParamName);
    if (std::optional<const APMPBNumberFilter> number =
            APMPBMessageBorrowMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter)) {
      this->number(*number);
    }
    if (std::optional<const APMPBStringFilter> string =
            APMPBMessageBorrowMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter)) {
      // The string filter adds an item, then its expression and each list entry.
      item();
      text(*string, APMPBStringFilter::kExpression);
      text(*string, APMPBStringFilter::kExpressionList);
    }
  }

 private:
  size_t limit_;
  size_t held_ = 0;
};

}  // namespace

size_t APMAudienceHeldBytes(const APMPBAudience& audience, size_t limit) {
  const APMAudienceLimits limits = APMAudienceLimits::current();
  HeldBytes held(limit);
  // The audience itself is charged one item before any filter.
  held.item();
  // With too many filters of either kind, only that one item is reported and the lists are not
  // walked.
  if (!withinCount(audience, APMPBAudience::kEventFilters, limits.maxFiltersPerAudience) ||
      !withinCount(audience, APMPBAudience::kPropertyFilters, limits.maxFiltersPerAudience)) {
    return held.held();
  }
  for (const APMPBEventFilter& filter :
       APMPBMessageGetItems<APMPBEventFilter>(audience, APMPBAudience::kEventFilters)) {
    // Checked before each filter rather than after, so the total can pass the limit by at most the
    // filter that crossed it.
    if (held.past()) return held.held();
    held.row();
    held.text(filter, APMPBEventFilter::kEventName);
    if (std::optional<const APMPBNumberFilter> count = APMPBMessageBorrowMessage<APMPBNumberFilter>(
            filter, APMPBEventFilter::kEventCountFilter)) {
      held.number(*count);
    }
    // Too many parameters: the event filter's row, name and count filter stay counted, but its
    // parameters are not walked.
    if (!withinCount(filter, APMPBEventFilter::kFilters, limits.maxParametersPerFilter)) continue;
    for (const APMPBFilter& parameter :
         APMPBMessageGetItems<APMPBFilter>(filter, APMPBEventFilter::kFilters)) {
      if (held.past()) return held.held();
      held.filter(parameter);
    }
  }
  for (const APMPBPropertyFilter& filter :
       APMPBMessageGetItems<APMPBPropertyFilter>(audience, APMPBAudience::kPropertyFilters)) {
    // Property filters are weighed after all event filters, and the same stop-on-past check
    // applies to each.
    if (held.past()) return held.held();
    held.row();
    held.text(filter, APMPBPropertyFilter::kPropertyName);
    if (std::optional<const APMPBFilter> inner =
            APMPBMessageBorrowMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter)) {
      held.filter(*inner);
    }
  }
  return held.held();
}

namespace {

// Reads the field at the front of [p, end) as ReadWireField reads it, the same fields accepted and
// refused. Gives its key and its value's bytes; false when the bytes there do not make a field.
ABSL_ATTRIBUTE_NOINLINE bool readAnyWeighedField(const char*& p, const char* end, uint32_t& key,
                                                 const char*& value, size_t& size) {
  // The general path: any key or length the wire reader accepts, including multi-byte varints.
  std::string_view rest(p, static_cast<size_t>(end - p));
  measurement_messages::WireField read;
  if (!measurement_messages::ReadWireField(&rest, &read)) return false;
  // Rebuilds the wire key from its parts, so callers compare keys the same way whichever reader
  // produced them.
  key = (read.tag << 3) | static_cast<uint32_t>(read.wireType);
  value = read.value.data();
  size = read.value.size();
  // Advances past the field; `p` is moved only on success.
  p = rest.data();
  return true;
}

// The same, the forms nearly every field takes (a key of one byte with a length or a varint of one
// byte) read here, in the weighing's loops.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool readWeighedField(const char*& p, const char* end,
                                                          uint32_t& key, const char*& value,
                                                          size_t& size) {
  // Example: bytes 0A 03 'a' 'b' 'c' give key 0x0A (tag 1, length-delimited), size 3, a value at
  // p+2, and p moved forward 5 bytes.
  const auto* bytes = reinterpret_cast<const uint8_t*>(p);
  const auto left = static_cast<size_t>(end - p);
  // Both bytes below 0x80 means each is a complete one-byte varint: the key, and either the length
  // or the value.
  if (left >= 2 && bytes[0] < 0x80 && bytes[1] < 0x80) {
    key = bytes[0];
    if ((key & 7) == PB_WT_STRING) {
      size = bytes[1];
      // A length running past `end` is refused here, as the general reader also refuses it.
      if (left - 2 < size) return false;
      value = p + 2;
      p += 2 + size;
      return true;
    }
    // Example: bytes 08 05 give key 0x08 (tag 1, varint) with the one value byte at p+1.
    if ((key & 7) == PB_WT_VARINT) {
      value = p + 1;
      size = 1;
      p += 2;
      return true;
    }
  }
  // Longer keys or lengths, multi-byte varints and other wire types go through the general reader.
  return readAnyWeighedField(p, end, key, value, size);
}

// Calls `each(tag, value)` for every length-delimited field of `bytes`, and counts every field
// into `fields` as the costliest the decoder counts (an item); false, at once, at a field that
// does not read (the audience then weighs nothing).
template <typename Each>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool walkWeighedFields(std::string_view bytes, size_t& fields,
                                                           const Each& each) {
  // Walks `bytes` field by field through readWeighedField, handing each length-delimited value to
  // `each`.
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  size_t count = 0;
  while (p != end) {
    uint32_t key = 0;
    const char* value = nullptr;
    size_t size = 0;
    if (!readWeighedField(p, end, key, value, size)) return false;
    ++count;
    // Varint and other fields are read to be skipped and counted, but are not handed to `each`.
    if ((key & 7) == PB_WT_STRING) each(key >> 3, std::string_view(value, size));
  }
  // Added only after every field read, so a failed walk leaves `fields` unchanged.
  fields += count * measurement_messages::kDecodeFieldsPerItem;
  return true;
}

// The field numbers the weighing looks for, read from the schemas once.
struct WeighedTags {
  // Wire tags for the fields that weighing reads, in the order the message schemas nest them.
  uint32_t eventFilters, propertyFilters;
  uint32_t eventName, parameters;
  uint32_t propertyName, filter;
  uint32_t paramName, stringFilter, numberFilter;
  uint32_t expression, expressionList;
  uint32_t countFilter;
  uint32_t comparisonValue, minComparisonValue, maxComparisonValue;
};

const WeighedTags& weighedTags() {
  // Built on first use; C++ initializes a function-local static once, even with concurrent
  // callers.
  static const WeighedTags tags = [] {
    auto tagOf = [](const measurement_messages::MessageSchema& schema, int32_t field) {
      // Maps a field index in a schema to the tag that field carries on the wire.
      return schema.fields[field].tag;
    };
    return WeighedTags{
        .eventFilters = tagOf(APMPBAudience::classSchema(), APMPBAudience::kEventFilters),
        .propertyFilters = tagOf(APMPBAudience::classSchema(), APMPBAudience::kPropertyFilters),
        .eventName = tagOf(APMPBEventFilter::classSchema(), APMPBEventFilter::kEventName),
        .parameters = tagOf(APMPBEventFilter::classSchema(), APMPBEventFilter::kFilters),
        .propertyName =
            tagOf(APMPBPropertyFilter::classSchema(), APMPBPropertyFilter::kPropertyName),
        .filter = tagOf(APMPBPropertyFilter::classSchema(), APMPBPropertyFilter::kFilter),
        .paramName = tagOf(APMPBFilter::classSchema(), APMPBFilter::kParamName),
        .stringFilter = tagOf(APMPBFilter::classSchema(), APMPBFilter::kStringFilter),
        .numberFilter = tagOf(APMPBFilter::classSchema(), APMPBFilter::kNumberFilter),
        .expression = tagOf(APMPBStringFilter::classSchema(), APMPBStringFilter::kExpression),
        .expressionList =
            tagOf(APMPBStringFilter::classSchema(), APMPBStringFilter::kExpressionList),
        .countFilter = tagOf(APMPBEventFilter::classSchema(), APMPBEventFilter::kEventCountFilter),
        .comparisonValue =
            tagOf(APMPBNumberFilter::classSchema(), APMPBNumberFilter::kComparisonValue),
        .minComparisonValue =
            tagOf(APMPBNumberFilter::classSchema(), APMPBNumberFilter::kMinComparisonValue),
        .maxComparisonValue =
            tagOf(APMPBNumberFilter::classSchema(), APMPBNumberFilter::kMaxComparisonValue),
    };
  }();
  return tags;
}

// A text field's weight as HeldBytes::text counts it: its bytes and an item.
size_t textWeight(std::string_view value) { return value.size() + kAPMAudienceBytesPerItem; }

// What a number filter's bytes weigh, as HeldBytes::number counts it: an item and its three
// comparison texts (the last of each, as the decoder keeps them), the fields it walks counted into
// `fields`. False when its bytes do not read.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool weighNumberFilter(std::string_view bytes,
                                                           const WeighedTags& tags, size_t& fields,
                                                           size_t& weight) {
  // One slot per comparison text. A repeated field overwrites its slot, so only the last
  // occurrence is weighed.
  std::optional<std::string_view> texts[3];
  if (!walkWeighedFields(bytes, fields, [&](uint32_t tag, std::string_view value) {
        if (tag == tags.comparisonValue) {
          texts[0] = value;
        } else if (tag == tags.minComparisonValue) {
          texts[1] = value;
        } else if (tag == tags.maxComparisonValue) {
          texts[2] = value;
        }
      })) {
    return false;
  }
  // `weight` is written only once the bytes have read.
  weight = kAPMAudienceBytesPerItem;
  for (const std::optional<std::string_view>& text : texts) {
    if (text) weight += textWeight(*text);
  }
  return true;
}

// What a parameter filter's bytes weigh: an item, its name, its number filter and its string
// filter (the last of each, as the decoder keeps them; what a merged filter holds besides its last
// part is not counted), the fields it walks counted into `fields`. False when its bytes do not
// read.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool weighFilter(std::string_view bytes,
                                                     const WeighedTags& tags, size_t& fields,
                                                     size_t& weight) {
  // As in weighNumberFilter, later occurrences of name, string filter and number filter replace
  // earlier ones.
  std::string_view name;
  std::string_view stringFilter;
  std::optional<std::string_view> numberFilter;
  bool named = false;
  bool hasString = false;
  if (!walkWeighedFields(bytes, fields, [&](uint32_t tag, std::string_view value) {
        if (tag == tags.paramName) {
          name = value;
          named = true;
        } else if (tag == tags.stringFilter) {
          stringFilter = value;
          hasString = true;
        } else if (tag == tags.numberFilter) {
          numberFilter = value;
        }
      })) {
    return false;
  }
  // An item for the filter, plus its name when one was present.
  weight = kAPMAudienceBytesPerItem + (named ? textWeight(name) : 0);
  if (numberFilter) {
    size_t number = 0;
    // The nested number filter's fields are counted into the same `fields` total.
    if (!weighNumberFilter(*numberFilter, tags, fields, number)) return false;
    weight += number;
  }
  if (!hasString) return true;
  weight += kAPMAudienceBytesPerItem;
  std::string_view expression;
  bool hasExpression = false;
  // The expression keeps its last occurrence, while each expression list entry is charged as it is
  // met.
  if (!walkWeighedFields(stringFilter, fields, [&](uint32_t tag, std::string_view value) {
        if (tag == tags.expression) {
          expression = value;
          hasExpression = true;
        } else if (tag == tags.expressionList) {
          weight += textWeight(value);
        }
      })) {
    return false;
  }
  if (hasExpression) weight += textWeight(expression);
  return true;
}

}  // namespace

// Weighs an encoded audience without decoding it, returning 0 for bytes that do not read or that
// could hold more fields than the decode allows.
size_t APMAudienceEncodedHeldBytesAtLeast(std::string_view encoded, size_t limit) {
  // An audience its own decode would refuse holds nothing (it is refused alone); one whose bytes
  // might be past those limits is left to the exact measure of the step that decodes it.
  constexpr size_t kMostFields = size_t{1} << 16;
  // The size bound comes first, so oversized input is rejected without reading a byte.
  if (encoded.size() > kMostFields * measurement_messages::kMaxWireBytesPerField) return 0;
  const APMAudienceLimits limits = APMAudienceLimits::current();
  // Negative limits are treated as 0, as withinCount treats them.
  const auto maxFilters = static_cast<size_t>(std::max(0, limits.maxFiltersPerAudience));
  const auto maxParameters = static_cast<size_t>(std::max(0, limits.maxParametersPerFilter));
  const WeighedTags& tags = weighedTags();
  // Read in place, nothing allocated: bytes that do not read weigh nothing, found where they are
  // met.
  size_t fields = 0;
  // The audience's filters are counted before they are walked (lists past the limits are not),
  // and then walked, all of one kind before the other, each while what the audience holds so far
  // is within `limit`.
  size_t eventCount = 0;
  size_t propertyCount = 0;
  // The first walk counts the filters of each kind and confirms that every field of the audience
  // reads.
  if (!walkWeighedFields(encoded, fields, [&](uint32_t tag, std::string_view) {
        if (tag == tags.eventFilters) {
          ++eventCount;
        } else if (tag == tags.propertyFilters) {
          ++propertyCount;
        }
      })) {
    return 0;
  }
  // Starts with the audience's own item, as APMAudienceHeldBytes does.
  size_t held = kAPMAudienceBytesPerItem;
  // Too many filters of either kind weighs only that item, matching APMAudienceHeldBytes.
  if (eventCount > maxFilters || propertyCount > maxFilters) return held;
  // Each filter of one kind, read again from the audience's bytes (every field read above).
  auto eachFilter = [&](size_t count, uint32_t tag, const auto& weigh) {
    const char* p = encoded.data();
    const char* const end = p + encoded.size();
    // Filters are messages, so they appear on the wire as length-delimited fields under their tag.
    const uint32_t wanted = (tag << 3) | PB_WT_STRING;
    // Stops after `count` matching fields, or as soon as the total has passed `limit`.
    while (count > 0 && held <= limit) {
      uint32_t key = 0;
      const char* value = nullptr;
      size_t size = 0;
      readWeighedField(p, end, key, value, size);
      if (key != wanted) continue;
      --count;
      if (!weigh(std::string_view(value, size))) return false;
    }
    return true;
  };
  // What one event filter adds: an item, its name and its parameter filters (weighed as they are
  // met, and counted only when there are no more of them than a filter may hold); not read when
  // its bytes do not read.
  struct Weighed {
    // held is the filter's weight, fields the decode fields it walked, and read is false when its
    // bytes did not read.
    size_t held = 0;
    size_t fields = 0;
    bool read = true;
  };
  // Weighs one event filter: its row, its name, its count filter and its parameter filters.
  auto weighEventFilter = [&](std::string_view filter) {
    // Every event filter starts at the row charge that HeldBytes::row adds.
    Weighed out{.held = kAPMAudienceBytesPerFilter};
    std::string_view name;
    bool named = false;
    std::optional<std::string_view> countFilter;
    size_t parameterCount = 0;
    Weighed parameters;
    if (!walkWeighedFields(filter, out.fields, [&](uint32_t tag, std::string_view value) {
          if (tag == tags.eventName) {
            name = value;
            named = true;
          } else if (tag == tags.countFilter) {
            countFilter = value;
          } else if (tag == tags.parameters) {
            // Once the count passes the limit, or an earlier parameter failed to read, further
            // parameters are only counted.
            if (++parameterCount > maxParameters || !parameters.read) return;
            size_t weight = 0;
            parameters.read = weighFilter(value, tags, parameters.fields, weight);
            parameters.held += weight;
          }
        })) {
      // Unreadable bytes are reported through `read`, and the whole audience then weighs 0.
      out.read = false;
      return out;
    }
    if (named) out.held += textWeight(name);
    if (countFilter) {
      size_t count = 0;
      if (!weighNumberFilter(*countFilter, tags, out.fields, count)) {
        out.read = false;
        return out;
      }
      out.held += count;
    }
    // Over the per-filter limit: the parameters' weight and fields are dropped and the filter's
    // own weight kept, as in APMAudienceHeldBytes.
    if (parameterCount > maxParameters) return out;
    // A parameter that failed to read makes the event filter unreadable only when the parameters
    // would have been counted.
    out.read = parameters.read;
    out.held += parameters.held;
    out.fields += parameters.fields;
    return out;
  };
  // The filters of a configuration often differ only in their first field, a number (their id),
  // which adds a field and nothing else: a filter whose other bytes are those of the filter before
  // it weighs what that one did, without walking them again.
  std::string_view lastRest;
  // Set once a filter has been weighed, so the first filter is never compared with an empty
  // lastRest.
  bool weighedOne = false;
  // The most recent event filter's result, reused for the next filter when their bytes match.
  Weighed last;
  if (!eachFilter(eventCount, tags.eventFilters, [&](std::string_view filter) {
        std::string_view rest = filter;
        const auto* bytes = reinterpret_cast<const uint8_t*>(filter.data());
        // Strips a leading field only when it is a one-byte-key varint with a one-byte value. For
        // example, 08 07 for ID 7 is stripped, while 08 90 01 is not.
        if (filter.size() >= 2 && bytes[0] < 0x80 && (bytes[0] & 7) == PB_WT_VARINT &&
            bytes[1] < 0x80) {
          rest.remove_prefix(2);
        }
        // Example: filters 08 01 X and 08 02 X share the rest X, so the second one adds the first
        // one's weight and fields without being walked.
        if (!weighedOne || rest.size() != lastRest.size() ||
            std::memcmp(rest.data(), lastRest.data(), rest.size()) != 0) {
          last = weighEventFilter(filter);
          lastRest = rest;
          weighedOne = true;
        }
        // A reused unreadable result fails the audience just as a fresh one would.
        if (!last.read) return false;
        held += last.held;
        fields += last.fields;
        return true;
      })) {
    return 0;
  }
  if (!eachFilter(propertyCount, tags.propertyFilters, [&](std::string_view filter) {
        // Each property filter adds a row, then its name and its inner filter as weighFilter
        // weighs them.
        held += kAPMAudienceBytesPerFilter;
        std::string_view name;
        std::string_view inner;
        bool named = false;
        bool hasInner = false;
        if (!walkWeighedFields(filter, fields, [&](uint32_t tag, std::string_view value) {
              if (tag == tags.propertyName) {
                name = value;
                named = true;
              } else if (tag == tags.filter) {
                inner = value;
                hasInner = true;
              }
            })) {
          return false;
        }
        if (named) held += textWeight(name);
        size_t weight = 0;
        // A property filter without an inner filter adds nothing past its row and name.
        if (hasInner && !weighFilter(inner, tags, fields, weight)) return false;
        held += weight;
        return true;
      })) {
    return 0;
  }
  // Bytes past what the decode allows hold nothing here. Its bound on texts cannot be passed: the
  // texts are bytes of the encoding, at most 256 KiB.
  static_assert(kMostFields * measurement_messages::kMaxWireBytesPerField <=
                kAPMAudienceMaxConfigurationBytes);
  // More decode fields than the decode allows means the audience is weighed as 0.
  if (fields > kMostFields) return 0;
  return held;
}

// --- Evaluation ---

APMFilterPatterns APMCompileFilterPatterns(const APMPBEventFilter& filter,
                                           APMFilterPatternCompiler& compiler) {
  // Produces one slot per parameter filter, in order, so APMEvaluateEventFilter can find a
  // filter's slot by its visit index.
  APMFilterPatterns patterns;
  for (const APMPBFilter& parameter :
       APMPBMessageGetArray<APMPBFilter>(filter, APMPBEventFilter::kFilters)
           .value_or(std::vector<APMPBFilter>{})) {
    patterns.filters.push_back(
        compilePattern(parameter, compiler, patterns.compiled, patterns.overBudget));
  }
  return patterns;
}

APMFilterPatterns APMCompileFilterPatterns(const APMPBPropertyFilter& filter,
                                           APMFilterPatternCompiler& compiler) {
  // A property filter gets at most one slot, for its inner filter.
  APMFilterPatterns patterns;
  if (std::optional<APMPBFilter> inner =
          APMPBMessageGetMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter)) {
    patterns.filters.push_back(
        compilePattern(*inner, compiler, patterns.compiled, patterns.overBudget));
  }
  return patterns;
}

std::optional<bool> APMEvaluateEventFilter(const APMPBEventFilter* filter,
                                           std::string_view eventName,
                                           const APMParameters& parameters,
                                           const APMEventAggregates* aggregates,
                                           const APMFilterPatterns* patterns) {
  // Each of the three checks below logs and returns nullopt, meaning the filter is not evaluated
  // rather than not met.
  if (!filter) {
    APMLog(1, 7004, "Event filter is nil. Audience filter will not be evaluated", eventName);
    return std::nullopt;
  }
  if (eventName.empty()) {
    APMLog(1, 7005, "Event name is nil. Audience filter will not be evaluated", eventName);
    return std::nullopt;
  }
  const std::optional<std::string_view> filterName =
      APMPBMessageBorrowString(*filter, APMPBEventFilter::kEventName);
  // The filter's name must match the event's name exactly, with case.
  if (!filterName || *filterName != eventName) {
    APMLog(1, 7006,
           "Event filter name does not match event name. Audience filter will not be evaluated",
           eventName);
    return std::nullopt;
  }
  // Logged once, when the filter was decoded.
  if (patterns && patterns->overBudget) return std::nullopt;
  // Read in place: evaluating copies nothing of the filter.
  const std::optional<const APMPBNumberFilter> countFilter =
      APMPBMessageBorrowMessage<APMPBNumberFilter>(*filter, APMPBEventFilter::kEventCountFilter);
  // The parameter filters are lent one at a time, without a vector of them.
  const bool anyParameterFilter = !APMPBMessageVisitItems<APMPBFilter>(
      *filter, APMPBEventFilter::kFilters, [](const APMPBFilter&, size_t) { return false; });
  // A filter with neither a count filter nor any parameter filter matches every event of its name.
  if (!countFilter && !anyParameterFilter) return true;

  if (countFilter) {
    // The aggregates must belong to this same event before their counts are used.
    if (!aggregates || aggregates->name() != eventName) {
      APMLog(1, 7007,
             "Event aggregates name does not match event name. Audience filter will not be "
             "evaluated",
             eventName);
      return std::nullopt;
    }
    const bool sessionScoped = APMPBMessageGetBool(*filter, APMPBEventFilter::kSessionScoped);
    // The session-scoped flag chooses between the current session's count and the lifetime count.
    const int32_t count =
        sessionScoped ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    std::optional<bool> outcome = APMEvaluateNumberFilterWithInteger(*countFilter, count);
    // A count that fails or cannot be evaluated decides the result; parameter filters are read
    // only when it is met.
    if (!outcome || !*outcome) return outcome;
  }

  // The first parameter filter that is not met (false, or cannot be evaluated) decides.
  std::optional<bool> outcome = true;
  // Visits parameter filters in order and stops at the first one whose outcome is not true.
  APMPBMessageVisitItems<APMPBFilter>(
      *filter, APMPBEventFilter::kFilters, [&](const APMPBFilter& parameterFilter, size_t index) {
        // The pass's fuse is read before each parameter filter: one filter may hold many.
        if (platform::text::RegexWorkBudget* budget = platform::text::RegexWorkBudget::current();
            budget != nullptr && budget->fuseBlown(true)) {
          outcome = std::nullopt;
          return false;
        }
        const std::optional<std::string_view> name =
            APMPBMessageBorrowString(parameterFilter, APMPBFilter::kParamName);
        if (!name) {
          APMLog(1, 7008,
                 "Event filter does not have parameter name. Audience filter will not be "
                 "evaluated",
                 eventName);
          outcome = std::nullopt;
          return false;
        }
        // A parameter the event lacks makes the whole filter unevaluable, not merely unmet.
        auto it = parameters.find(*name);
        if (it == parameters.end()) {
          APMLog(3, 7009,
                 "Event does not have parameter required by filter. Audience filter will not be "
                 "evaluated",
                 eventName, *name);
          outcome = std::nullopt;
          return false;
        }
        // A string parameter paired with a number filter is refused here; a numeric parameter with
        // a string filter is refused by APMEvaluateFilterValue.
        if (it->second.isString() && !hasStringFilter(parameterFilter)) {
          APMLog(3, 7010,
                 "Event param is a string and the filter does not have a string filter. "
                 "Audience filter will not be evaluated. Event name, event params, filter",
                 eventName, *name, messageContext(parameterFilter));
          outcome = std::nullopt;
          return false;
        }
        const APMFilterPattern* pattern =
            patterns && index < patterns->filters.size() ? &patterns->filters[index] : nullptr;
        outcome = APMEvaluateFilterValue(parameterFilter, it->second, pattern);
        // Returning false stops the visit, so `outcome` keeps the first result that is false or
        // nullopt.
        return outcome.has_value() && *outcome;
      });
  // True only when every parameter filter evaluated to true.
  return outcome;
}

std::optional<bool> APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                              const APMUserAttribute* attribute,
                                              const APMFilterPatterns* patterns) {
  if (!filter) {
    APMLog(1, 7011, "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!attribute) {
    APMLog(1, 7012, "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::optional<std::string> name =
      APMPBMessageGetString(*filter, APMPBPropertyFilter::kPropertyName);
  // Property names are compared exactly, with case.
  if (!name || *name != attribute->name()) {
    APMLog(1, 7013,
           "User property name does not match property filter name. Audience filter will not be "
           "evaluated",
           attribute->name());
    return std::nullopt;
  }
  const std::optional<const APMPBFilter> inner =
      APMPBMessageBorrowMessage<APMPBFilter>(*filter, APMPBPropertyFilter::kFilter);
  if (!inner) {
    APMLog(1, 7014, "Property filter does not have filter. Audience filter will not be evaluated",
           attribute->name());
    return std::nullopt;
  }
  const APMValue& value = attribute->value();
  // Only string, int64 and double property values can be evaluated.
  if (!value.isString() && !value.isInt64() && !value.isDouble()) {
    APMLog(1, 7015,
           "Unknown user property type. Audience filter will not be evaluated. Property Name",
           attribute->name());
    return std::nullopt;
  }
  // Logged once, when the filter was decoded.
  if (patterns && patterns->overBudget) return std::nullopt;
  // A property filter's one pattern, if any, is slot 0.
  return APMEvaluateFilterValue(
      *inner, value, patterns && !patterns->filters.empty() ? &patterns->filters[0] : nullptr);
}

std::optional<bool> APMEvaluateFilterValue(const APMPBFilter& filter, const APMValue& value,
                                           const APMFilterPattern* pattern) {
  const std::optional<const APMPBNumberFilter> number =
      APMPBMessageBorrowMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter);
  const std::optional<const APMPBStringFilter> string =
      APMPBMessageBorrowMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter);
  // When both filters are present, the number filter is used and the string filter is ignored.
  if (!number && !string) {
    APMLog(1, 7000,
           "Filter has neither a number nor string filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::optional<bool> outcome;
  if (number) {
    // A string value tested against a number filter must be decimal text; it is then compared
    // exactly as a decimal.
    if (const std::string* text = value.stringValue()) {
      if (!APMIsDecimalNumberString(*text)) {
        APMLog(3, 7001,
               "String value is not a numeric value. Audience filter will not be evaluated. Value, "
               "filter",
               *text, messageContext(*number));
        return std::nullopt;
      }
      std::optional<APMDecimalNumber> decimal = APMDecimalNumberFromString(*text);
      if (!decimal) return std::nullopt;
      outcome = APMEvaluateNumberFilter(*number, *decimal);
    } else if (value.isDouble()) {
      const double d = value.doubleValue();
      // NaN and infinities are not compared and give nullopt.
      if (!std::isfinite(d)) {
        APMLog(3, 7002, "Value is not within double range. Audience filter will not be evaluated",
               d);
        return std::nullopt;
      }
      outcome = APMEvaluateNumberFilterWithDouble(*number, d);
    } else if (value.isInt64()) {
      // Integers are compared as exact decimals, so 2^53 + 1 is not rounded to 2^53 first.
      outcome = APMEvaluateNumberFilterWithInteger(*number, value.int64Value());
    } else {
      // Values of any other type cannot be tested against a number filter.
      return std::nullopt;
    }
  } else {
    const std::string* text = value.stringValue();
    if (!text) {
      APMLog(3, 7003, "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    // `pattern` is passed through so a regex compiled ahead of time is reused.
    outcome = APMEvaluateStringFilter(*string, text, pattern);
  }
  if (!outcome) return std::nullopt;
  // The complement flag inverts only a known outcome; nullopt stays nullopt.
  if (APMPBMessageGetBool(filter, APMPBFilter::kComplement)) return !*outcome;
  return outcome;
}

// --- Number filters ---

bool APMIsValidNumberFilter(const APMPBNumberFilter& filter) {
  // Types 1 to 3 need a decimal comparison value, and type 4 needs decimal min and max values.
  if (!APMPBMessageHasField(filter, APMPBNumberFilter::kComparisonType)) {
    APMLog(1, 8006, "Number filter has no comparison type", messageContext(filter));
    return false;
  }
  const int32_t type = APMPBMessageGetInt32(filter, APMPBNumberFilter::kComparisonType);
  // Types 1, 2 and 3 are less than, greater than and equal, as the evaluators below compare them.
  if (type >= 1 && type <= 3) {
    if (!isNumeric(APMPBMessageGetString(filter, APMPBNumberFilter::kComparisonValue))) {
      APMLog(1, 8008, "Numeric filter does not have a valid comparison value. Filter",
             messageContext(filter));
      return false;
    }
    return true;
  }
  if (type == 4) {
    // Both bounds are checked before returning, so a filter missing both logs two errors.
    bool valid = true;
    if (!isNumeric(APMPBMessageGetString(filter, APMPBNumberFilter::kMinComparisonValue))) {
      APMLog(1, 8009, "Numeric filter does not have a valid min comparison value. Filter",
             messageContext(filter));
      valid = false;
    }
    if (!isNumeric(APMPBMessageGetString(filter, APMPBNumberFilter::kMaxComparisonValue))) {
      APMLog(1, 8010, "Numeric filter does not have a valid max comparison value. Filter",
             messageContext(filter));
      valid = false;
    }
    return valid;
  }
  // Type 0 and any type above 4 are rejected, with separate log codes.
  if (type == 0) {
    APMLog(1, 8007, "Number filter has unknown comparison type", messageContext(filter));
  } else {
    APMLog(1, 8011, "Number filter has a real unknown comparison type", messageContext(filter));
  }
  return false;
}

std::optional<bool> APMEvaluateNumberFilterWithDouble(const APMPBNumberFilter& filter,
                                                      double value) {
  // Validity is checked on every call; this function keeps no state between calls.
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = APMPBMessageGetInt32(filter, APMPBNumberFilter::kComparisonType);
  auto invalid = [&] {
    APMLog(1, 8012,
           "Number filter is invalid, the comparison filter is not valid. Audience filter will not "
           "be evaluated",
           messageContext(filter));
    return std::nullopt;
  };
  if (type >= 1 && type <= 3) {
    std::optional<double> comparison =
        parseDouble(APMPBMessageGetString(filter, APMPBNumberFilter::kComparisonValue));
    if (!comparison) return invalid();
    switch (type) {
      case 1:
        // Type 1 matches values strictly below the comparison value.
        return value < *comparison;
      case 2:
        return value > *comparison;
      default: {
        // Within one representable step either side: strictly between the doubles two steps away.
        const double low = std::nextafter(std::nextafter(*comparison, -INFINITY), -INFINITY);
        // Example: a comparison value of 1.0 gives low = 1 - 2^-52 and high = 1 + 2^-51, so only 1
        // - 2^-53, 1.0 and 1 + 2^-52 match.
        const double high = std::nextafter(std::nextafter(*comparison, INFINITY), INFINITY);
        return low < value && value < high;
      }
    }
  }
  if (type == 4) {
    std::optional<double> min =
        parseDouble(APMPBMessageGetString(filter, APMPBNumberFilter::kMinComparisonValue));
    std::optional<double> max =
        parseDouble(APMPBMessageGetString(filter, APMPBNumberFilter::kMaxComparisonValue));
    if (!min || !max) return invalid();
    // Both ends are inclusive; when min is above max, no value matches.
    return *min <= value && value <= *max;
  }
  APMLog(1, 8013,
         "Validated double number filter has unknown comparison type. Audience filter will not be "
         "evaluated",
         messageContext(filter));
  return std::nullopt;
}

std::optional<bool> APMEvaluateNumberFilterWithInteger(const APMPBNumberFilter& filter,
                                                       int64_t value) {
  // Goes through the exact decimal path, not through a double.
  return APMEvaluateNumberFilter(filter, APMDecimalNumber::fromInt64(value));
}

std::optional<bool> APMEvaluateNumberFilter(const APMPBNumberFilter& filter,
                                            const APMDecimalNumber& value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  const int32_t type = APMPBMessageGetInt32(filter, APMPBNumberFilter::kComparisonType);
  APMAudienceComparisonValues values;
  // Logs with the given codes and marks `values` invalid when the text is absent or is not a
  // decimal number.
  auto parse = [&](int32_t field, int64_t missingCode, const char* missing, int64_t badCode,
                   const char* bad) -> std::optional<APMDecimalNumber> {
    std::optional<std::string> text = APMPBMessageGetString(filter, field);
    if (!text) {
      APMLog(1, missingCode, missing, messageContext(filter));
      values.valid = false;
      return std::nullopt;
    }
    std::optional<APMDecimalNumber> number = APMDecimalNumberFromString(*text);
    if (!number) {
      APMLog(1, badCode, bad, messageContext(filter));
      values.valid = false;
    }
    return number;
  };
  if (type >= 1 && type <= 3) {
    values.comparisonValue =
        parse(APMPBNumberFilter::kComparisonValue, 8001, "Number filter has no comparison value",
              8002, "Number filter comparison value is not a number");
  } else if (type == 4) {
    // Range filters need both bounds present before either is parsed.
    const bool bothPresent = APMPBMessageHasField(filter, APMPBNumberFilter::kMinComparisonValue) &&
                             APMPBMessageHasField(filter, APMPBNumberFilter::kMaxComparisonValue);
    if (!bothPresent) {
      APMLog(1, 8003, "Number filter does not have both min and max comparison values",
             messageContext(filter));
      values.valid = false;
    } else {
      values.minComparisonValue =
          parse(APMPBNumberFilter::kMinComparisonValue, 8003,
                "Number filter does not have both min and max comparison values", 8004,
                "Number filter min comparison value is not a number");
      values.maxComparisonValue =
          parse(APMPBNumberFilter::kMaxComparisonValue, 8003,
                "Number filter does not have both min and max comparison values", 8005,
                "Number filter max comparison value is not a number");
    }
  } else if (type == 0) {
    APMLog(1, 8000, "Number filter has unknown comparison type", messageContext(filter));
  }
  // Any failure while parsing above ends evaluation here with nullopt.
  if (!values.isValid()) {
    APMLog(1, 8015,
           "Parsed decimal number comparison values are not valid. Audience filter will not be "
           "evaluated. Filter",
           messageContext(filter));
    return std::nullopt;
  }
  switch (type) {
    case 1:
      return value.compare(*values.comparisonValue) < 0;
    case 2:
      return value.compare(*values.comparisonValue) > 0;
    case 3:
      // Type 3 on decimals is exact equality, without the one-step tolerance of the double path.
      return value.compare(*values.comparisonValue) == 0;
    case 4:
      // An inclusive range: min <= value <= max.
      return values.minComparisonValue->compare(value) <= 0 &&
             value.compare(*values.maxComparisonValue) <= 0;
    case 0:
      APMLog(1, 8016,
             "Validated decimal number for number filter has unknown comparison type. Audience "
             "filter will not be evaluated",
             messageContext(filter));
      return std::nullopt;
    default:
      // Any other type that passed validation is reported as not met.
      return false;
  }
}

// --- String filters ---

namespace {

// Checks the shape, then compiles a regex expression through `compiler` when given, or on its own
// otherwise, storing the result in `regex` when asked.
bool isValidStringFilter(const APMPBStringFilter& filter, APMFilterPatternCompiler* compiler,
                         std::optional<platform::text::Regex>* regex) {
  if (!isValidStringFilterShape(filter)) return false;
  // Only regular expressions are compiled; every other match type is valid once its shape is.
  if (APMPBMessageGetInt32(filter, APMPBStringFilter::kMatchType) == 1) {
    // The shape check has already required an expression for every type other than 6, so it is
    // present here.
    const std::string expression = *APMPBMessageGetString(filter, APMPBStringFilter::kExpression);
    absl::StatusOr<platform::text::Regex> compiled =
        compiler != nullptr
            ? compiler->compile(expression,
                                !APMPBMessageGetBool(filter, APMPBStringFilter::kCaseSensitive))
            : compileExpression(filter, expression);
    // Past the configuration's compile budget the expression's syntax is not known: it is not
    // rejected, and will not be evaluated (its compile is refused again when it is decoded).
    if (refusedByBudget(compiled.status())) return true;
    if (!compiled.ok()) {
      APMLog(1, 9004, "Unable to parse regular expression", messageContext(filter),
             std::string(compiled.status().message()));
      return false;
    }
    // The compiled regex is kept only when the caller passed somewhere to put it.
    if (regex) *regex = *std::move(compiled);
  }
  return true;
}

}  // namespace

bool APMIsValidStringFilter(const APMPBStringFilter& filter,
                            std::optional<platform::text::Regex>* regex) {
  // Without a shared compiler, every call compiles the expression again.
  return isValidStringFilter(filter, nullptr, regex);
}

std::optional<bool> APMEvaluateStringFilter(const APMPBStringFilter& filter,
                                            const std::string* value,
                                            const APMFilterPattern* pattern) {
  // A null value is not evaluated.
  if (!value) {
    APMLog(1, 9005, "Evaluation string is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  // An expression compiled ahead is used as it is; otherwise the validity check compiles it.
  std::optional<platform::text::Regex> regex;
  // With a compiled pattern only the shape is checked; without one, the full check compiles the
  // regex into `regex`.
  if (pattern != nullptr ? !isValidStringFilterShape(filter)
                         : !APMIsValidStringFilter(filter, &regex)) {
    APMLog(1, 9006, "String filter is invalid. Audience filter will not be evaluated",
           messageContext(filter));
    return std::nullopt;
  }
  const int32_t type = APMPBMessageGetInt32(filter, APMPBStringFilter::kMatchType);
  const bool caseSensitive = APMPBMessageGetBool(filter, APMPBStringFilter::kCaseSensitive);
  if (type == 1) {
    // A slot can be empty when its compile failed, which ends in the nil-regex log below.
    if (pattern != nullptr) regex = pattern->regex;
    if (!regex) {
      APMLog(1, 9008, "Parsed regex is nil. Audience filter will not be evaluated");
      return std::nullopt;
    }
    platform::text::RegexWorkBudget* budget = platform::text::RegexWorkBudget::current();
    // Snapshot of the refusal counter, so a failed search can be told apart from a refusal by the
    // budget.
    const int64_t refusedBefore = budget != nullptr ? budget->operationsRefused() : 0;
    absl::StatusOr<bool> found = regex->search(*value);
    if (!found.ok()) {
      // A server expression that runs away stops at a limit, or the pass's spent budget refused
      // it: whether it matches is not known, so the stored result stays as it is. A refusal
      // costs nothing and the pass logs them once (9012), not each.
      if (budget == nullptr || budget->operationsRefused() == refusedBefore) {
        APMLog(3, 9009,
               "Regular expression could not be matched. Audience filter will not be evaluated",
               std::string(found.status().message()));
      }
      return std::nullopt;
    }
    return *found;
  }
  // Type 5 compares against the single expression and type 6 against each list entry, with or
  // without case.
  if (type == 5 || type == 6) {
    if (type == 5) {
      std::optional<std::string> expression =
          APMPBMessageGetString(filter, APMPBStringFilter::kExpression);
      // The shape check has already required an expression for type 5.
      return equalsWithCase(*value, *expression, caseSensitive);
    }
    for (const std::string& entry :
         APMPBMessageGetArray<std::string>(filter, APMPBStringFilter::kExpressionList)
             .value_or(std::vector<std::string>{})) {
      // Any entry that equals the value is a match; an empty list was rejected by the shape check.
      if (equalsWithCase(*value, entry, caseSensitive)) return true;
    }
    return false;
  }
  // Type 2 is starts with, type 3 ends with and type 4 contains.
  if (type >= 2 && type <= 4) {
    // Read in place. Without letter case, ASCII texts are compared as they stand, their letters
    // lowered as folding lowers them; any other text is folded into a string of its own.
    std::string_view expression =
        APMPBMessageBorrowString(filter, APMPBStringFilter::kExpression).value_or("");
    std::string_view text = *value;
    // Example: "HelloWorld" starts with "hello" without case: both texts are ASCII, so they are
    // compared in place, with no folded copies.
    if (!caseSensitive && isAscii(text) && isAscii(expression)) {
      if (type == 2) return asciiStartsWithIgnoringCase(text, expression);
      if (type == 3) return asciiEndsWithIgnoringCase(text, expression);
      return asciiContainsIgnoringCase(text, expression);
    }
    std::string foldedText;
    std::string foldedExpression;
    if (!caseSensitive) {
      // Text that cannot be folded is reported as not matching, not as unevaluable.
      if (!foldInto(text, foldedText) || !foldInto(expression, foldedExpression)) return false;
      text = foldedText;
      expression = foldedExpression;
    }
    if (type == 2) return startsWith(text, expression);
    if (type == 3) return endsWith(text, expression);
    return contains(text, expression);
  }
  // Type 0 passes validation only through a path that does not reach here, so it is logged and
  // given nullopt.
  if (type == 0) {
    APMLog(1, 9007,
           "Validated string filter has unknown comparison type. Audience filter will not be "
           "evaluated");
    return std::nullopt;
  }
  // Any other type that passed validation with an expression is reported as not met.
  return false;
}
