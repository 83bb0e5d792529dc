// Control commands: method calls, blocks, functions, conditionals, switch, sequence, break,
// continue and return. Each command evaluates its own arguments, when and where it needs them.
#include "measurement/rules/evaluator.h"

namespace apmp_control_commands {

using V = APMPRuntimeValue;

// Evaluates all three arguments: the receiver, the method name and the argument block. The name
// must be a string and the block an array, or an argument-type error is set. The block's length is
// charged as work before its elements are copied, so an over-budget block fails without copying.
V methodCall(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 3, error)) return V();
  APMPValueList values;
  if (!APMPEvaluateArguments(args, scope, &values, error)) return V();
  if (!values[1].isString() || !values[2].isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  // The argument block's elements are copied (the call may change the array), and the copy is
  // work by its length; a long method name is read at each look-up of it.
  APMPObjectManager* manager = scope->objectManager();
  const APMPArrayValue* block = values[2].asArray();
  if (!manager->chargeWork(block->count(), error)) return V();
  const std::u16string_view name = values[1].stringPayload();
  manager->chargeLongText(name.size());
  // Copied beside the call's own values: a short block takes no allocation.
  APMPValueList arguments;
  arguments.reserve(block->count());
  for (const V& element : block->elements()) {
    // A hole in the block is passed as a default value.
    arguments.push_back(element.isHole() ? V() : element);
  }
  manager->noteTransientCopy(arguments.size() * sizeof(V));
  return APMPApplyMethod(values[0], name, arguments, scope, error);
}

// Runs its arguments as statements in a new child scope, so names they declare stay in it; it
// checks no argument count.
V scopedBlock(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  return APMPExecuteStatements(st.arguments(), scope->createChildScope(), error);
}

// Break and continue only make control values; the loop or switch that receives one decides what
// happens.
V breakCommand(const APMPStatementValue& st, APMPScope*, APMPError* error) {
  if (!APMPArgumentCountEquals(st.arguments().size(), 0, error)) return V();
  return V::breakValue();
}

V continueCommand(const APMPStatementValue& st, APMPScope*, APMPError* error) {
  if (!APMPArgumentCountEquals(st.arguments().size(), 0, error)) return V();
  return V::continueValue();
}

// Runs the statements of a block value in `scope`, shared rather than copied (APMPExecuteBlock).
V runBlock(const V& block, APMPScope* scope, APMPError* error) {
  return APMPExecuteBlock(*block.asArray(), scope, error);
}

// Evaluates its one argument and runs the resulting array in the current scope itself, not in a
// child scope as scopedBlock does; a non-array sets an argument-type error.
V inlineBlock(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(st.arguments().size(), 1, error)) return V();
  V block = APMPEvaluateStatement(st.arguments()[0], scope, error);
  if (error->isSet()) return V();
  if (!block.isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  return runBlock(block, scope, error);
}

// Needs at least two arguments: a name, a parameter block, then any number of body statements.
// Returns nullptr whenever an error is set.
APMPFunctionValue* makeFunction(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountAtLeast(args.size(), 2, error)) return nullptr;
  APMPObjectManager* manager = scope->objectManager();
  // The name is used as written, not evaluated; a non-string is turned into a string through its
  // text.
  V name = args[0];
  if (!name.isString()) {
    APMPText text = manager->textOf(name, error);
    if (error->isSet()) return nullptr;
    name = manager->makeString(std::move(text).take(), error);
    if (error->isSet()) return nullptr;
  }
  V parameterBlock = APMPEvaluateStatement(args[1], scope, error);
  if (error->isSet()) return nullptr;
  if (!parameterBlock.isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return nullptr;
  }
  std::vector<V> parameters;
  // Each non-string parameter is converted the same way, so the list holds only strings.
  for (const V& p : parameterBlock.asArray()->allElements()) {
    if (p.isString()) {
      parameters.push_back(p);
      continue;
    }
    APMPText text = manager->textOf(p, error);
    if (error->isSet()) return nullptr;
    parameters.push_back(manager->makeString(std::move(text).take(), error));
    if (error->isSet()) return nullptr;
  }
  // The body is every argument from the third on, passed with the defining scope.
  return manager->functionValue(std::move(name), std::move(parameters), args.subspan(2), scope);
}

V functionExpression(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  return V::object(makeFunction(st, scope, error));
}

// Makes the same function as functionExpression, then also binds it under its name in the current
// scope.
V functionDeclaration(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  APMPFunctionValue* function = makeFunction(st, scope, error);
  if (function == nullptr) return V();
  V value = V::object(function);
  scope->setValue(value, function->functionNameValue());
  return value;
}

// Evaluates each argument in order and answers the last value. Only that last value is checked for
// a control value, which becomes an argument-type error: a sequence ending in break fails, while
// one with an earlier break goes on.
V sequence(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountAtLeast(args.size(), 1, error)) return V();
  V result;
  for (const V& arg : args) {
    result = APMPEvaluateStatement(arg, scope, error);
    if (error->isSet()) return V();
  }
  if (result.isControl()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  return result;
}

// Takes one to three arguments: condition, true branch, false branch. A missing branch answers a
// default value; with two arguments and a false condition, index 2 is past the end. An array
// result is run as a block in the current scope.
V ifCommand(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (args.empty() || args.size() > 3) {
    APMPSetError(error, kAPMPErrorArgumentCount);
    return V();
  }
  V condition = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  bool taken = condition.booleanValueOrError(error);
  if (error->isSet()) return V();
  size_t branch = taken ? 1 : 2;
  if (branch >= args.size()) return V();
  V result = APMPEvaluateStatement(args[branch], scope, error);
  if (error->isSet()) return V();
  if (result.isArray()) return runBlock(result, scope, error);
  return result;
}

// Makes an array of the statements themselves, unevaluated, after charging one work unit per
// statement.
V blockLiteral(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  // The new array copies the statements: work by their number, for one evaluation.
  APMPObjectManager* manager = scope->objectManager();
  if (!manager->chargeWork(args.size(), error)) return V();
  return V::object(manager->arrayValueOf(std::span<const V>(args.data(), args.size()), error));
}

// Takes at most one argument; with none, the return value wraps a default value.
V returnCommand(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountAtMost(args.size(), 1, error)) return V();
  APMPValueList values;
  APMPEvaluateArguments(args, scope, &values, error);
  // A failing argument still makes the control value; the error stays set.
  return V::returnValue(values.empty() ? V() : values[0]);
}

// Takes three arguments, all evaluated first: the discriminant, a case list and a body list;
// either list not being an array sets kAPMPErrorArgumentCount.
V switchCommand(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 3, error)) return V();
  APMPValueList values;
  if (!APMPEvaluateArguments(args, scope, &values, error)) return V();
  if (!values[1].isArray() || !values[2].isArray()) {
    APMPSetError(error, kAPMPErrorArgumentCount);
    return V();
  }
  const V& discriminant = values[0];
  // The case and body lists are read where they are, one element at a time, as blocks are
  // (APMPExecuteBlock): a long list costs what the switch looks at, not a copy at each run. Their
  // lengths are taken once, at the start.
  const APMPArrayValue& cases = *values[1].asArray();
  const APMPArrayValue& bodies = *values[2].asArray();
  const size_t caseCount = cases.count();
  const size_t bodyCount = bodies.count();
  bool matched = false;
  // Cases are evaluated and compared strictly only until one matches; after that, each later body
  // runs without its case being looked at. A break ends the switch with a default value, while
  // continue or return is passed out.
  for (size_t i = 0; i < caseCount; ++i) {
    if (!matched) {
      V candidate = APMPEvaluateStatement(APMPBlockElement(cases, i), scope, error);
      if (error->isSet()) return V();
      if (!scope->objectManager()->chargeComparison(candidate, discriminant, error)) return V();
      if (!APMPValuesStrictlyEqual(candidate, discriminant)) continue;
      matched = true;
    }
    // A matched case past the last body runs nothing.
    if (i >= bodyCount) continue;
    V result = APMPEvaluateStatement(APMPBlockElement(bodies, i), scope, error);
    if (error->isSet()) return V();
    if (result.isBreak()) return V();
    if (result.isControl()) return result;
  }
  // A body list one longer than the cases ends with a default body, which runs after the loop
  // whether or not a case matched. With discriminant 1, cases [1, 2] and bodies [b0, b1, b2], and
  // no break, b0, b1 and b2 all run.
  if (bodyCount == caseCount + 1) {
    V result = APMPEvaluateStatement(APMPBlockElement(bodies, caseCount), scope, error);
    if (error->isSet()) return V();
    // From the default body only continue and return pass out; break or a plain value answers a
    // default value.
    if (result.isContinue() || result.isReturn()) return result;
  }
  return V();
}

// Requires all three arguments, evaluates only the chosen branch and returns its value as it is;
// unlike ifCommand, an array result is not run.
V conditional(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 3, error)) return V();
  V condition = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  bool taken = condition.booleanValueOrError(error);
  if (error->isSet()) return V();
  return APMPEvaluateStatement(args[taken ? 1 : 2], scope, error);
}

constexpr APMPCommandEntry kCommands[] = {
    {2, &methodCall},     {53, &scopedBlock}, {4, &breakCommand},        {6, &continueCommand},
    {5, &inlineBlock},    {9, &inlineBlock},  {51, &functionExpression}, {50, &functionDeclaration},
    {13, &sequence},      {22, &ifCommand},   {46, &blockLiteral},       {36, &returnCommand},
    {38, &switchCommand}, {39, &conditional},
};

}  // namespace apmp_control_commands

std::span<const APMPCommandEntry> APMPControlCommands() { return apmp_control_commands::kCommands; }
