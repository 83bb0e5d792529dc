// Loop commands: for-in, for-of (each with three ways to bind the variable), the counted loop with
// per-iteration copies of its variables, and while / do-while. The instruction budget bounds how
// long a loop runs; the memory a loop takes for itself (its items, each iteration's scope) is
// checked against the memory budget at each iteration.
#include <algorithm>

#include "measurement/rules/evaluator.h"
#include "platform/foundation/process_allocator.h"

namespace apmp_loop_commands {

using V = APMPRuntimeValue;

enum class Binding { kAssign, kConstant, kMutable };

// One pass over the body, a block read where it is (APMPExecuteBlock). Returns true to go on with
// the next iteration; `result` holds what the loop returns when it stops (undefined, or a return
// control value).
[[gnu::always_inline]] inline bool bodyStep(const APMPArrayValue& body, APMPScope* scope, V* result,
                                            APMPError* error) {
  V value = APMPExecuteBlock(body, scope, error);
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

// A scope lent by the manager for one loop iteration (APMPObjectManager::acquireFrame): it goes
// back when the next iteration's scope replaces it or the loop ends, so a loop holds one
// iteration's scope at a time unless a function made in it keeps it.
class IterationScope {
 public:
  explicit IterationScope(APMPObjectManager* manager) : manager_(manager) {}
  IterationScope(const IterationScope&) = delete;
  IterationScope& operator=(const IterationScope&) = delete;
  ~IterationScope() {
    if (scope_ != nullptr) manager_->releaseFrame(scope_);
  }
  APMPScope* get() const { return scope_; }
  // A new scope under `parent`; the current one stays until replace().
  APMPScope* make(APMPScope* parent) { return manager_->acquireFrame(parent); }
  void replace(APMPScope* next) {
    if (scope_ != nullptr) manager_->releaseFrame(scope_);
    scope_ = next;
  }

 private:
  APMPObjectManager* manager_;
  APMPScope* scope_ = nullptr;
};

// The decimal text of an index.
std::u16string indexText(size_t i) {
  std::string digits = std::to_string(i);
  return std::u16string(digits.begin(), digits.end());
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
    APMPText text = manager->textOf(name, error);
    if (error->isSet()) return V();
    name = manager->makeString(std::move(text).take(), error);
    if (error->isSet()) return V();
  }
  const V& object = values[1];
  // What the loop walks, fixed before the first iteration: the text of a string, a copy of an
  // array's elements (or of its named properties, then its indices), or the names of a map or a
  // function. Each item is made when its iteration starts, so the loop never holds more than
  // the walk's fixed part and one item.
  // The text is read where it is: `values` holds the string for the whole loop.
  std::u16string_view text;
  std::vector<V> elements;
  std::vector<V> names;
  size_t indexCount = 0;
  bool overText = false;
  if (object.isString()) {
    overText = true;
    text = object.stringPayload();
    if (!manager->chargeWork(text.size(), error)) return V();
  } else if (APMPArrayValue* array = object.asArray()) {
    // The walk over the list, and the copy of its items: a list's worth of new slots, checked
    // against the memory budget before they are taken, and written a step at a time, each step
    // counted toward the fuse (a copy of 2^20 items is 16 MiB of fresh pages, tens of
    // milliseconds on a busy machine).
    if (!manager->chargeWork(array->count(), error)) return V();
    if (!overValues) {
      for (const V& element : array->elements()) indexCount += element.isHole() ? 0 : 1;
    }
    const size_t copied = overValues ? array->count() : indexCount;
    if (!manager->chargeWork(copied * APMPObjectManager::kElementWork, error)) return V();
    if (!manager->memoryFits(copied * sizeof(V), error)) return V();
    if (!overValues) {
      if (const APMPPropertyMap* properties = array->namedProperties()) {
        names = properties->allNames();
      }
    }
    // The items, or the indices of the elements that are not holes, in order.
    elements.reserve(copied);
    platform::adviseLargePages(elements.data(), elements.capacity() * sizeof(V));
    constexpr size_t kCopyStep = size_t{1} << 16;
    for (size_t from = 0; from < array->count();) {
      const size_t to = std::min(array->count(), from + kCopyStep);
      manager->noteTransientCopy((to - from) * sizeof(V));
      if (manager->fuseBlown()) {
        APMPSetError(error, kAPMPErrorResourceLimit);
        return V();
      }
      for (size_t i = from; i < to; ++i) {
        const V& element = array->elementAt(i);
        if (overValues) {
          elements.push_back(element.isHole() ? V() : element);
        } else if (!element.isHole()) {
          elements.push_back(V::number(static_cast<double>(i)));
        }
      }
      from = to;
    }
  } else if (overValues) {
    APMPSetError(error, kAPMPErrorNotIterable);
    return V();
  } else if (APMPMapValue* map = object.asMap()) {
    names = map->allPropertyNames();
  } else if (APMPFunctionValue* function = object.asFunction()) {
    names = function->allPropertyNames();
  }
  // Copying the names is work by their number, whatever the loop then does with them.
  if (!manager->chargeWork(names.size(), error)) return V();
  // The copies are memory too, held for the whole loop.
  struct Transient {
    APMPObjectManager* manager;
    size_t bytes;
    ~Transient() { manager->giveTransientMemory(bytes); }
  } copies{manager, (elements.size() + names.size()) * sizeof(V)};
  manager->chargeTransientMemory(copies.bytes);
  if (!manager->checkMemory(error)) return V();
  if (!values[2].isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  const APMPArrayValue& body = *values[2].asArray();
  const size_t count = overText ? text.size() : names.size() + elements.size();
  IterationScope iteration(manager);
  for (size_t i = 0; i < count; ++i) {
    V item;
    if (overText) {
      item = manager->makeString(overValues ? std::u16string(1, text[i]) : indexText(i), error);
    } else if (i < names.size()) {
      item = std::move(names[i]);
    } else if (overValues) {
      item = std::move(elements[i - names.size()]);
    } else {
      item = manager->makeString(
          indexText(static_cast<size_t>(elements[i - names.size()].numberPayload())), error);
    }
    if (error->isSet()) return V();
    APMPScope* iterationScope = scope;
    switch (binding) {
      case Binding::kAssign:
        scope->setValue(std::move(item), name);
        break;
      case Binding::kConstant:
        iterationScope = iteration.make(scope);
        iteration.replace(iterationScope);
        iterationScope->addImmutableValue(std::move(item), name);
        break;
      case Binding::kMutable:
        iterationScope = iteration.make(scope);
        iteration.replace(iterationScope);
        iterationScope->addValue(std::move(item), name);
        break;
    }
    // The item and the binding are memory and work of the loop itself, before any evaluation:
    // a loop with an empty body still stops at the budgets.
    if (!manager->checkMemory(error) ||
        !manager->chargeWork(APMPObjectManager::kIterationWork, error)) {
      return V();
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

// Copies each named variable from `from` into a new iteration scope under `scope`, which
// replaces the current one.
APMPScope* copyScope(const std::vector<V>& names, APMPScope* scope, const APMPScope* from,
                     IterationScope* iteration) {
  APMPScope* next = iteration->make(scope);
  for (const V& name : names) next->addValue(from->valueForName(name), name);
  iteration->replace(next);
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
    APMPText text = manager->textOf(n, error);
    if (error->isSet()) return V();
    names.push_back(manager->makeString(std::move(text).take(), error));
    if (error->isSet()) return V();
  }
  const APMPArrayValue& body = *bodyBlock.asArray();
  IterationScope scopes(manager);
  APMPScope* iteration = copyScope(names, scope, scope, &scopes);
  V test = condition(args[1], iteration, error);
  if (error->isSet()) return V();
  bool running = test.booleanValueOrError(error);
  while (running && !error->isSet()) {
    V result;
    if (!bodyStep(body, iteration, &result, error)) return result;
    iteration = copyScope(names, scope, iteration, &scopes);
    if (!manager->checkMemory(error)) return V();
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
  const APMPArrayValue& body = *bodyBlock.asArray();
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
