// Comparison commands (loose and strict equality, the four relational operators) and logical
// commands (and, or, not; short-circuit).
#include "measurement/rules/evaluator.h"

namespace apmp_comparison_commands {

using V = APMPRuntimeValue;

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

Order compare(const V& a, const V& b, APMPError* error) {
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
  if (x < y) return Order::kLess;
  if (x == y) return Order::kEqual;
  return Order::kGreater;
}

enum class Op { kLoose, kNotLoose, kStrict, kNotStrict, kLess, kAtMost, kGreater, kAtLeast };

template <Op op>
[[gnu::noinline]] V compareValues(const V* v, APMPScope* scope, APMPError* error);

template <Op op>
V comparison(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(st.arguments().size(), 2, error)) return V();
  const V v[2] = {APMPEvaluateStatement(st.arguments()[0], scope, error),
                  error->isSet() ? V() : APMPEvaluateStatement(st.arguments()[1], scope, error)};
  if (error->isSet()) return V();
  // Two numbers, the common case, compare at once.
  if (v[0].isNumber() && v[1].isNumber()) {
    double x = v[0].numberPayload(), y = v[1].numberPayload();
    switch (op) {
      case Op::kLess:
        return V::boolean(x < y);
      case Op::kAtMost:
        return V::boolean(x <= y);
      case Op::kGreater:
        return V::boolean(x > y);
      case Op::kAtLeast:
        return V::boolean(x >= y);
      default:
        break;
    }
  }
  return compareValues<op>(v, scope, error);
}

template <Op op>
V compareValues(const V* v, APMPScope* scope, APMPError* error) {
  bool result = false;
  // Long strings cost work to compare.
  if (v[0].isString() && v[1].isString()) {
    size_t n = std::min(v[0].stringPayload().size(), v[1].stringPayload().size());
    if (n > 64 && !scope->objectManager()->chargeWork(n / 8, error)) return V();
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
      result = compare(v[1], v[0], error) == Order::kLess;
      break;
    case Op::kAtLeast:
      result = compare(v[1], v[0], error) != Order::kGreater;
      break;
  }
  if (error->isSet()) return V();
  return V::boolean(result);
}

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

V notCommand(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (!APMPArgumentCountEquals(args.size(), 1, error)) return V();
  V value = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  bool truth = value.booleanValueOrError(error);
  if (error->isSet()) return V();
  return V::boolean(!truth);
}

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
