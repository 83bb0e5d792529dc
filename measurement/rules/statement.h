// A statement of a loaded program: a name and a list of argument values (literals or nested
// statements). Programs are built once, when they are loaded, and never change; the command a
// statement runs is looked up by its exact name at that moment. Names "0" to "66" are the built-in
// commands (those no evaluator handles, and any other name, call the program function of that
// name).
#ifndef MEASUREMENT_RULES_STATEMENT_H_
#define MEASUREMENT_RULES_STATEMENT_H_

#include <span>
#include <string>
#include <vector>

#include "measurement/rules/object_manager.h"
#include "measurement/rules/runtime_value.h"

class APMPScope;
class APMPStatementValue;

// Runs one statement: its arguments are unevaluated; the command decides what to evaluate.
using APMPCommandHandler = APMPRuntimeValue (*)(const APMPStatementValue& statement,
                                                APMPScope* scope, APMPError* error);

class APMPStatementValue {
 public:
  // `name` is a string value.
  APMPStatementValue(APMPRuntimeValue name, std::vector<APMPRuntimeValue> arguments);
  APMPStatementValue(const APMPStatementValue&) = delete;
  APMPStatementValue& operator=(const APMPStatementValue&) = delete;

  std::u16string_view name() const { return name_.stringPayload(); }
  const APMPRuntimeValue& nameValue() const { return name_; }
  std::span<const APMPRuntimeValue> arguments() const { return arguments_; }
  APMPCommandHandler handler() const { return handler_; }
  // The place of the name this statement reads, assigns or calls. A cache only: programs are
  // run by one queue at a time.
  APMPNameSlot* nameSlot() const { return &slot_; }
  // A read of a variable named by a literal: ("15" "name"), the commonest statement.
  bool isNameRead() const { return shape_ == Shape::kNameRead; }
  // A return statement ("36").
  bool isReturn() const { return shape_ == Shape::kReturn; }
  // An assignment ("3") of a number operation (below) to a literal name: the commonest statement
  // of a loop's body, run in place when both operands are numbers at hand (APMPEvaluateStatement).
  bool isNumberAssignment() const { return shape_ == Shape::kNumberAssignment; }
  // Whether every argument is a literal or a read of a short literal name: evaluating them cannot
  // fail on its own, costs argumentCost() evaluations and enters one nesting level when
  // argumentsNest(). Commands then count them at once (APMPCountSimpleArguments).
  bool hasSimpleArguments() const { return simpleArguments_; }
  // Arithmetic ("0" "37" "26" "10" "25") and comparisons ("23" "24" "18" "19", equality "12"
  // "20" and inequality "29" "21") of two simple arguments: when both are numbers, the result is
  // the plain operation on them, which evaluation then does in place.
  enum class NumberOperation : uint8_t {
    kNone,
    kAdd,
    kSubtract,
    kMultiply,
    kDivide,
    kRemainder,
    kLess,
    kAtMost,
    kGreater,
    kAtLeast,
    kEqual,
    kNotEqual,
  };
  NumberOperation numberOperation() const { return numberOperation_; }
  int32_t argumentCost() const { return argumentCost_; }
  bool argumentsNest() const { return argumentsNest_; }
  // The two operands of such an operation as evaluation reads them in place: the literal itself
  // (no slot), or the name a read reads with the place it remembers.
  struct Operand {
    const APMPRuntimeValue* value;
    APMPNameSlot* slot;
  };
  const Operand& operand(size_t i) const { return operands_[i]; }
  // A number assignment whose operation has simple arguments: the operation, every evaluation
  // of the statement (the assignment and its name, the operation, its arguments) and the nesting
  // levels below this one the deepest of them enters. Null and zero for any other statement.
  const APMPStatementValue* inPlaceOperation() const { return inPlaceOperation_; }
  int32_t inPlaceCost() const { return inPlaceCost_; }
  int32_t inPlaceLevels() const { return inPlaceLevels_; }

 private:
  APMPRuntimeValue name_;
  std::vector<APMPRuntimeValue> arguments_;
  APMPCommandHandler handler_;
  mutable APMPNameSlot slot_;
  enum class Shape : uint8_t { kOther, kNameRead, kReturn, kNumberAssignment };
  static Shape shapeOf(std::u16string_view name, const std::vector<APMPRuntimeValue>& arguments);
  static NumberOperation numberOperationOf(std::u16string_view name);
  Shape shape_;
  bool simpleArguments_ = false;
  NumberOperation numberOperation_ = NumberOperation::kNone;
  bool argumentsNest_ = false;
  int32_t argumentCost_ = 0;
  Operand operands_[2] = {};
  const APMPStatementValue* inPlaceOperation_ = nullptr;
  int32_t inPlaceCost_ = 0;
  int32_t inPlaceLevels_ = 0;
};

#endif  // MEASUREMENT_RULES_STATEMENT_H_
