// Comparison commands (loose and strict equality, the four relational operators) and logical
// commands (and, or, not; short-circuit).
#include "measurement/rules/evaluator.h"

namespace apmp_comparison_commands {

using V = APMPRuntimeValue;

// Ranks an operand for loose equality: undefined and null 0, numbers and booleans 1, strings 2,
// every other kind 3.
int tier(const V& v) {
  switch (v.kind()) {
    case V::Kind::kUndefined:
    case V::Kind::kNull:
      return 0;
    case V::Kind::kNumber:
    case V::Kind::kBoolean:
      return 1;
    case V::Kind::kString:
      return 2;
    default:
      return 3;
  }
}

// Swaps the operands so that a holds the lower tier, and lets that tier pick the comparison. A
// number and a string (tiers 1 and 2) compare as numbers, a string and an object compare as
// strings, and two objects compare by identity. Undefined or null equals only undefined or null.
bool looselyEqual(const V& x, const V& y, APMPError* error) {
  const V* a = &x;
  const V* b = &y;
  if (tier(*b) < tier(*a)) std::swap(a, b);
  switch (tier(*a)) {
    case 0:
      return tier(*b) == 0;
    case 1:
      return APMPNumberValuesEqual(*a, *b, error);
    case 2:
      return APMPStringValuesEqual(*a, *b, error);
    default:
      return a->isIdenticalTo(*b);
  }
}

enum class Order { kLess, kEqual, kGreater };

// Orders two operands as texts when both are strings or both are concatenation operands, and as
// numbers otherwise. On an error it returns kGreater, which makes every test in compareValues
// false; the caller reads the error afterwards.
Order compare(const V& a, const V& b, APMPError* error) {
  if (a.isString() && b.isString()) {
    int c = APMPCompareText(a.stringPayload(), b.stringPayload());
    return c < 0 ? Order::kLess : (c == 0 ? Order::kEqual : Order::kGreater);
  }
  if (APMPIsConcatenationOperand(a) && APMPIsConcatenationOperand(b)) {
    std::u16string x = a.stringValueOrError(error);
    if (error->isSet()) return Order::kGreater;
    std::u16string y = b.stringValueOrError(error);
    if (error->isSet()) return Order::kGreater;
    int c = APMPCompareText(x, y);
    return c < 0 ? Order::kLess : (c == 0 ? Order::kEqual : Order::kGreater);
  }
  double x = a.doubleValueOrError(error);
  if (error->isSet()) return Order::kGreater;
  double y = b.doubleValueOrError(error);
  if (error->isSet()) return Order::kGreater;
  // A NaN on either side fails both tests and falls to kGreater. All four relational commands then
  // answer false, because the swapped calls for kGreater and kAtLeast also get kGreater.
  if (x < y) return Order::kLess;
  if (x == y) return Order::kEqual;
  return Order::kGreater;
}

enum class Op { kLoose, kNotLoose, kStrict, kNotStrict, kLess, kAtMost, kGreater, kAtLeast };

template <Op op>
[[gnu::noinline]] V compareValues(const V* v, APMPScope* scope, APMPError* error);

// Two numbers, the common case, compare at once: 1 or 0, or -1 when the operands need
// compareValues.
template <Op op>
[[gnu::always_inline]] inline int compareNumbers(const V& a, const V& b) {
  if (!a.isNumber() || !b.isNumber()) return -1;
  double x = a.numberPayload(), y = b.numberPayload();
  switch (op) {
    case Op::kLess:
      return x < y;
    case Op::kAtMost:
      return x <= y;
    case Op::kGreater:
      return x > y;
    case Op::kAtLeast:
      return x >= y;
    // The equality ops always land here, so loose and strict equality always go through
    // compareValues.
    default:
      return -1;
  }
}

// Takes exactly two arguments. When APMPCountSimpleArguments holds, the operands come from
// APMPSimpleArgument rather than from evaluation. On either path two numbers are answered by
// compareNumbers, and any other pair goes to compareValues as a two-element array.
template <Op op>
V comparison(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(st.arguments().size(), 2, error)) return V();
  if (APMPCountSimpleArguments(st, scope->objectManager())) {
    const V& a = APMPSimpleArgument(st.arguments()[0], scope);
    const V& b = APMPSimpleArgument(st.arguments()[1], scope);
    if (int r = compareNumbers<op>(a, b); r >= 0) return V::boolean(r != 0);
    const V v[2] = {a, b};
    return compareValues<op>(v, scope, error);
  }
  // The second operand is not evaluated once the first has set the error, and the check below
  // returns before any comparison.
  const V v[2] = {APMPEvaluateStatement(st.arguments()[0], scope, error),
                  error->isSet() ? V() : APMPEvaluateStatement(st.arguments()[1], scope, error)};
  if (error->isSet()) return V();
  if (int r = compareNumbers<op>(v[0], v[1]); r >= 0) return V::boolean(r != 0);
  return compareValues<op>(v, scope, error);
}

template <Op op>
V compareValues(const V* v, APMPScope* scope, APMPError* error) {
  bool result = false;
  // Long strings cost work to compare: as many units as the shorter holds.
  if (v[0].isString() && v[1].isString()) {
    size_t n = std::min(v[0].stringPayload().size(), v[1].stringPayload().size());
    // Strings of up to 64 units compare free. Strings of 100 and 1,000 units charge 100, and a
    // refused charge ends the command with the error set.
    if (n > 64 && !scope->objectManager()->chargeWork(n, error)) return V();
  }
  switch (op) {
    case Op::kLoose:
    case Op::kNotLoose:
      result = looselyEqual(v[0], v[1], error);
      if (op == Op::kNotLoose) result = !result;
      break;
    case Op::kStrict:
      result = APMPValuesStrictlyEqual(v[0], v[1]);
      break;
    case Op::kNotStrict:
      result = !APMPValuesStrictlyEqual(v[0], v[1]);
      break;
    case Op::kLess:
      result = compare(v[0], v[1], error) == Order::kLess;
      break;
    case Op::kAtMost:
      result = compare(v[0], v[1], error) != Order::kGreater;
      break;
    case Op::kGreater:
      // Greater and at-least swap the operands: a > b is b < a, and a >= b is b <= a, so both
      // directions order strings and numbers the same way.
      result = compare(v[1], v[0], error) == Order::kLess;
      break;
    case Op::kAtLeast:
      result = compare(v[1], v[0], error) != Order::kGreater;
      break;
  }
  // An error from looselyEqual or compare outranks whatever result was computed.
  if (error->isSet()) return V();
  return V::boolean(result);
}

// Short-circuits: the second argument is evaluated, and its value returned, only when the first's
// truth equals isAnd (true for and, false for or). Otherwise the first value itself is returned
// rather than a boolean, so an and whose first argument is 0 returns 0.
template <bool isAnd>
V andOr(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 2, error)) return V();
  V first = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  bool truth = first.booleanValueOrError(error);
  if (error->isSet()) return V();
  if (truth == isAnd) return APMPEvaluateStatement(args[1], scope, error);
  return first;
}

// Unlike and and or, always answers a boolean: the negated truth of its one argument.
V notCommand(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 1, error)) return V();
  V value = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  bool truth = value.booleanValueOrError(error);
  if (error->isSet()) return V();
  return V::boolean(!truth);
}

// Each entry pairs a command code with the handler instantiated for its operator.
constexpr APMPCommandEntry kComparisonCommands[] = {
    {12, &comparison<Op::kLoose>},   {29, &comparison<Op::kNotLoose>},
    {20, &comparison<Op::kStrict>},  {21, &comparison<Op::kNotStrict>},
    {23, &comparison<Op::kLess>},    {24, &comparison<Op::kAtMost>},
    {18, &comparison<Op::kGreater>}, {19, &comparison<Op::kAtLeast>},
};

constexpr APMPCommandEntry kLogicalCommands[] = {
    {1, &andOr<true>},
    {30, &andOr<false>},
    {28, &notCommand},
};

}  // namespace apmp_comparison_commands

std::span<const APMPCommandEntry> APMPComparisonCommands() {
  return apmp_comparison_commands::kComparisonCommands;
}

std::span<const APMPCommandEntry> APMPLogicalCommands() {
  return apmp_comparison_commands::kLogicalCommands;
}
