// Loop commands: for-in, for-of (each with three ways to bind the variable), the counted loop with
// per-iteration copies of its variables, and while / do-while. The instruction budget is the only
// bound on how long a loop runs.
#include "measurement/rules/evaluator.h"

namespace apmp_loop_commands {

using V = APMPRuntimeValue;

enum class Binding { kAssign, kConstant, kMutable };

// One pass over the body. Returns true to go on with the next iteration; `result` holds what the
// loop returns when it stops (undefined, or a return control value).
[[gnu::always_inline]] inline bool bodyStep(const std::vector<V>& body, APMPScope* scope, V* result,
                                            APMPError* error) {
  V value = APMPExecuteStatements(body, scope, error);
  if (error->isSet()) {
    *result = V();
    return false;
  }
  if (value.isBreak()) {
    *result = V();
    return false;
  }
  if (value.isReturn()) {
    *result = std::move(value);
    return false;
  }
  return true;
}

// A loop condition; a comparison of numbers in variables, the usual one, is done here (counted
// the same).
[[gnu::always_inline]] inline V condition(const V& statement, APMPScope* scope, APMPError* error) {
  V result;
  if (statement.isStatement() && APMPRunNumberOperation(*statement.statementPayload(), scope,
                                                        scope->objectManager(), &result)) {
    return result;
  }
  return APMPEvaluateStatement(statement, scope, error);
}

V forLoop(const APMPStatementValue& st, APMPScope* scope, APMPError* error, bool overValues,
          Binding binding) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 3, error)) return V();
  APMPValueList values;
  if (!APMPEvaluateArguments(args, scope, &values, error)) return V();
  APMPObjectManager* manager = scope->objectManager();
  V name = values[0];
  if (!name.isString()) {
    std::u16string text = name.stringValueOrError(error);
    if (error->isSet()) return V();
    name = manager->makeString(std::move(text), error);
    if (error->isSet()) return V();
  }
  const V& object = values[1];
  std::vector<V> items;
  if (overValues) {
    if (object.isString()) {
      const std::u16string& text = object.stringPayload();
      if (!manager->chargeWork(text.size(), error)) return V();
      items.reserve(text.size());
      for (char16_t unit : text)
        items.push_back(manager->makeString(std::u16string(1, unit), error));
    } else if (APMPArrayValue* array = object.asArray()) {
      if (!manager->chargeWork(array->count(), error)) return V();
      items = array->allElements();
    } else {
      APMPSetError(error, kAPMPErrorNotIterable);
      return V();
    }
  } else {
    if (object.isString()) {
      size_t n = object.stringPayload().size();
      if (!manager->chargeWork(n, error)) return V();
      for (size_t i = 0; i < n; ++i) {
        std::string digits = std::to_string(i);
        items.push_back(manager->makeString(std::u16string(digits.begin(), digits.end()), error));
      }
    } else if (APMPArrayValue* array = object.asArray()) {
      if (!manager->chargeWork(array->count(), error)) return V();
      items = array->allPropertyNames();
    } else if (APMPMapValue* map = object.asMap()) {
      items = map->allPropertyNames();
    } else if (APMPFunctionValue* function = object.asFunction()) {
      items = function->allPropertyNames();
    }
  }
  if (!values[2].isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  std::vector<V> body = values[2].asArray()->allElements();
  for (V& item : items) {
    APMPScope* iterationScope = scope;
    switch (binding) {
      case Binding::kAssign:
        scope->setValue(std::move(item), name);
        break;
      case Binding::kConstant:
        iterationScope = scope->createChildScope();
        iterationScope->addImmutableValue(std::move(item), name);
        break;
      case Binding::kMutable:
        iterationScope = scope->createChildScope();
        iterationScope->addValue(std::move(item), name);
        break;
    }
    V result;
    if (!bodyStep(body, iterationScope, &result, error)) return result;
  }
  return V();
}

V forInAssign(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return forLoop(st, s, e, false, Binding::kAssign);
}
V forInConstant(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return forLoop(st, s, e, false, Binding::kConstant);
}
V forInMutable(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return forLoop(st, s, e, false, Binding::kMutable);
}
V forOfAssign(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return forLoop(st, s, e, true, Binding::kAssign);
}
V forOfConstant(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return forLoop(st, s, e, true, Binding::kConstant);
}
V forOfMutable(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return forLoop(st, s, e, true, Binding::kMutable);
}

// Copies each named variable from `from` into a new child of `scope`.
APMPScope* copyScope(const std::vector<V>& names, APMPScope* scope, const APMPScope* from) {
  APMPScope* next = scope->createChildScope();
  for (const V& name : names) next->addValue(from->valueForName(name), name);
  return next;
}

V countedLoop(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 4, error)) return V();
  V nameBlock = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  if (!nameBlock.isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  V bodyBlock = APMPEvaluateStatement(args[3], scope, error);
  if (error->isSet()) return V();
  if (!bodyBlock.isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  APMPObjectManager* manager = scope->objectManager();
  std::vector<V> names;
  for (const V& n : nameBlock.asArray()->allElements()) {
    if (n.isString()) {
      names.push_back(n);
      continue;
    }
    std::u16string text = n.stringValueOrError(error);
    if (error->isSet()) return V();
    names.push_back(manager->makeString(std::move(text), error));
    if (error->isSet()) return V();
  }
  std::vector<V> body = bodyBlock.asArray()->allElements();
  APMPScope* iteration = copyScope(names, scope, scope);
  V test = condition(args[1], iteration, error);
  if (error->isSet()) return V();
  bool running = test.booleanValueOrError(error);
  while (running && !error->isSet()) {
    V result;
    if (!bodyStep(body, iteration, &result, error)) return result;
    iteration = copyScope(names, scope, iteration);
    APMPEvaluateStatement(args[2], iteration, error);
    if (error->isSet()) return V();
    test = condition(args[1], iteration, error);
    if (error->isSet()) return V();
    running = test.booleanValueOrError(error);
  }
  return V();
}

V whileLoop(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 4, error)) return V();
  V flag = APMPEvaluateStatement(args[2], scope, error);
  if (error->isSet()) return V();
  bool bodyFirst = flag.booleanValueOrError(error);
  if (error->isSet()) return V();
  V bodyBlock = APMPEvaluateStatement(args[3], scope, error);
  if (error->isSet()) return V();
  if (!bodyBlock.isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  std::vector<V> body = bodyBlock.asArray()->allElements();
  V result;
  if (bodyFirst && !bodyStep(body, scope, &result, error)) return result;
  while (true) {
    V test = condition(args[0], scope, error);
    if (error->isSet()) return V();
    bool running = test.booleanValueOrError(error);
    if (error->isSet() || !running) return V();
    if (!bodyStep(body, scope, &result, error)) return result;
    APMPEvaluateStatement(args[1], scope, error);
    if (error->isSet()) return V();
  }
}

constexpr APMPCommandEntry kCommands[] = {
    {47, &forInAssign},   {54, &forInConstant}, {55, &forInMutable}, {64, &forOfAssign},
    {65, &forOfConstant}, {66, &forOfMutable},  {63, &countedLoop},  {42, &whileLoop},
};

}  // namespace apmp_loop_commands

std::span<const APMPCommandEntry> APMPLoopCommands() { return apmp_loop_commands::kCommands; }
