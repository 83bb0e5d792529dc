// What the audience filters of the measurement configuration mean: how an audience definition is
// validated before it is stored, and how one event filter or user-property filter evaluates to
// true, false or nullopt ("cannot evaluate", which leaves the stored result alone).
//
// Pure functions apart from logging; audience evaluation (audience.h) calls them on the worker
// queue. Numbers compare exactly as decimals (integers and numeric strings) or as doubles (double
// values); strings by the match types below, without letter case unless the filter says otherwise.
// Regular expressions come from the server. Audience evaluation compiles each stored filter's
// expressions once, when it decodes the filters of a configuration (APMCompileFilterPatterns), and
// keeps them with the decoded filter; a configuration's compiling shares
// kAPMAudienceCompileUnitsPerConfiguration, and a filter whose expression did not fit in it cannot
// be evaluated. One evaluation pass (an event or a user property against every stored filter of its
// name) shares kAPMAudienceRegexUnitsPerPass of matching work: a match that runs over the step
// limit or is refused by the spent budget cannot be evaluated (logged, 9009; refusals once per
// pass, 9012), which leaves the stored result alone.
//
// Match types: 1 regular expression found anywhere, 2 begins with, 3 ends with, 4 contains,
// 5 equals, 6 equals one of the list; 0 is invalid; others are valid with an expression and never
// match. Comparison types: 1 less than, 2 greater than, 3 equal, 4 between minimum and maximum
// inclusive; 0 and above 4 are invalid.
#ifndef MEASUREMENT_DATA_AUDIENCE_FILTERS_H_
#define MEASUREMENT_DATA_AUDIENCE_FILTERS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "measurement/foundation/decimal_number.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"
#include "platform/foundation/error.h"
#include "platform/text/regex.h"

// The regular-expression work one evaluation pass may do, in the units of platform/text (about
// 22 ns each): 1,000,000 units, about 22 ms, however many audiences and filters a served
// configuration holds. Every match is charged at least kRegexWorkUnitsPerMatch plus its text
// (a 100-byte value: 416 units), so this is a few thousand matches of sane patterns.
inline constexpr int64_t kAPMAudienceRegexUnitsPerPass = 1'000'000;
// The compiling one configuration's expressions may cost, in the same units
// (Regex::compileCost()): 800,000 units, about 18 ms, paid by the first event of each name after
// the configuration arrives. A filter whose expressions do not fit in what is left when it is
// decoded cannot be evaluated (logged once, 9010).
inline constexpr int64_t kAPMAudienceCompileUnitsPerConfiguration = 800'000;
// The processor time one evaluation pass may take on the worker thread, whatever the counted
// budgets above miss: past it the pass's remaining filters cannot be evaluated (logged, 9011), and
// a match in progress is stopped. 30 ms, so that with what cannot be stopped once begun (a compile
// the pricer allows takes up to about 7 ms), the delay before the fuse is seen on a busy machine
// and the pass's writes, an event stays within 50 ms.
inline constexpr std::chrono::milliseconds kAPMAudiencePassCpuLimit{30};
// The processor time one step of a configuration's arrival may take validating, encoding and
// staging audiences (APMAudience::stageAudiences); the audience in progress is finished, and the
// step then commits what it staged, which costs with the rows: 20 ms, so that a step of rows
// holding only their names, about 400 rows a millisecond, commits within 50 ms.
inline constexpr std::chrono::milliseconds kAPMAudienceArrivalStepCpuLimit{20};
// The parameter filters one audience may hold across its event filters: an audience is validated,
// encoded and staged whole within one step of its arrival (about 1.5 us a parameter filter, after
// its decoding, which kAPMAudienceDecodeLimits bounds), so that a step that begins it near the end
// of its fuse still ends within 50 ms. 5,000 takes 100 filters of 50 parameter filters (twice the
// default parameter limit on every filter of the largest filter limit); past it the audience is
// invalid (9, "Audience parameter filter count out of range"). A reply may raise the limits to 100
// filters of 250, 25,000 in one audience: that audience took 40-65 ms in one step.
inline constexpr size_t kAPMAudienceMaxParameterFiltersPerAudience = 5000;
// The filter rows an arrival keeps in memory and writes straight into the stored tables at its
// switch (about 3 us a row) instead of staging them in tables of their own: making, renaming and
// dropping tables costs more than writing a small configuration's rows.
inline constexpr size_t kAPMAudienceRowsKeptByArrival = 1000;
// The audiences whose results one evaluation of an event or a user property may change, and so
// write at its end (or add to what its bundle writes): encoding and writing a result is not under
// the fuse. It is the most audiences a configuration may hold ("measurement.audience.max_count"
// at the largest a reply may set it to), so an event that meets every audience of an accepted
// configuration changes them all in one pass (500 results are encoded and written in 2-6 ms);
// only rows not stored by an accepted configuration can hold more. A filter of one more audience
// is left for the next pass of its name (logged once per pass, 9015).
inline constexpr size_t kAPMAudienceResultsChangedPerPass = 500;

// The longest text a string filter may compare with, in bytes: its expression, and each entry of
// an "equals one of" list; and the longest such list, in entries and in bytes. A filter past them
// is invalid (logged, 9013), and so is its audience, so that the work of one filter outside the
// regex layer (copying and case-folding its texts at each evaluation) stays small between two
// readings of the pass's fuse.
inline constexpr size_t kAPMAudienceMaxExpressionLength = 4096;
inline constexpr size_t kAPMAudienceMaxExpressionListCount = 1000;
inline constexpr size_t kAPMAudienceMaxExpressionListBytes = 65536;

// What the audiences of one configuration may hold together, in bytes: the texts of their filters
// (names, expressions, list entries, comparison values), each text and each filter message
// counted kAPMAudienceBytesPerItem more (an event or property filter kAPMAudienceBytesPerFilter),
// so that many small items weigh what they hold. Past it the configuration's audiences are refused
// (logged, 9014) and the stored audiences stay as they were: the per-filter limits alone let one
// reply hold 32 MB of lists, and a pass compares an event with every list of its name. Measured as
// each audience is decoded, before any of it is copied (APMAudienceHeldBytes). The bound exists for
// memory, not time: the arrival and the passes read the filters under their fuses, but the stored
// filters a pass has read and decoded are kept for the configuration's life, and they cost the
// process up to about 20 MiB for each MB held (rows holding only their names; 6-17 MiB with
// parameter filters, measured by the audience benchmark's memory rows). 3 MiB keeps that within 64
// MiB, and takes 500 x 20 x 3, 100 x 100 x 3 and 500 x 55 x 1 with ordinary names (about 2.97,
// 2.96 and 3.06 MB); 500 x 100 x 1 (5.56 MB, 88 MiB decoded) and 4 x 100 x 250 (8.54 MB) are
// refused.
inline constexpr size_t kAPMAudienceMaxConfigurationBytes = size_t{12} << 18;
inline constexpr size_t kAPMAudienceBytesPerItem = 16;
// What one event or property filter (a row) weighs besides its texts: as an item.
inline constexpr size_t kAPMAudienceBytesPerFilter = kAPMAudienceBytesPerItem;
// The most filter rows an accepted configuration stores (500 audiences of 100 filters, the largest
// limits a reply may set): rows stored past it (by another writer, or before the limits were
// these) are not read, so that one query over them (the session-start clear's) stays within its
// promise.
inline constexpr int64_t kAPMAudienceMaxStoredFilters = 500 * 100;

class APMRemoteConfig;

// The audience limits of the remote configuration, read at every use: the controller's remote
// configuration when there is one (APMMeasurementState), else the defaults; tests may install
// their own.
struct APMAudienceLimits {
  int32_t maxAudienceCount = 100;       // "measurement.audience.max_count"
  int32_t maxFiltersPerAudience = 10;   // "measurement.audience.filter_max_count_per_audience"
  int32_t maxFilterResultCount = 200;   // "measurement.audience.filter_result_max_count"
  int32_t maxParametersPerFilter = 25;  // "measurement.audience.parameter_max_count_filter"
  int32_t maxTrackedCurrencies = 4;     // "measurement.lifetimevalue.max_currency_tracked"

  static APMAudienceLimits current();
  // nullopt returns to the remote configuration's values.
  static void setForTesting(std::optional<APMAudienceLimits> limits);
  // The limits `config`'s settings give.
  static APMAudienceLimits of(const APMRemoteConfig& config);

  // While one lives, current() on its thread gives its limits (unless a test installed its own):
  // the limits of a configuration whose audiences are validated before it is in force.
  class Scope {
   public:
    explicit Scope(const APMAudienceLimits& limits);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const APMAudienceLimits* previous_;
  };
};

// The parsed comparison values of one number filter during one evaluation.
struct APMAudienceComparisonValues {
  bool valid = true;
  std::optional<APMDecimalNumber> comparisonValue;
  std::optional<APMDecimalNumber> maxComparisonValue;
  std::optional<APMDecimalNumber> minComparisonValue;
  bool isValid() const { return valid; }
};

class APMFilterPatternCompiler;

// Validation of one audience against the ids accepted so far. On failure the error carries code
// 9 (audience), 10 (event filter) or 11 (property filter) and the reason. With `compiler`, the
// expressions are compiled through it: a configuration's audiences validated with one compiler
// compile each distinct expression once.
bool APMValidateAudienceDefinitions(const APMPBAudience& audience,
                                    const std::set<int32_t>& acceptedAudienceIDs,
                                    platform::Error* error,
                                    APMFilterPatternCompiler* compiler = nullptr);

// What `audience` holds, as kAPMAudienceMaxConfigurationBytes counts it, read in place; the
// measuring stops once past `limit` and then gives a number above it. Filter and parameter lists
// longer than the limits allow are not walked: validation refuses them before copying them.
size_t APMAudienceHeldBytes(const APMPBAudience& audience, size_t limit);
// At most what APMAudienceHeldBytes() gives for the audience `encoded` decodes to, read from its
// bytes without decoding them (0 for bytes its decode would refuse, or might: more than 256 KiB),
// so that a configuration holding too much is refused before any of it is decoded. All but the
// last part of a field sent in parts is not counted.
size_t APMAudienceEncodedHeldBytesAtLeast(std::string_view encoded, size_t limit);

// The compiled regular expression of one filter (match type 1), made when its stored filter was
// decoded. Empty when it could not be compiled there: the filter then cannot be evaluated.
struct APMFilterPattern {
  std::optional<platform::text::Regex> regex;
};

// The compiled expressions of one stored filter: one slot per parameter filter of an event filter
// (in order), one for a property filter; `compiled` is false when the filter has no expression.
struct APMFilterPatterns {
  std::vector<APMFilterPattern> filters;
  bool compiled = false;
  // An expression did not fit in the compile budget: the filter cannot be evaluated.
  bool overBudget = false;
};

// The expressions of one configuration, each distinct one (pattern and letter-case flag)
// compiled once: audiences often share a pattern. Lives as long as the configuration's decoded
// filters; a compile refused by the budget stays refused, as the budget only shrinks.
class APMFilterPatternCompiler {
 public:
  absl::StatusOr<platform::text::Regex> compile(const std::string& expression,
                                                bool caseInsensitive);
  void clear() { compiled_.clear(); }

 private:
  std::map<std::pair<std::string, bool>, absl::StatusOr<platform::text::Regex>> compiled_;
};

// Compiles the regular expressions of a stored (validated) filter through `compiler`, each new one
// charged against the thread's current regex work budget. A pattern refused by the budget leaves
// its slot empty and sets overBudget; one that does not compile leaves it empty too.
APMFilterPatterns APMCompileFilterPatterns(const APMPBEventFilter& filter,
                                           APMFilterPatternCompiler& compiler);
APMFilterPatterns APMCompileFilterPatterns(const APMPBPropertyFilter& filter,
                                           APMFilterPatternCompiler& compiler);

// One event filter against an event's name, parameters and counters. With `patterns` the
// expressions are those compiled when the filter was decoded; without, they are compiled here.
std::optional<bool> APMEvaluateEventFilter(const APMPBEventFilter* filter,
                                           std::string_view eventName,
                                           const APMParameters& parameters,
                                           const APMEventAggregates* aggregates,
                                           const APMFilterPatterns* patterns = nullptr);
// One property filter against a user property.
std::optional<bool> APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                              const APMUserAttribute* attribute,
                                              const APMFilterPatterns* patterns = nullptr);
// One filter (number or string, with its complement flag) against a value.
std::optional<bool> APMEvaluateFilterValue(const APMPBFilter& filter, const APMValue& value,
                                           const APMFilterPattern* pattern = nullptr);

bool APMIsValidNumberFilter(const APMPBNumberFilter& filter);
std::optional<bool> APMEvaluateNumberFilterWithDouble(const APMPBNumberFilter& filter,
                                                      double value);
std::optional<bool> APMEvaluateNumberFilterWithInteger(const APMPBNumberFilter& filter,
                                                       int64_t value);
std::optional<bool> APMEvaluateNumberFilter(const APMPBNumberFilter& filter,
                                            const APMDecimalNumber& value);

// Valid string filter; for match type 1 the compiled expression is handed back through `regex`.
bool APMIsValidStringFilter(const APMPBStringFilter& filter,
                            std::optional<platform::text::Regex>* regex = nullptr);
// With `pattern`, a regular expression is the one compiled ahead and is not compiled again.
std::optional<bool> APMEvaluateStringFilter(const APMPBStringFilter& filter,
                                            const std::string* value,
                                            const APMFilterPattern* pattern = nullptr);

#endif  // MEASUREMENT_DATA_AUDIENCE_FILTERS_H_
