// Errors of the event-editing interpreter.
//
// The interpreter reports a failure as a domain and an integer code, without a message: the
// server that wrote the program learns only the code. Interpreter failures use the runtime domain,
// failures of program registration and event handling the editing domain; a regular expression
// that does not compile reports the text library's own error in a third domain. The first error
// ends a run and travels unchanged to the caller.
#ifndef MEASUREMENT_RULES_RULES_ERROR_H_
#define MEASUREMENT_RULES_RULES_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

inline constexpr std::string_view kAPMPRuntimeErrorDomain = "com.marrowvellum.measurement.rules";
inline constexpr std::string_view kAPMPEventEditingErrorDomain =
    "com.marrowvellum.measurement.rules.editing";
inline constexpr std::string_view kAPMPRegexErrorDomain =
    "com.marrowvellum.measurement.rules.regex";

// Codes of the runtime domain.
enum APMPRuntimeErrorCode : int32_t {
  kAPMPErrorUndeclaredName = 2,      // assignment to a name no scope declares
  kAPMPErrorNoBoolean = 3,           // value without a boolean conversion used as a boolean
  kAPMPErrorNoNumber = 4,            // ... as a number
  kAPMPErrorNoString = 5,            // ... as a string
  kAPMPErrorPropertyOfNothing = 6,   // property set on null or undefined
  kAPMPErrorMethodOfNothing = 7,     // method called on null or undefined
  kAPMPErrorEmptyReduce = 8,         // reduction of an empty array without an initial value
  kAPMPErrorArgumentCount = 9,       // wrong number of arguments
  kAPMPErrorArgumentType = 10,       // argument or operand of the wrong kind
  kAPMPErrorInvalidLength = 11,      // array length that is not an array index
  kAPMPErrorUnknownEntityType = 12,  // program entity of an unknown type
  kAPMPErrorUnknownHostObject = 13,  // host object without a runtime value
  kAPMPErrorStatementWithoutName = 14,
  kAPMPErrorNoModule = 15,          // a module creator made no module
  kAPMPErrorNotIterable = 16,       // for-of over a value that is neither string nor array
  kAPMPErrorUnknownMethod = 17,     // unknown method, or a property called that is no function
  kAPMPErrorInstructionLimit = 18,  // the instruction budget of one run is spent
  // Any other budget of one runtime: nesting depth, the size of a string or an array, the memory
  // the runtime holds, or the bulk work of one run (copies, searches, sorts, matching).
  kAPMPErrorResourceLimit = 19,
};

// Codes of the editing domain.
enum APMPEventEditingErrorCode : int32_t {
  kAPMPEditingErrorNoCallbackType = 2,
  kAPMPEditingErrorUnknownCallbackType = 3,
  kAPMPEditingErrorTooManyCallbacks = 4,
  kAPMPEditingErrorControlAtTopLevel = 5,
  kAPMPEditingErrorRuleNotAMap = 6,
  kAPMPEditingErrorActivityNotAFunction = 7,
};

// The error out-parameter of the interpreter. Code 0 means no error (no domain uses 0).
struct APMPError {
  std::string_view domain;
  int32_t code = 0;
  // Only for the regular-expression domain: the text library's explanation.
  std::string detail;

  bool isSet() const { return code != 0; }
  explicit operator bool() const { return isSet(); }
  void clear() { *this = APMPError(); }

  platform::Error toError() const;
};

// Sets `error` unless an earlier error is already set: the first error of a run is the one that
// travels to the caller.
void APMPSetError(APMPError* error, int32_t code);
void APMPSetEditingError(APMPError* error, int32_t code);

#endif  // MEASUREMENT_RULES_RULES_ERROR_H_
