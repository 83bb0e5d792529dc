// Statement evaluation of the event-editing interpreter: the entry points every command and the
// runtime use, the shared argument routines, and the registrar that maps statement names to the
// seven command evaluators.
//
// Evaluating a value counts one instruction against the run's budget (code 18 once 1000000
// evaluations are spent); a value that is not a statement is its own result; a statement runs its
// command with its arguments unevaluated. The instruction count lives in the object manager, out
// of the programs' reach: no program can reset or shadow it.
#ifndef MEASUREMENT_RULES_EVALUATOR_H_
#define MEASUREMENT_RULES_EVALUATOR_H_

#include <span>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/statement.h"

using APMPValueList = absl::InlinedVector<APMPRuntimeValue, 4>;

// Runs a statement's command one nesting level deeper (its instruction already counted).
APMPRuntimeValue APMPRunStatement(const APMPStatementValue* statement, APMPScope* scope,
                                  APMPError* error);
[[gnu::always_inline]] inline APMPRuntimeValue APMPEvaluateStatement(const APMPRuntimeValue& value,
                                                                     APMPScope* scope,
                                                                     APMPError* error) {
  APMPObjectManager* manager = scope->objectManager();
  if (value.isStatement()) {
    const APMPStatementValue* statement = value.statementPayload();
    // A variable read is done here: the same two evaluations counted, without a dispatch.
    if (statement->isNameRead() && manager->countStatementWithLiteral()) {
      return scope->valueForName(statement->arguments()[0], statement->nameSlot());
    }
    if (!manager->incrementInstructionCount(error)) return APMPRuntimeValue();
    return APMPRunStatement(statement, scope, error);
  }
  if (!manager->incrementInstructionCount(error)) return APMPRuntimeValue();
  return value;
}
// Evaluates in order; stops at the first error or the first control value and returns it;
// otherwise the last value (undefined for an empty list).
APMPRuntimeValue APMPExecuteStatements(std::span<const APMPRuntimeValue> statements,
                                       APMPScope* scope, APMPError* error);
// A function body: the statements as above; then a return gives its datum, and any other value
// is the call's result as it is (a break or continue that escaped included).
APMPRuntimeValue APMPExecuteFunctionBody(std::span<const APMPRuntimeValue> statements,
                                         APMPScope* scope, APMPError* error);
// Evaluates each element in order into `out`; at the first error stops (the failed element's
// undefined result is the last entry) and returns false.
bool APMPEvaluateArguments(std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                           APMPValueList* out, APMPError* error);
inline bool APMPIncrementInstructionCount(APMPScope* scope, APMPError* error) {
  return scope->objectManager()->incrementInstructionCount(error);
}

// Argument-count checks: code 9 when they fail.
bool APMPArgumentCountEquals(size_t count, size_t n, APMPError* error);
bool APMPArgumentCountAtLeast(size_t count, size_t n, APMPError* error);
bool APMPArgumentCountAtMost(size_t count, size_t n, APMPError* error);

// The registrar: the command of a statement name, or the function-call command for a name that
// no evaluator handles. Built once per process.
APMPCommandHandler APMPCommandForName(std::u16string_view name);
// The names the seven evaluators handle.
std::vector<std::u16string> APMPAllSupportedCommands();

// The command tables of the evaluators (one per evaluator source file).
struct APMPCommandEntry {
  int number;
  APMPCommandHandler handler;
};
std::span<const APMPCommandEntry> APMPBitwiseCommands();
std::span<const APMPCommandEntry> APMPComparisonCommands();
std::span<const APMPCommandEntry> APMPControlCommands();
std::span<const APMPCommandEntry> APMPLogicalCommands();
std::span<const APMPCommandEntry> APMPLoopCommands();
std::span<const APMPCommandEntry> APMPMathCommands();
std::span<const APMPCommandEntry> APMPVariableCommands();

// Method calls on values: strings reach the string methods, arrays their own function properties
// and then the array methods, maps and functions their function properties and
// "hasOwnProperty"; undefined and null fail with code 7; anything else answers only "toString".
APMPRuntimeValue APMPApplyMethod(const APMPRuntimeValue& receiver, std::u16string_view name,
                                 std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                                 APMPError* error);
// The base of every value: "toString" gives the string conversion, any other name code 17.
APMPRuntimeValue APMPApplyBaseMethod(const APMPRuntimeValue& receiver, std::u16string_view name,
                                     APMPScope* scope, APMPError* error);
// The method tables of strings and arrays.
APMPRuntimeValue APMPEvaluateStringCommand(std::u16string_view name, const std::u16string& text,
                                           std::span<const APMPRuntimeValue> arguments,
                                           APMPScope* scope, APMPError* error);
APMPRuntimeValue APMPEvaluateArrayCommand(std::u16string_view name, APMPArrayValue* array,
                                          std::span<const APMPRuntimeValue> arguments,
                                          APMPScope* scope, APMPError* error);

#endif  // MEASUREMENT_RULES_EVALUATOR_H_
