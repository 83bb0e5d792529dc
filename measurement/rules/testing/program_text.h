// A readable text form of event-editing programs for tests. It builds the very APMPBProgram message
// a server would send, so tests read as programs rather than as nested message builders:
//
//   (41 "x")                          statement "41" with the string argument "x"
//   (3 "x" (0 (15 "x") 1))            statements nest; numbers, "strings", true and false are
//                                     literals (number forms: 12, -1.5, 1e21, NaN, Infinity)
//   (f 1 2)                           a statement named f: a call of the program function f
//   (@activity "rules" (8 "a" 1))     an activity (top level only): its name, then its rules
//
// Strings take the escapes \" \\ \n \t and \uXXXX (one UTF-16 unit; pairs make characters outside
// the Basic Multilingual Plane). ";" starts a comment that runs to the end of the line.
#ifndef MEASUREMENT_RULES_TESTING_PROGRAM_TEXT_H_
#define MEASUREMENT_RULES_TESTING_PROGRAM_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/rules/runtime.h"

namespace rules_testing {

// The whole program: its top-level statements and activities.
absl::StatusOr<APMPBProgram> ParseProgram(std::string_view text);
// The top-level forms only (activities refused), as the entity list of a program.
absl::StatusOr<std::vector<APMPBRuntimeEntity>> ParseEntities(std::string_view text);

// A compact text of a value for test tables: 1.5, "text", true, undefined, null, <hole>,
// [1,"a",<hole>], {a:1,b:"x"}, function f, statement 3, break, continue, return 5.
std::string Show(const APMPRuntimeValue& value);

// Runs the top-level forms of `text` in the runtime's global scope (after a fresh instruction
// budget) and shows the last value, or "error <code>" (with "editing " before the code for the
// editing domain). A text that does not parse fails the test.
std::string RunProgram(APMPRuntime& runtime, std::string_view text);
// The same in a new runtime.
std::string RunProgram(std::string_view text);

}  // namespace rules_testing

#endif  // MEASUREMENT_RULES_TESTING_PROGRAM_TEXT_H_
