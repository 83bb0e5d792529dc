// The rules every event parameter dictionary passes through: sanitising (names, values, arrays of
// items, the parameter count limits), the value-and-currency rule of conversions, the error
// parameters "_err", "_ev" and "_el" that record the first rejected or trimmed name or value, and
// the internal error event "_err".
//
// Nothing here fails the caller: a rejected entry is dropped and the first error is described
// inside the same dictionary, so the stored event carries its own error report.
#ifndef MEASUREMENT_FOUNDATION_EVENT_PARAMETERS_H_
#define MEASUREMENT_FOUNDATION_EVENT_PARAMETERS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"

// The sanitised form of `parameters` for an event called `eventName` (none for default parameters),
// nullopt for an empty input. `isPublic` applies the public name and value rules; `isItem` marks
// the dictionaries of an "items" array (their custom parameters have their own limit).
std::optional<APMParameters> APMSanitizeEventParameters(const APMObjectParameters& parameters,
                                                        std::optional<std::string_view> eventName,
                                                        bool isPublic, bool isItem);
std::optional<APMParameters> APMSanitizeEventParameters(const APMParameters& parameters,
                                                        std::optional<std::string_view> eventName,
                                                        bool isPublic, bool isItem);
// Whether sanitising `parameters` of the event `eventName` in internal mode (not an item) would
// give them back unchanged, judged without copying them: every name a plain ASCII name of the
// internal rules, no "_ev" (whose trimming follows the limits), the text values of an internal
// event well formed and within the internal length, and no more public parameters than the limit.
// False only means that the full sanitising has to run.
bool APMAreSanitizedInternalEventParameters(const APMParameters& parameters,
                                            std::string_view eventName);
// The same judgement made one parameter at a time, for parameters that are not (yet) in a map:
// `add` each (`text` the value when it is a text, else null) until one answers false, then
// `finish` for the count.
class APMSanitizedInternalParametersCheck {
 public:
  explicit APMSanitizedInternalParametersCheck(std::string_view eventName);
  bool add(std::string_view key, const std::string_view* text);
  bool finish() const;

 private:
  bool isInternalEvent_ = false;
  int64_t publicCount_ = 0;
  int64_t maxInternalLength_ = -1;  // read only for a text longer than it can be at least
};
// Default event parameters: no event name, not an item.
std::optional<APMParameters> APMSanitizeDefaultEventParameters(
    const APMObjectParameters& parameters, bool isPublic);

// Removes public parameters (in item mode: public parameters that are not ecommerce parameters)
// until at most `limit` remain, those whose names sort last first. Internal parameters ("_...") are
// never counted or removed.
void APMTrimPublicParameters(APMParameters& parameters, int64_t limit, bool isItem = false);

// The value rule of conversions: "value" must be a number and "currency" a three-letter code. When
// it fails "value" is removed and error 18 ("value") or 19 ("currency") recorded. Passes at once
// when the value is not required and absent.
bool APMCheckValueAndCurrency(APMParameters& parameters, bool valueRequired);

// The names for which an event taking its parameters does more than sanitise them: the value rule
// above runs for a conversion (marked by the parameter "_c") and for these events. The event
// applies its rules by these, and the scan of stored events keeps as bytes only events none of
// them names, so a rule added here is one the kept path cannot skip.
struct APMValueRuleNames {
  static constexpr std::string_view kParameters[] = {"_c"};
  static constexpr std::string_view kEvents[] = {"ad_impression", "_ai"};
  static bool isParameter(std::string_view name);
  static bool isEvent(std::string_view name);
};

// Error parameters. The offender is a name or value (nullptr: missing); the length source, when
// given, sets "_el" (code points of a string, elements of an array, else 0).
void APMSetErrorCodeIfAbsent(APMParameters& parameters, int64_t code);
void APMSetErrorParametersIfAbsent(APMParameters& parameters, int64_t code,
                                   const APMObject* offender, int64_t maxLength,
                                   const APMObject* lengthSource);
void APMSetErrorValueAndLength(APMParameters& parameters, const APMObject* offender,
                               int64_t maxLength, const APMObject* lengthSource);
// The offender's text cut after `maxLength` code points, with "..." appended when cut.
std::string APMTrimmedErrorValue(std::string_view offender, int64_t maxLength);

// How the library logs its own internal events ("_err" among them) on the ordinary event road. The
// public facade installs it; until then internal events are dropped.
using APMInternalEventLogger = std::function<void(std::string_view origin, std::string_view name,
                                                  const APMParameters& parameters)>;
void APMSetInternalEventLogger(APMInternalEventLogger logger);
// Logs an internal event through the installed logger (dropped when none is installed).
void APMLogInternalEvent(std::string_view origin, std::string_view name,
                         const APMParameters& parameters);

// Logs the internal event "_err" (origin "auto") with "_err" = code; nothing for code 0.
void APMLogInternalErrorEvent(int64_t code);
// Logs "_err" with "_err" = code, "_ev" = the name trimmed to `maxLength`, and "_el" = the length
// of `value` when given and either too long or the code is 4 or 7. Returns the parameters (empty
// for code 0, which logs nothing).
APMParameters APMMakeErrorEventParameters(int64_t code, std::string_view name, int64_t maxLength,
                                          const APMObject* value);

// Screen parameters: "_sn", "_sc", "_si".
bool APMHasScreenParameters(const APMParameters& parameters);
APMParameters APMExtractScreenParameters(const APMParameters& parameters);
// Without the keys that begin with "zad_".
APMParameters APMParametersWithoutZadPrefix(const APMParameters& parameters);
// Whether a parameter of that name is in the list (then logs 23156).
bool APMEventParamListHasName(const std::vector<APMPBEventParam>& list, std::string_view name);

#endif  // MEASUREMENT_FOUNDATION_EVENT_PARAMETERS_H_
