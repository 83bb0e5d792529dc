/*
 * Builds and runs the statements of an interpreted rules program. Each APMPStatementValue resolves
 * its handler when it is constructed and precomputes its shape and operand data for fast paths.
 * Handlers come from a table that Registrar fills once by decimal command number; any other name
 * falls back to calling a program function of that name. APMPRunStatement runs one handler under a
 * nesting guard, and the execute functions walk statement lists, stopping at the first error or
 * control value. Helpers evaluate argument lists and check counts through a shared APMPError,
 * which callers test after each step, and method calls dispatch on the receiver's kind.
 */
#include "measurement/rules/evaluator.h"

#include <array>

// ---- Statements ----

APMPStatementValue::APMPStatementValue(APMPRuntimeValue name,
                                       std::vector<APMPRuntimeValue> arguments)
    : name_(std::move(name)),
      arguments_(std::move(arguments)),
      handler_(APMPCommandForName(name_.stringPayload())),
      shape_(shapeOf(name_.stringPayload(), arguments_)) {
  // shapeOf only picks this shape when arguments_[1] is a statement with a number operation, so
  // dereferencing it here is sound; otherwise the in-place fields keep their defaults.
  if (shape_ == Shape::kNumberAssignment) {
    const APMPStatementValue* operation = arguments_[1].statementPayload();
    if (operation->hasSimpleArguments()) {
      // The assignment and its name, then the operation one level deeper and its arguments one
      // more.
      inPlaceOperation_ = operation;
      // For example, an operation on two literals has argument cost 2, giving 5 and two levels;
      // with one literal and one short name read the cost is 3 + 1 + 2 = 6 and there are three
      // levels.
      inPlaceCost_ = 3 + operation->argumentCost();
      inPlaceLevels_ = operation->argumentsNest() ? 3 : 2;
    }
  }
  // A few arguments at most: each kind of command checks its own count.
  if (arguments_.size() > 8) return;
  int32_t cost = 0;
  bool nest = false;
  for (const APMPRuntimeValue& argument : arguments_) {
    if (!argument.isStatement()) {
      cost += 1;
      continue;
    }
    const APMPStatementValue* read = argument.statementPayload();
    // Any statement argument other than a name read, or a read of a name longer than
    // kAPMPShortName, disqualifies the whole list.
    if (!read->isNameRead() || read->arguments()[0].stringPayload().size() > kAPMPShortName) {
      return;
    }
    // A name read costs two, the read and its name, and adds a level of nesting.
    cost += 2;
    nest = true;
  }
  simpleArguments_ = true;
  argumentsNest_ = nest;
  argumentCost_ = cost;
  // Number operations and operands are only recorded for two-argument statements.
  if (arguments_.size() != 2) return;
  numberOperation_ = numberOperationOf(name_.stringPayload());
  for (size_t i = 0; i < 2; ++i) {
    const APMPRuntimeValue& argument = arguments_[i];
    if (argument.isStatement()) {
      const APMPStatementValue* read = argument.statementPayload();
      // A name read becomes a pointer to its name plus its cached slot, and a literal becomes a
      // pointer to itself with no slot. Both point into argument vectors owned by statements, so
      // they stay valid only while those vectors are unchanged.
      operands_[i] = {&read->arguments()[0], read->nameSlot()};
    } else {
      operands_[i] = {&argument, nullptr};
    }
  }
}

// A linear search over a fixed table. Two names map to kEqual and two to kNotEqual, and any name
// not listed gives kNone.
APMPStatementValue::NumberOperation APMPStatementValue::numberOperationOf(
    std::u16string_view name) {
  static constexpr struct {
    std::u16string_view name;
    NumberOperation operation;
  } kOperations[] = {
      {u"0", NumberOperation::kAdd},        {u"37", NumberOperation::kSubtract},
      {u"26", NumberOperation::kMultiply},  {u"10", NumberOperation::kDivide},
      {u"25", NumberOperation::kRemainder}, {u"23", NumberOperation::kLess},
      {u"24", NumberOperation::kAtMost},    {u"18", NumberOperation::kGreater},
      {u"19", NumberOperation::kAtLeast},   {u"12", NumberOperation::kEqual},
      {u"20", NumberOperation::kEqual},     {u"29", NumberOperation::kNotEqual},
      {u"21", NumberOperation::kNotEqual},
  };
  for (const auto& entry : kOperations) {
    if (entry.name == name) return entry.operation;
  }
  return NumberOperation::kNone;
}

APMPStatementValue::Shape APMPStatementValue::shapeOf(
    std::u16string_view name, const std::vector<APMPRuntimeValue>& arguments) {
  // A name read needs exactly one string argument.
  if (name == u"15" && arguments.size() == 1 && arguments[0].isString()) return Shape::kNameRead;
  // A return is recognised by its name alone; returnDatum checks its argument count later.
  if (name == u"36") return Shape::kReturn;
  // The value side must itself be a statement that carries a number operation.
  if (name == u"3" && arguments.size() == 2 && arguments[0].isString() &&
      arguments[1].isStatement() &&
      arguments[1].statementPayload()->numberOperation() != NumberOperation::kNone) {
    return Shape::kNumberAssignment;
  }
  return Shape::kOther;
}

// ---- Registrar ----

namespace {

// The size of the handler table, so valid command numbers run from 0 to 66.
constexpr int kCommandCount = 67;

// The function-call fallback: a program function of that name, else nothing at all.
APMPRuntimeValue callFunctionByName(const APMPStatementValue& statement, APMPScope* scope,
                                    APMPError* error) {
  // The cached slot is passed with the name, and if the name is not bound to a function the result
  // is undefined.
  APMPRuntimeValue callee = scope->valueForName(statement.nameValue(), statement.nameSlot());
  if (APMPFunctionValue* function = callee.asFunction()) {
    return function->invokeWithArguments(statement.arguments(), scope, error);
  }
  return APMPRuntimeValue::undefined();
}

struct Registrar {
  // Value-initialised, so any number that no table registers stays null and falls back to a
  // function call.
  std::array<APMPCommandHandler, kCommandCount> handlers{};

  Registrar() {
    // In the registration order of the evaluators; no two share a name.
    for (auto table :
         {APMPBitwiseCommands(), APMPComparisonCommands(), APMPControlCommands(),
          APMPLogicalCommands(), APMPLoopCommands(), APMPMathCommands(), APMPVariableCommands()}) {
      // If two tables used the same number, the later one would overwrite the earlier.
      for (const APMPCommandEntry& entry : table) handlers[entry.number] = entry.handler;
    }
  }
};

const Registrar& registrar() {
  // The Registrar is heap allocated and never destroyed, so it stays usable during static
  // destruction; initialising a function-local static is thread-safe since C++11.
  static const Registrar* const instance = new Registrar;
  return *instance;
}

// The number of a name written exactly as a decimal "0" to "66" (no sign, no leading zero).
int commandNumber(std::u16string_view name) {
  // For example, "7" gives 7 and "42" gives 42, while "07", "67", "-1" and "" all give -1.
  if (name.empty() || name.size() > 2) return -1;
  if (name.size() == 2 && name[0] == u'0') return -1;
  int n = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') return -1;
    n = n * 10 + (c - u'0');
  }
  return n < kCommandCount ? n : -1;
}

}  // namespace

APMPCommandHandler APMPCommandForName(std::u16string_view name) {
  int number = commandNumber(name);
  // A number in range with no registered handler also falls back.
  if (number >= 0 && registrar().handlers[number] != nullptr) {
    return registrar().handlers[number];
  }
  return &callFunctionByName;
}

std::vector<std::u16string> APMPAllSupportedCommands() {
  std::vector<std::u16string> names;
  for (int n = 0; n < kCommandCount; ++n) {
    if (registrar().handlers[n] != nullptr) {
      // std::to_string yields ASCII digits, so widening each char to char16_t is exact.
      std::string digits = std::to_string(n);
      names.emplace_back(digits.begin(), digits.end());
    }
  }
  return names;
}

// ---- Evaluation ----

APMPRuntimeValue APMPRunStatement(const APMPStatementValue* statement, APMPScope* scope,
                                  APMPError* error) {
  APMPNestingGuard nesting(scope->objectManager(), error);
  // If the guard refuses entry, the handler is skipped and a default value is returned.
  if (!nesting.entered()) return APMPRuntimeValue();
  return statement->handler()(*statement, scope, error);
}

APMPRuntimeValue APMPExecuteStatements(std::span<const APMPRuntimeValue> statements,
                                       APMPScope* scope, APMPError* error) {
  const size_t n = statements.size();
  for (size_t i = 0; i < n; ++i) {
    APMPRuntimeValue result = APMPEvaluateStatement(statements[i], scope, error);
    // The error is checked before the result, so a failing statement's value is never returned.
    if (error->isSet()) return APMPRuntimeValue();
    // A control value ends the list early and is passed up. Otherwise only the last statement's
    // value is the result, and an empty list gives a default value.
    if (result.isControl() || i + 1 == n) return result;
  }
  return APMPRuntimeValue();
}

APMPRuntimeValue APMPExecuteBlock(const APMPArrayValue& block, APMPScope* scope, APMPError* error) {
  return APMPExecuteBlockInline(block, scope, error);
}

namespace {

// What a return statement at the top of a function body gives the call: its datum, without the
// return value that the call would unwrap at once. Counts, nests and fails as the statement does.
APMPRuntimeValue returnDatum(const APMPStatementValue* statement, APMPScope* scope,
                             APMPError* error) {
  APMPObjectManager* manager = scope->objectManager();
  // The instruction is counted before the guard, matching what running the return statement itself
  // would do.
  if (!manager->incrementInstructionCount(error)) return APMPRuntimeValue();
  APMPNestingGuard nesting(manager, error);
  if (!nesting.entered()) return APMPRuntimeValue();
  auto args = statement->arguments();
  // More than one argument sets an error, while no argument yields a default value with no error.
  if (!APMPArgumentCountAtMost(args.size(), 1, error) || args.empty()) return APMPRuntimeValue();
  APMPRuntimeValue datum = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return APMPRuntimeValue();
  return datum;
}

}  // namespace

APMPRuntimeValue APMPExecuteFunctionBody(std::span<const APMPRuntimeValue> statements,
                                         APMPScope* scope, APMPError* error) {
  APMPRuntimeValue result;
  for (const APMPRuntimeValue& statement : statements) {
    // Only a return written directly in the body takes this shortcut; returns nested inside other
    // statements arrive as control values and are unwrapped below.
    if (statement.isStatement() && statement.statementPayload()->isReturn()) {
      return returnDatum(statement.statementPayload(), scope, error);
    }
    result = APMPEvaluateStatement(statement, scope, error);
    if (error->isSet()) return APMPRuntimeValue();
    // Any control value ends the body, including one that is not a return.
    if (result.isControl()) break;
  }
  // A return gives its data, and other control values pass through to the caller unchanged.
  if (result.isReturn()) return result.controlData();
  return result;
}

bool APMPEvaluateArguments(std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                           APMPValueList* out, APMPError* error) {
  out->clear();
  // Memory is reserved and reported only when the capacity falls short; for example, 10 arguments
  // report 10 * sizeof(APMPRuntimeValue) bytes.
  if (arguments.size() > out->capacity()) {
    // A long list (an array passed as the arguments) is fresh memory for the call's length.
    scope->objectManager()->noteTransientCopy(arguments.size() * sizeof(APMPRuntimeValue));
    out->reserve(arguments.size());
  }
  for (const APMPRuntimeValue& argument : arguments) {
    out->push_back(APMPEvaluateStatement(argument, scope, error));
    // On error, out keeps the values evaluated so far.
    if (error->isSet()) return false;
  }
  return true;
}

bool APMPArgumentCountEquals(size_t count, size_t n, APMPError* error) {
  if (count == n) return true;
  // All three count checks set the same error code on failure.
  APMPSetError(error, kAPMPErrorArgumentCount);
  return false;
}

bool APMPArgumentCountAtLeast(size_t count, size_t n, APMPError* error) {
  if (count >= n) return true;
  APMPSetError(error, kAPMPErrorArgumentCount);
  return false;
}

bool APMPArgumentCountAtMost(size_t count, size_t n, APMPError* error) {
  if (count <= n) return true;
  APMPSetError(error, kAPMPErrorArgumentCount);
  return false;
}

// ---- Method calls ----

APMPRuntimeValue APMPApplyBaseMethod(const APMPRuntimeValue& receiver, std::u16string_view name,
                                     APMPScope* scope, APMPError* error) {
  if (name == u"toString") {
    // A local error lets a failure of textOf be copied out only when no earlier error is set,
    // which keeps the first error.
    APMPError local;
    APMPText text = scope->objectManager()->textOf(receiver, &local);
    if (local) {
      if (!error->isSet()) *error = local;
      return APMPRuntimeValue();
    }
    return scope->objectManager()->makeString(std::move(text).take(), error);
  }
  APMPSetError(error, kAPMPErrorUnknownMethod);
  return APMPRuntimeValue();
}

APMPRuntimeValue APMPApplyMethod(const APMPRuntimeValue& receiver, std::u16string_view name,
                                 std::span<const APMPRuntimeValue> arguments, APMPScope* scope,
                                 APMPError* error) {
  // A string receiver passes its payload to the string command evaluator, and any kind not listed
  // falls through to the base methods.
  switch (receiver.kind()) {
    case APMPRuntimeValue::Kind::kString:
      return APMPEvaluateStringCommand(name, receiver.stringPayload(), arguments, scope, error);
    case APMPRuntimeValue::Kind::kArray:
      return receiver.asArray()->applyWithName(name, arguments, scope, error);
    case APMPRuntimeValue::Kind::kMap:
      return receiver.asMap()->applyWithName(name, arguments, scope, error);
    case APMPRuntimeValue::Kind::kFunction:
      return receiver.asFunction()->applyWithName(name, arguments, scope, error);
    // Undefined and null have no methods at all, not even toString.
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      APMPSetError(error, kAPMPErrorMethodOfNothing);
      return APMPRuntimeValue();
    default:
      return APMPApplyBaseMethod(receiver, name, scope, error);
  }
}
