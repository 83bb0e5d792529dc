// Loop commands: for-in, for-of (each with three ways to bind the variable), the counted loop with
// per-iteration copies of its variables, and while / do-while. The instruction budget bounds how
// long a loop runs; the memory a loop takes for itself (its items, each iteration's scope) is
// checked against the memory budget at each iteration.
#include <algorithm>
#include <optional>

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
  V value = APMPExecuteBlockInline(body, scope, error);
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

// The items a loop over a list reads, in order: its values (holes read as undefined), or the
// indices of its elements that are not holes. They are read from the list itself while nothing
// changes it, and copied, what is left of them, before the list first changes (or at the start,
// when the manager walks as many lists in place as it may), so the loop goes on over the list as
// it was. The copy was charged with the loop (work and memory, at its start, as if made then);
// it is written a step of 65,536 positions at a time, each counted toward the fuse, and a copy
// the fuse cut ends the loop with code 19. Its storage is charged as what it takes
// (copyBytes).
class ListItems final : public APMPListWalk {
 public:
  // `count`: how many items the loop reads.
  ListItems(APMPObjectManager* manager, const APMPArrayValue* list, bool values, size_t count)
      : APMPListWalk(list), manager_(manager), values_(values), left_(count) {}
  ~ListItems() override {
    if (inPlace_) manager_->endListWalk(this);
  }
  // False with code 19 when a copy at the start was cut.
  bool begin(APMPError* error) {
    inPlace_ = manager_->beginListWalk(this);
    if (!inPlace_) copyRest();
    return readable(error);
  }
  // The next item (an index as a number); false with code 19 when the copy was cut.
  bool next(V* item, APMPError* error) {
    if (!readable(error)) return false;
    --left_;
    if (copied_) {
      *item = std::move(copy_[read_++]);
      return true;
    }
    // In place, the list is as it was at the start (each change tells the walk first), so what
    // is left to read is there; the bound is kept whatever happens.
    const APMPArrayValue& list = *this->list();
    const size_t count = list.count();
    while (!values_ && at_ < count && list.elementAt(at_).isHole()) ++at_;
    if (at_ >= count) {
      APMPSetError(error, kAPMPErrorResourceLimit);
      return false;
    }
    if (values_) {
      const V& element = list.elementAt(at_++);
      *item = element.isHole() ? V() : element;
      return true;
    }
    *item = V::number(static_cast<double>(at_++));
    return true;
  }
  void listWillChange() override {
    inPlace_ = false;
    copyRest();
  }

 private:
  bool readable(APMPError* error) const {
    if (!cut_) return true;
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  void copyRest() {
    copied_ = true;
    const APMPArrayValue& list = *this->list();
    copy_.reserve(left_);
    constexpr size_t kCopyStep = size_t{1} << 16;
    for (size_t from = at_; from < list.count();) {
      const size_t to = std::min(list.count(), from + kCopyStep);
      manager_->noteTransientCopy((to - from) * sizeof(V));
      if (manager_->fuseBlown()) {
        cut_ = true;
        return;
      }
      for (size_t i = from; i < to; ++i) {
        const V& element = list.elementAt(i);
        if (values_) {
          copy_.push_back(element.isHole() ? V() : element);
        } else if (!element.isHole()) {
          copy_.push_back(V::number(static_cast<double>(i)));
        }
      }
      from = to;
    }
  }

  APMPObjectManager* manager_;
  const bool values_;
  // Items still to read; the list's position in place; the copy and where in it.
  size_t left_;
  size_t at_ = 0;
  // Written whole in the steps that follow its reserve, and dropped with the loop. Its pages are
  // fresh every time: a long copy takes whole 2 MiB blocks of its own, backed by large pages
  // (in 4 KiB pages their faults cost several times the copy itself).
  std::vector<V, platform::LargeBlockAllocator<V>> copy_;
  size_t read_ = 0;
  bool inPlace_ = false;
  bool copied_ = false;
  bool cut_ = false;
};

// The storage of a copy of `items` items (whole large blocks from 4 MiB up).
size_t copyBytes(size_t items) { return platform::largeBlockBytes(items * sizeof(V)); }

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
  // What the loop walks, fixed before the first iteration: the text of a string, the items of an
  // array (its values, or its named properties, then its indices), or the names of a map or a
  // function. Each item is made when its iteration starts, so the loop never holds more than
  // the walk's fixed part and one item.
  // The text is read where it is: `values` holds the string for the whole loop, and the list.
  std::u16string_view text;
  std::optional<ListItems> items;
  size_t itemCount = 0;
  std::vector<V> names;
  bool overText = false;
  if (object.isString()) {
    overText = true;
    text = object.stringPayload();
    if (!manager->chargeWork(text.size(), error)) return V();
  } else if (APMPArrayValue* array = object.asArray()) {
    // The walk over the list, and the copy of its items, charged as taken at the start whether
    // the loop reads the list in place or not: a list's worth of slots, work and memory checked
    // before the first iteration, so what the loop is charged never depends on what the body
    // does.
    if (!manager->chargeWork(array->count(), error)) return V();
    if (overValues) {
      itemCount = array->count();
    } else {
      for (const V& element : array->elements()) itemCount += element.isHole() ? 0 : 1;
    }
    if (!manager->chargeWork(itemCount * APMPObjectManager::kElementWork, error)) return V();
    if (!manager->memoryFits(copyBytes(itemCount), error)) return V();
    if (!overValues) {
      if (const APMPPropertyMap* properties = array->namedProperties()) {
        names = properties->allNames();
      }
    }
    items.emplace(manager, array, overValues, itemCount);
    if (!items->begin(error)) return V();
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
  } copies{manager, copyBytes(itemCount) + names.size() * sizeof(V)};
  manager->chargeTransientMemory(copies.bytes);
  if (!manager->checkMemory(error)) return V();
  if (!values[2].isArray()) {
    APMPSetError(error, kAPMPErrorArgumentType);
    return V();
  }
  const APMPArrayValue& body = *values[2].asArray();
  const size_t count = overText ? text.size() : names.size() + itemCount;
  IterationScope iteration(manager);
  for (size_t i = 0; i < count; ++i) {
    V item;
    if (overText) {
      item = manager->makeString(overValues ? std::u16string(1, text[i]) : indexText(i), error);
    } else if (i < names.size()) {
      item = std::move(names[i]);
    } else if (!items->next(&item, error)) {
      return V();
    } else if (!overValues) {
      item = manager->makeString(indexText(static_cast<size_t>(item.numberPayload())), error);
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
