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

#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/statement.h"

using APMPValueList = absl::InlinedVector<APMPRuntimeValue, 4>;

// Counts every evaluation of a statement's simple arguments at once (see
// APMPStatementValue::hasSimpleArguments). False, nothing counted, when the statement has other
// arguments or when a budget or the nesting bound needs the one-by-one path, which then fails at
// the same evaluation as ever.
[[gnu::always_inline]] inline bool APMPCountSimpleArguments(const APMPStatementValue& statement,
                                                            APMPObjectManager* manager) {
  return statement.hasSimpleArguments() &&
         manager->countEvaluations(statement.argumentCost(), statement.argumentsNest() ? 1 : 0);
}
// The value of a simple argument: the literal itself, or the variable, without a copy (valid until
// a scope changes). Reading it has no effect a program could see; counting is the caller's.
[[gnu::always_inline]] inline const APMPRuntimeValue& APMPSimpleArgument(
    const APMPRuntimeValue& argument, const APMPScope* scope) {
  if (!argument.isStatement()) return argument;
  const APMPStatementValue* read = argument.statementPayload();
  return scope->peekName(read->arguments()[0], read->nameSlot());
}
// The result of a number operation on two numbers.
[[gnu::always_inline]] inline APMPRuntimeValue APMPNumberResult(
    APMPStatementValue::NumberOperation operation, double x, double y) {
  using Operation = APMPStatementValue::NumberOperation;
  switch (operation) {
    case Operation::kAdd:
      return APMPRuntimeValue::number(x + y);
    case Operation::kSubtract:
      return APMPRuntimeValue::number(x - y);
    case Operation::kMultiply:
      return APMPRuntimeValue::number(x * y);
    case Operation::kDivide:
      return APMPRuntimeValue::number(x / y);
    case Operation::kRemainder:
      return APMPRuntimeValue::number(std::fmod(x, y));
    case Operation::kLess:
      return APMPRuntimeValue::boolean(x < y);
    case Operation::kAtMost:
      return APMPRuntimeValue::boolean(x <= y);
    case Operation::kGreater:
      return APMPRuntimeValue::boolean(x > y);
    case Operation::kAtLeast:
      return APMPRuntimeValue::boolean(x >= y);
    case Operation::kEqual:
      return APMPRuntimeValue::boolean(x == y);
    case Operation::kNotEqual:
      return APMPRuntimeValue::boolean(x != y);
    case Operation::kNone:
      break;
  }
  return APMPRuntimeValue();
}
// A number operation of two simple arguments (APMPStatementValue::numberOperation) done in place
// when both are numbers and all its evaluations fit the budgets and the nesting bound at levels
// that need no look at the stack (countNestedEvaluations): counts them and gives true with
// the result, which is what the command would give. Otherwise false, nothing counted.
[[gnu::always_inline]] inline bool APMPRunNumberOperation(const APMPStatementValue& statement,
                                                          const APMPScope* scope,
                                                          APMPObjectManager* manager,
                                                          APMPRuntimeValue* result) {
  using Operation = APMPStatementValue::NumberOperation;
  if (statement.numberOperation() == Operation::kNone) return false;
  const APMPStatementValue::Operand& x = statement.operand(0);
  const APMPStatementValue::Operand& y = statement.operand(1);
  const APMPRuntimeValue& a = x.slot == nullptr ? *x.value : scope->peekName(*x.value, x.slot);
  const APMPRuntimeValue& b = y.slot == nullptr ? *y.value : scope->peekName(*y.value, y.slot);
  if (!a.isNumber() || !b.isNumber()) return false;
  // The statement, then its arguments one level deeper.
  if (!manager->countNestedEvaluations(1 + statement.argumentCost(),
                                       statement.argumentsNest() ? 2 : 1, 1)) {
    return false;
  }
  *result = APMPNumberResult(statement.numberOperation(), a.numberPayload(), b.numberPayload());
  return true;
}
// An assignment of a number operation to a literal name (APMPStatementValue::isNumberAssignment)
// done in place: when both operands are numbers read without a look-up (literals, or names at
// their remembered place in this scope) and every evaluation of the statement fits the budgets
// and the nesting bound at levels that need no look at the stack, counts them all at once, stores
// the result and gives true, with the result or with code 3 for an undeclared name, as the
// assignment command would. Otherwise false, nothing counted or read that a budget sees: the
// command then runs as ever.
[[gnu::always_inline]] inline bool APMPRunNumberAssignment(const APMPStatementValue& statement,
                                                           APMPScope* scope,
                                                           APMPObjectManager* manager,
                                                           APMPRuntimeValue* result,
                                                           APMPError* error) {
  const APMPStatementValue& operation = *statement.inPlaceOperation();
  const APMPRuntimeValue* operands[2];
  for (size_t i = 0; i < 2; ++i) {
    const APMPStatementValue::Operand& operand = operation.operand(i);
    operands[i] =
        operand.slot == nullptr ? operand.value : scope->peekNameHere(*operand.value, operand.slot);
    if (operands[i] == nullptr || !operands[i]->isNumber()) return false;
  }
  // The assignment and the operation are statements; the reads of names are not.
  if (!manager->countNestedEvaluations(statement.inPlaceCost(), statement.inPlaceLevels(), 2)) {
    return false;
  }
  *result = APMPNumberResult(operation.numberOperation(), operands[0]->numberPayload(),
                             operands[1]->numberPayload());
  if (!scope->assignDeclared(statement.arguments()[0], *result, statement.nameSlot())) {
    APMPSetError(error, kAPMPErrorUndeclaredName);
    *result = APMPRuntimeValue();
  }
  return true;
}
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
    if (statement->inPlaceOperation() != nullptr) {
      APMPRuntimeValue result;
      if (APMPRunNumberAssignment(*statement, scope, manager, &result, error)) return result;
    }

    if (!manager->incrementInstructionCount(error)) return APMPRuntimeValue();
    APMPNestingGuard nesting(manager, error);
    if (!nesting.entered()) return APMPRuntimeValue();
    return statement->handler()(*statement, scope, error);
  }
  if (!manager->incrementInstructionCount(error)) return APMPRuntimeValue();
  return value;
}
// Evaluates in order; stops at the first error or the first control value and returns it;
// otherwise the last value (undefined for an empty list).
APMPRuntimeValue APMPExecuteStatements(std::span<const APMPRuntimeValue> statements,
                                       APMPScope* scope, APMPError* error);
// The element at `index` of a block as a statement to run: undefined for a hole, or for a place
// the block no longer has (a program may shorten a block while it runs).
inline APMPRuntimeValue APMPBlockElement(const APMPArrayValue& block, size_t index) {
  if (index >= block.count()) return APMPRuntimeValue();
  const APMPRuntimeValue& element = block.elementAt(index);
  return element.isHole() ? APMPRuntimeValue() : element;
}
// Executes a block value's elements as a statement list (as APMPExecuteStatements). The block is
// shared, not copied: each statement is read from the array when its turn comes, so a long block
// that leaves early costs what it ran. A block the program changes while it runs is read as it
// stands at each step.
APMPRuntimeValue APMPExecuteBlock(const APMPArrayValue& block, APMPScope* scope, APMPError* error);
// The same, inline in a loop that runs its body again and again.
[[gnu::always_inline]] inline APMPRuntimeValue APMPExecuteBlockInline(const APMPArrayValue& block,
                                                                      APMPScope* scope,
                                                                      APMPError* error) {
  APMPRuntimeValue result;
  for (size_t i = 0; i < block.count(); ++i) {
    const APMPRuntimeValue& element = block.elementAt(i);
    // A statement is read where it is: it belongs to the runtime, whatever the program then does
    // to the array, and evaluating it reads the element once, first. Any other element is
    // copied: the evaluation may change the array.
    result = element.isStatement()
                 ? APMPEvaluateStatement(element, scope, error)
                 : APMPEvaluateStatement(APMPBlockElement(block, i), scope, error);
    if (error->isSet()) return APMPRuntimeValue();
    if (result.isControl()) return result;
  }
  return result;
}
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
APMPRuntimeValue APMPEvaluateStringCommand(std::u16string_view name, std::u16string_view text,
                                           std::span<const APMPRuntimeValue> arguments,
                                           APMPScope* scope, APMPError* error);
APMPRuntimeValue APMPEvaluateArrayCommand(std::u16string_view name, APMPArrayValue* array,
                                          std::span<const APMPRuntimeValue> arguments,
                                          APMPScope* scope, APMPError* error);

#endif  // MEASUREMENT_RULES_EVALUATOR_H_
