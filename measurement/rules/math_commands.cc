// Math commands (addition or concatenation, the other arithmetic operators, negation and the
// pass-through commands) and bitwise commands over 32-bit conversions. Every argument is evaluated
// first, in order.
#include <cmath>

#include "measurement/rules/evaluator.h"

namespace apmp_math_commands {

using V = APMPRuntimeValue;

// Checks that there are exactly n arguments, then converts the first n to doubles in order into
// `out`, which must hold n slots; the first failed conversion stops the loop and returns false
// with the error set.
bool numbers(const APMPValueList& a, size_t n, double* out, APMPError* error) {
  if (!APMPArgumentCountEquals(a.size(), n, error)) return false;
  for (size_t i = 0; i < n; ++i) {
    out[i] = a[i].doubleValueOrError(error);
    if (error->isSet()) return false;
  }
  return true;
}

// Concatenates when either operand is a concatenation operand, and adds as numbers otherwise; both
// branches check for exactly two arguments first.
V add(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(a.size(), 2, error)) return V();
  if (APMPIsConcatenationOperand(a[0]) || APMPIsConcatenationOperand(a[1])) {
    // Strings are used where they are; other operands are converted first, charged as every
    // conversion is. The result is built once, at its full size.
    APMPObjectManager* manager = scope->objectManager();
    // The converted texts live here so that the views `left` and `right` stay valid until
    // makeConcatenation returns.
    std::u16string leftText, rightText;
    std::u16string_view left, right;
    if (a[0].isString()) {
      left = a[0].stringPayload();
    } else {
      leftText = manager->textOf(a[0], error).str();
      if (error->isSet()) return V();
      left = leftText;
    }
    if (a[1].isString()) {
      right = a[1].stringPayload();
    } else {
      rightText = manager->textOf(a[1], error).str();
      if (error->isSet()) return V();
      right = rightText;
    }
    // Past the length limit, refused before anything is built.
    return manager->makeConcatenation(left, right, error, APMPTextMaker::kConcatenation);
  }
  // Neither operand is a concatenation operand, so both must convert to numbers: 2 and true would
  // go through doubleValueOrError, not textOf.
  double x[2];
  if (!numbers(a, 2, x, error)) return V();
  return V::number(x[0] + x[1]);
}

// The shared two-number path: it checks the count, converts both operands and passes them to `f`,
// whose result becomes a number value.
template <typename F>
V binary(const APMPValueList& a, APMPError* error, F f) {
  double x[2];
  if (!numbers(a, 2, x, error)) return V();
  return V::number(f(x[0], x[1]));
}

V subtract(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) { return x - y; });
}
V multiply(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) { return x * y; });
}
V divide(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) { return x / y; });
}
V remainder(const APMPValueList& a, APMPScope*, APMPError* e) {
  // std::fmod keeps the sign of the dividend, so -7 and 3 give -1, not 2.
  return binary(a, e, [](double x, double y) { return std::fmod(x, y); });
}

V negate(const APMPValueList& a, APMPScope*, APMPError* e) {
  double x;
  if (!numbers(a, 1, &x, e)) return V();
  return V::number(-x);
}

// Returns its single argument unchanged; the caller has already evaluated it.
V passOne(const APMPValueList& a, APMPScope*, APMPError* e) {
  if (!APMPArgumentCountEquals(a.size(), 1, e)) return V();
  return a[0];
}

// Needs exactly two arguments and returns the first; the second was still evaluated, in order, by
// the caller.
V passFirst(const APMPValueList& a, APMPScope*, APMPError* e) {
  if (!APMPArgumentCountEquals(a.size(), 2, e)) return V();
  return a[0];
}

// Both operands are converted to 32-bit integers before the operator, and the result is stored as
// a double again.
V bitAnd(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) { return double(APMPToInt32(x) & APMPToInt32(y)); });
}
V bitOr(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) { return double(APMPToInt32(x) | APMPToInt32(y)); });
}
V bitXor(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) { return double(APMPToInt32(x) ^ APMPToInt32(y)); });
}
V bitNot(const APMPValueList& a, APMPScope*, APMPError* e) {
  double x;
  if (!numbers(a, 1, &x, e)) return V();
  return V::number(~APMPToInt32(x));
}
// The bits are shifted as unsigned, which keeps the shift defined for negative x, and the count
// uses only its low 5 bits: a shift by 33 shifts by 1, and 1 shifted by 31 reads back as
// -2147483648.
V shiftLeft(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(a, e, [](double x, double y) {
    uint32_t bits = static_cast<uint32_t>(APMPToInt32(x)) << (APMPToUint32(y) & 31);
    return double(static_cast<int32_t>(bits));
  });
}
// A signed shift copies the sign bit in, so -8 shifted by 1 gives -4.
V shiftRight(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(
      a, e, [](double x, double y) { return double(APMPToInt32(x) >> (APMPToUint32(y) & 31)); });
}
// The left operand is read as unsigned, so -1 shifted by 0 gives 4294967295.
V shiftRightUnsigned(const APMPValueList& a, APMPScope*, APMPError* e) {
  return binary(
      a, e, [](double x, double y) { return double(APMPToUint32(x) >> (APMPToUint32(y) & 31)); });
}

using Handler = V (*)(const APMPValueList&, APMPScope*, APMPError*);

// Evaluates every argument in order into a list and then calls the handler; when an evaluation
// fails, the result is undefined with the error set.
template <Handler handler>
[[gnu::noinline]] V evaluated(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  APMPValueList values;
  if (!APMPEvaluateArguments(st.arguments(), scope, &values, error)) return V();
  return handler(values, scope, error);
}

// Builds the two-operand list from values already evaluated, so the handler never evaluates them a
// second time.
template <Handler handler>
[[gnu::noinline]] V withOperands(V a, V b, APMPScope* scope, APMPError* error) {
  APMPValueList values{std::move(a), std::move(b)};
  return handler(values, scope, error);
}

// Two number operands, the common case of the arithmetic commands, without an argument list.
template <Handler handler, typename F>
V binaryFast(const APMPStatementValue& st, APMPScope* scope, APMPError* error, F f) {
  auto args = st.arguments();
  // Any count other than two takes the general path, and the handler's count check reports the
  // error there.
  if (args.size() != 2) return evaluated<handler>(st, scope, error);
  // When the arguments count as simple, they are read by reference through APMPSimpleArgument and
  // are not evaluated.
  if (APMPCountSimpleArguments(st, scope->objectManager())) {
    const V& x = APMPSimpleArgument(args[0], scope);
    const V& y = APMPSimpleArgument(args[1], scope);
    // Two numbers apply `f` directly; any other pair goes to the handler for its conversions or
    // its concatenation.
    if (x.isNumber() && y.isNumber()) return V::number(f(x.numberPayload(), y.numberPayload()));
    return withOperands<handler>(x, y, scope, error);
  }
  // Otherwise each operand is evaluated in order, and the first error ends the call.
  V a = APMPEvaluateStatement(args[0], scope, error);
  if (error->isSet()) return V();
  V b = APMPEvaluateStatement(args[1], scope, error);
  if (error->isSet()) return V();
  if (a.isNumber() && b.isNumber()) return V::number(f(a.numberPayload(), b.numberPayload()));
  return withOperands<handler>(std::move(a), std::move(b), scope, error);
}

// A string made by the left operand that nothing else holds (s + i + "," builds s + i first) is
// extended in place instead of copied: the same text, limits, work and memory as a new string.
// Past a budget the ordinary path runs and fails.
bool appendInPlace(V* left, const V& right, APMPObjectManager* manager) {
  // Only a string on the left and a string or a number on the right can be appended here; false
  // sends the caller to the ordinary path.
  if (!left->isString() || !(right.isString() || right.isNumber())) return false;
  std::u16string number;
  if (right.isNumber()) {
    // The number is converted with an error of its own, so a failure here only means falling back
    // to the ordinary path and leaves the caller's error clear.
    APMPError charged;
    number = manager->textOf(right, &charged).str();
    if (charged) return false;
  }
  const std::u16string_view tail = right.isString() ? right.stringPayload() : number;
  const size_t length = left->stringPayload().size() + tail.size();
  // A result past the length limit is refused here, so the ordinary path can report it.
  if (length > manager->limits().stringLength) return false;
  if (!left->appendToUnsharedString(tail, manager->memoryBudget())) return false;
  // Charged as a new string of the full length: a 10-unit string with 3 appended is charged 13.
  manager->chargeNewString(length);
  return true;
}

V addFast(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  // The in-place append is tried only when the first argument is itself a statement, such as (s +
  // i) + ",", because its result may be a fresh string that nothing else holds.
  if (args.size() == 2 && args[0].isStatement() && !st.hasSimpleArguments()) {
    V a = APMPEvaluateStatement(args[0], scope, error);
    if (error->isSet()) return V();
    V b = APMPEvaluateStatement(args[1], scope, error);
    if (error->isSet()) return V();
    if (a.isNumber() && b.isNumber()) return V::number(a.numberPayload() + b.numberPayload());
    if (appendInPlace(&a, b, scope->objectManager())) return a;
    return withOperands<add>(std::move(a), std::move(b), scope, error);
  }
  return binaryFast<add>(st, scope, error, [](double x, double y) { return x + y; });
}
V subtractFast(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return binaryFast<subtract>(st, s, e, [](double x, double y) { return x - y; });
}
V multiplyFast(const APMPStatementValue& st, APMPScope* s, APMPError* e) {
  return binaryFast<multiply>(st, s, e, [](double x, double y) { return x * y; });
}

// Several numbers share a handler: 34 and 35 both pass on one argument, and 32 and 33 both pass on
// the first of two.
constexpr APMPCommandEntry kMathCommands[] = {
    {0, &addFast},
    {37, &subtractFast},
    {26, &multiplyFast},
    {10, &evaluated<divide>},
    {25, &evaluated<remainder>},
    {27, &evaluated<negate>},
    {34, &evaluated<passOne>},
    {35, &evaluated<passOne>},
    {32, &evaluated<passFirst>},
    {33, &evaluated<passFirst>},
};

constexpr APMPCommandEntry kBitwiseCommands[] = {
    {56, &evaluated<bitAnd>},
    {59, &evaluated<bitOr>},
    {62, &evaluated<bitXor>},
    {58, &evaluated<bitNot>},
    {57, &evaluated<shiftLeft>},
    {60, &evaluated<shiftRight>},
    {61, &evaluated<shiftRightUnsigned>},
};

}  // namespace apmp_math_commands

// Returns the tables as spans over their static arrays.
std::span<const APMPCommandEntry> APMPMathCommands() { return apmp_math_commands::kMathCommands; }

std::span<const APMPCommandEntry> APMPBitwiseCommands() {
  return apmp_math_commands::kBitwiseCommands;
}
