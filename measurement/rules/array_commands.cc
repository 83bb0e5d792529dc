// Array methods, reached through method calls on array values whose own properties do not name
// the method. Callbacks may change the array while a method walks it: walks read the count once
// and read each element afresh, never through a reference kept across the call.
#include <algorithm>
#include <cmath>

#include "measurement/rules/evaluator.h"

namespace apmp_array_commands {

using V = APMPRuntimeValue;
using Args = APMPValueList;

// Bundles one method call for the handlers. args refers to the values evaluated in
// APMPEvaluateArrayCommand and is valid only while the handler runs.
struct Call {
  APMPArrayValue* array;
  const Args& args;
  APMPScope* scope;
  APMPError* error;
  APMPObjectManager* manager() const { return scope->objectManager(); }
  // Errors from creating the array are reported through error.
  V newArray(APMPValueVector elements) const {
    return V::object(manager()->arrayValue(std::move(elements), error));
  }
};

// Reads argument i, which the caller must check exists, as a number truncated by APMPToInteger.
// Returns false with the error set when the value does not convert.
bool integerArgument(const Call& c, size_t i, double* out) {
  double n = c.args[i].doubleValueOrError(c.error);
  if (c.error->isSet()) return false;
  *out = APMPToInteger(n);
  return true;
}

// Takes any number of arguments. Array arguments contribute their elements and anything else
// contributes one element. For example, [1,2].concat([3],4) has length 2+1+1=4.
V concat(const Call& c) {
  // The result's length is known before anything is copied: past the limit nothing is, and the
  // result's storage is taken once, filled in order.
  size_t length = c.array->count();
  for (const V& arg : c.args) length += arg.isArray() ? arg.asArray()->count() : 1;
  // The length check comes before any allocation, so an over-long result costs no memory.
  if (length > c.manager()->limits().arrayLength) {
    APMPSetError(c.error, kAPMPErrorResourceLimit);
    return V();
  }
  APMPArrayValue* result = c.manager()->arrayValue({}, c.error);
  if (result == nullptr) return V();
  if (!result->reserveStorage(length, c.error)) return V();
  // The receiver goes through the same concat path as an array argument, so its elements come
  // first.
  if (!result->concat(V::object(c.array), c.error)) return V();
  for (const V& arg : c.args) {
    if (!result->concat(arg, c.error)) return V();
  }
  return V::object(result);
}

// Moves `*i` (stepping by `step`, within [0, count)) to the first index that still holds an
// element, and says whether there is one. Every index looked at is charged, holes included
// (kWalkWork): a walk over a long holey array costs what it visits even when no callback runs.
// Indices past the array's length now (a callback may have cut it) hold nothing.
bool nextHeld(const Call& c, int64_t* i, int64_t step, int64_t count) {
  // The length is read afresh on each call, while count is the walk's bound fixed when it began.
  const int64_t length = static_cast<int64_t>(c.array->count());
  int64_t k = *i;
  uint64_t visited = 0;
  for (; k >= 0 && k < count; k += step) {
    ++visited;
    // Example: for [1, hole, hole, 2] starting at 1, indices 1, 2 and 3 are visited, 3 is held,
    // and 3 visits are charged.
    if (k < length && !c.array->elementAt(static_cast<size_t>(k)).isHole()) break;
  }
  // If the charge fails, the function returns false with the error set and leaves *i unchanged.
  // This ends the caller's loop the same way as reaching the end.
  if (!c.manager()->chargeWork(APMPObjectManager::kWalkWork * visited, c.error)) return false;
  *i = k;
  // At the end of a walk the loop runs zero times, so nothing is charged and the result is false.
  return k >= 0 && k < count;
}

// Selects what the shared loop in iterate does with each callback result.
enum class Walk { kEvery, kSome, kFilter, kForEach, kMap };

template <Walk walk>
V iterate(const Call& c) {
  // Exactly one argument, the callback. A second argument is an error.
  if (!APMPArgumentCountEquals(c.args.size(), 1, c.error)) return V();
  APMPFunctionValue* function = c.args[0].asFunction();
  if (function == nullptr) {
    APMPSetError(c.error, kAPMPErrorArgumentType);
    return V();
  }
  // The count is fixed here: elements a callback appends past it are not visited.
  const int64_t count = static_cast<int64_t>(c.array->count());
  APMPValueVector kept = c.manager()->listStorage();
  APMPArrayValue* mapped = nullptr;
  // Only map needs a result array before the walk begins.
  if (walk == Walk::kMap) {
    mapped = c.manager()->arrayValue({}, c.error);
    if (mapped == nullptr) return V();
  }
  V receiver = V::object(c.array);
  // nextHeld jumps i to the next held index, and ++i then steps past the one just handled.
  for (int64_t i = 0; nextHeld(c, &i, 1, count); ++i) {
    V index = V::number(static_cast<double>(i));
    // Read through valueForProperty at each step, never kept from an earlier index, since the
    // callback may have changed the array.
    V element = c.array->valueForProperty(index, c.error);
    if (c.error->isSet()) break;
    // The callback gets element, index and the array itself.
    V callArgs[3] = {element, index, receiver};
    V result = function->invokeWithArguments(callArgs, c.scope, c.error);
    if (c.error->isSet()) break;
    if (walk == Walk::kForEach) continue;
    if (walk == Walk::kMap) {
      // The result is written at the same index as the source, so skipped indices stay unset in
      // the result.
      mapped->setValue(result, index, c.error);
      if (c.error->isSet()) break;
      continue;
    }
    // The callback's result must convert to a boolean. A failed conversion ends the walk with the
    // error set.
    bool truth = result.booleanValueOrError(c.error);
    if (c.error->isSet()) break;
    // every stops at the first false and some at the first true, without visiting the rest.
    if (walk == Walk::kEvery && !truth) return V::boolean(false);
    if (walk == Walk::kSome && truth) return V::boolean(true);
    if (walk == Walk::kFilter && truth) kept.push_back(element);
  }
  // "every" and "some" answer what they have even after an error (which stays set).
  if (walk == Walk::kEvery) return V::boolean(true);
  if (walk == Walk::kSome) return V::boolean(false);
  // filter, map and forEach give undefined when the walk stopped on an error.
  if (c.error->isSet()) return V();
  if (walk == Walk::kFilter) return c.newArray(std::move(kept));
  if (walk == Walk::kMap) return V::object(mapped);
  // forEach always returns undefined.
  return V();
}

V hasOwnProperty(const Call& c) {
  // The "length" check below applies only to non-number keys, so a number key is never converted
  // to text here.
  if (!APMPArgumentCountEquals(c.args.size(), 1, c.error)) return V();
  // A number's text is never "length".
  if (!c.args[0].isNumber()) {
    APMPText key = c.manager()->textOf(c.args[0], c.error);
    if (c.error->isSet()) return V();
    if (key == u"length") return V::boolean(true);
  }
  // Every other key, including indices, is answered by the array itself.
  bool has = c.array->hasProperty(c.args[0], c.error);
  if (c.error->isSet()) return V();
  return V::boolean(has);
}

V indexOf(const Call& c) {
  // Zero to two arguments. A missing value searches for undefined.
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  V value = c.args.empty() ? V() : c.args[0];
  double start = 0;
  if (c.args.size() > 1 && !integerArgument(c, 1, &start)) return V();
  double count = static_cast<double>(c.array->count());
  // This also covers the empty array: count 0 and start 0 give -1.
  if (start >= count) return V::number(-1);
  // A negative start counts from the end and is floored at 0. With count 5, -2 gives 3 and -9
  // gives 0.
  if (start < 0) start = std::max(start + count, 0.0);
  int64_t at = c.array->indexOfValue(value, static_cast<int64_t>(start), c.error);
  if (c.error->isSet()) return V();
  return V::number(static_cast<double>(at));
}

// Searches backwards from start. The default start is the last index.
V lastIndexOf(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  V value = c.args.empty() ? V() : c.args[0];
  double count = static_cast<double>(c.array->count());
  double start = count - 1;
  if (c.args.size() > 1) {
    double n = c.args[1].doubleValueOrError(c.error);
    if (c.error->isSet()) return V();
    // A NaN position keeps the default start.
    if (!std::isnan(n)) {
      start = APMPToInteger(n);
      if (start < 0) start += count;
    }
  }
  // A start still negative after adding count finds nothing. An empty array (start -1) lands here
  // too.
  if (start < 0) return V::number(-1);
  // A start past the end is capped at the last index. With count 5, start 10 becomes 4.
  start = std::min(start, count - 1);
  int64_t at = c.array->lastIndexOfValue(value, static_cast<int64_t>(start), c.error);
  if (c.error->isSet()) return V();
  return V::number(static_cast<double>(at));
}

V join(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 1, c.error)) return V();
  std::u16string separator = u",";
  if (!c.args.empty()) {
    // null or undefined gives an empty separator, and any other value is converted to its text.
    if (c.args[0].isNullOrUndefined()) {
      separator.clear();
    } else {
      separator = c.manager()->textOf(c.args[0], c.error).str();
      if (c.error->isSet()) return V();
    }
  }
  std::u16string text = c.array->stringValueWithSeparator(separator, c.error);
  if (c.error->isSet()) return V();
  return c.manager()->makeString(std::move(text), c.error, APMPTextMaker::kJoin);
}

V toString(const Call& c) {
  // Takes no arguments and always joins with a comma.
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  std::u16string text = c.array->stringValueWithSeparator(u",", c.error);
  if (c.error->isSet()) return V();
  return c.manager()->makeString(std::move(text), c.error);
}

V push(const Call& c) {
  // Straight from the arguments: no copy of them.
  size_t count = c.array->appendElements(c.args, c.error);
  if (c.error->isSet()) return V();
  return V::number(static_cast<double>(count));
}

V unshift(const Call& c) {
  // Mirrors push, inserting the arguments at the front.
  size_t count = c.array->prependElements(c.args, c.error);
  if (c.error->isSet()) return V();
  return V::number(static_cast<double>(count));
}

V pop(const Call& c) {
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  return c.array->removeLastElement();
}

V shift(const Call& c) {
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  return c.array->removeFirstElement();
}

V reverse(const Call& c) {
  if (!APMPArgumentCountEquals(c.args.size(), 0, c.error)) return V();
  // Charges one unit per element before touching the array, so a failed charge leaves it
  // unreversed.
  if (!c.manager()->chargeWork(c.array->count(), c.error)) return V();
  c.array->reverse();
  return V::object(c.array);
}

V slice(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 2, c.error)) return V();
  double count = static_cast<double>(c.array->count());
  double start = 0, end = count;
  // Missing bounds default to the whole array. Negative bounds count from the end. With count 5,
  // slice(-2) gives start 3 and end 5.
  if (!c.args.empty() && !integerArgument(c, 0, &start)) return V();
  if (c.args.size() > 1 && !integerArgument(c, 1, &end)) return V();
  if (start < 0) start += count;
  start = std::clamp(start, 0.0, count);
  if (end < 0) end += count;
  // The end is clamped to at least start, so the length is never negative. With count 5,
  // slice(3,1) gives an empty copy.
  end = std::clamp(end, start, count);
  APMPValueVector part =
      c.array->subarray(static_cast<size_t>(start), static_cast<size_t>(end - start), c.error);
  if (c.error->isSet()) return V();
  // The copy was charged the slots it wrote.
  return V::object(c.manager()->arrayValue(std::move(part), c.error, true));
}

V splice(const Call& c) {
  // With no arguments, the array is left as is and an empty array is returned.
  if (c.args.empty()) return c.newArray({});
  double count = static_cast<double>(c.array->count());
  double start;
  if (!integerArgument(c, 0, &start)) return V();
  if (start < 0) start += count;
  start = std::clamp(start, 0.0, count);
  // Without a second argument everything from start to the end is removed. With count 5,
  // splice(-2) removes indices 3 and 4.
  double deleteCount = count - start;
  if (c.args.size() > 1) {
    if (!integerArgument(c, 1, &deleteCount)) return V();
    // The delete count is clamped to [0, count - start]. With count 5, splice(1,10,'x') removes 4
    // elements and inserts 'x'.
    deleteCount = std::clamp(deleteCount, 0.0, count - start);
  }
  std::vector<V> items;
  if (c.args.size() > 2) items.assign(c.args.begin() + 2, c.args.end());
  APMPValueVector removed = c.array->spliceFrom(static_cast<int64_t>(start),
                                                static_cast<int64_t>(deleteCount), items, c.error);
  if (c.error->isSet()) return V();
  return c.newArray(std::move(removed));
}

V sort(const Call& c) {
  if (!APMPArgumentCountAtMost(c.args.size(), 1, c.error)) return V();
  V receiver = V::object(c.array);
  // Arrays of fewer than two elements come back as they are, before the comparator is examined.
  if (c.array->count() < 2) return receiver;
  APMPFunctionValue* comparator = nullptr;
  if (!c.args.empty()) {
    comparator = c.args[0].asFunction();
    if (comparator == nullptr) {
      APMPSetError(c.error, kAPMPErrorArgumentType);
      // A comparator that is not a function leaves the array unsorted and returns it with the
      // error set.
      return receiver;
    }
  }
  // comparator stays null when no argument was given.
  c.array->sortUsingFunctionValue(comparator, c.scope, c.error);
  if (c.error->isSet()) return V();
  return receiver;
}

template <bool right>
V fold(const Call& c) {
  // One or two arguments: the callback and an optional initial value.
  if (c.args.empty() || c.args.size() > 2) {
    APMPSetError(c.error, kAPMPErrorArgumentCount);
    return V();
  }
  APMPFunctionValue* function = c.args[0].asFunction();
  if (function == nullptr || (c.args.size() == 2 && c.args[1].isControl())) {
    APMPSetError(c.error, kAPMPErrorArgumentType);
    return V();
  }
  const int64_t count = static_cast<int64_t>(c.array->count());
  // reduceRight starts at the last index and steps by -1. reduce starts at 0 and steps by +1.
  int64_t i = right ? count - 1 : 0;
  const int64_t step = right ? -1 : 1;
  V accumulator;
  if (c.args.size() == 2) {
    accumulator = c.args[1];
  } else {
    // Without an initial value, the first held element becomes the accumulator. An empty or
    // all-hole array raises EmptyReduce, unless charging the walk already set an error.
    if (!nextHeld(c, &i, step, count)) {
      if (!c.error->isSet()) APMPSetError(c.error, kAPMPErrorEmptyReduce);
      return V();
    }
    accumulator = c.array->valueForProperty(V::number(static_cast<double>(i)), c.error);
    // Steps past the element just taken as the accumulator, so it is not passed to the callback
    // again.
    i += step;
  }
  V receiver = V::object(c.array);
  for (; nextHeld(c, &i, step, count); i += step) {
    V index = V::number(static_cast<double>(i));
    V element = c.array->valueForProperty(index, c.error);
    if (c.error->isSet()) return V();
    // The callback gets accumulator, element, index and the array.
    V callArgs[4] = {accumulator, element, index, receiver};
    accumulator = function->invokeWithArguments(callArgs, c.scope, c.error);
    if (c.error->isSet()) return V();
  }
  // nextHeld can end the loop with a failed charge, which must not return the accumulator.
  if (c.error->isSet()) return V();
  return accumulator;
}

struct Method {
  std::u16string_view name;
  V (*handler)(const Call&);
};

// Looked up by exact name, in order, by APMPEvaluateArrayCommand.
constexpr Method kMethods[] = {
    {u"concat", &concat},
    {u"every", &iterate<Walk::kEvery>},
    {u"some", &iterate<Walk::kSome>},
    {u"filter", &iterate<Walk::kFilter>},
    {u"forEach", &iterate<Walk::kForEach>},
    {u"map", &iterate<Walk::kMap>},
    {u"hasOwnProperty", &hasOwnProperty},
    {u"indexOf", &indexOf},
    {u"lastIndexOf", &lastIndexOf},
    {u"join", &join},
    {u"toString", &toString},
    {u"push", &push},
    {u"unshift", &unshift},
    {u"pop", &pop},
    {u"shift", &shift},
    {u"reverse", &reverse},
    {u"slice", &slice},
    {u"splice", &splice},
    {u"sort", &sort},
    {u"reduce", &fold<false>},
    {u"reduceRight", &fold<true>},
};

}  // namespace apmp_array_commands

// Arguments are evaluated only once a method name matches. An unknown name evaluates none of them
// and sets kAPMPErrorUnknownMethod.
APMPRuntimeValue APMPEvaluateArrayCommand(std::u16string_view name, APMPArrayValue* array,
                                          std::span<const APMPRuntimeValue> arguments,
                                          APMPScope* scope, APMPError* error) {
  using namespace apmp_array_commands;
  for (const Method& method : kMethods) {
    if (method.name != name) continue;
    // values lives until the handler returns, which covers the Call's reference to it.
    Args values;
    if (!APMPEvaluateArguments(arguments, scope, &values, error)) return V();
    return method.handler(Call{array, values, scope, error});
  }
  APMPSetError(error, kAPMPErrorUnknownMethod);
  return V();
}
