// APMValue: the measurement library's one typed value. Every event parameter, user property value
// and stored attribute is a double, a signed 64-bit integer, a string or (where allowed) an array.
//
// A value is built from the loosely typed objects callers hand over (platform::Value) and decides
// once, at conversion, whether a number is a double or an integer: a double stays a double even
// when it is whole (3.0), an integer or a bool becomes an int64. The elements of an array value are
// kept as given (the sanitising of event parameters makes them dictionaries of numbers and
// strings). Values are immutable and cheap to copy.
#ifndef MEASUREMENT_FOUNDATION_VALUE_H_
#define MEASUREMENT_FOUNDATION_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "measurement/foundation/log_context.h"
#include "platform/foundation/value.h"

class APMValue {
 public:
  enum class ValueType : int64_t { kDouble = 0, kInt64 = 1, kString = 2, kArray = 3 };

  explicit APMValue(double value) : type_(ValueType::kDouble), value_(value) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  explicit APMValue(T value) : type_(ValueType::kInt64), value_(static_cast<int64_t>(value)) {}
  // An enumerator would quietly become a double: convert it to int64_t first.
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  explicit APMValue(T) = delete;
  explicit APMValue(std::string value) : type_(ValueType::kString), value_(std::move(value)) {}
  explicit APMValue(std::string_view value) : APMValue(std::string(value)) {}
  explicit APMValue(const char* value) : APMValue(std::string(value)) {}
  explicit APMValue(platform::Value::Array value)
      : type_(ValueType::kArray), value_(std::move(value)) {}

  static APMValue initWithDouble(double value) { return APMValue(value); }
  static APMValue initWithInt64(int64_t value) { return APMValue(value); }
  // From an object that should be a string: nullopt with 35002 (null) or 35003 (another kind).
  static std::optional<APMValue> initWithString(const platform::Value& object);
  // From an object that should be an array: nullopt with 35004 (null) or 35005 (another kind).
  static std::optional<APMValue> initWithArray(const platform::Value& object);

  // The value of an object, first match wins: null gives nullopt (35000); an APMValue is returned
  // as it is; a string becomes a string value; a double a double value; an integer or a bool an
  // int64 value; an array an array value when `allowArray`; anything else nullopt (35001).
  // Failures log at level 0.
  static std::optional<APMValue> valueFromObject(
      const std::variant<platform::Value, APMValue>& object, bool allowArray = false);

  ValueType valueType() const { return type_; }
  bool isDouble() const { return type_ == ValueType::kDouble; }
  bool isInt64() const { return type_ == ValueType::kInt64; }
  bool isString() const { return type_ == ValueType::kString; }
  bool isArray() const { return type_ == ValueType::kArray; }

  // No conversion between the kinds: 0, 0.0 or null unless the value is of that kind.
  double doubleValue() const { return isDouble() ? *value_.asDouble() : 0.0; }
  int64_t int64Value() const { return isInt64() ? *value_.asInt() : 0; }
  const std::string* stringValue() const { return isString() ? value_.asString() : nullptr; }
  const platform::Value::Array* arrayValue() const {
    return isArray() ? value_.asArray() : nullptr;
  }

  // The wrapped object as a platform value (double, integer, string or array).
  const platform::Value& toValue() const { return value_; }
  // The wrapped object's text: "2.5", "42", the string itself, or the array's description.
  std::string description() const;
  // As a log context: an object of class "APMValue" (encoded "?" in monitoring data).
  APMLogContext logContext() const;

  // Equal when the kinds and the wrapped objects are equal (int64 5 is not double 5.0).
  friend bool operator==(const APMValue& a, const APMValue& b) {
    return a.type_ == b.type_ && a.value_ == b.value_;
  }
  friend bool operator!=(const APMValue& a, const APMValue& b) { return !(a == b); }
  // The wrapped object's hash XOR (type x 31).
  uint64_t hash() const;
  template <typename H>
  friend H AbslHashValue(H h, const APMValue& v) {
    return H::combine(std::move(h), v.hash());
  }

 private:
  ValueType type_;
  platform::Value value_;
};

// An object as callers hand it to the library: a plain platform value or an APMValue.
using APMObject = std::variant<platform::Value, APMValue>;

// Parameters of an event (or default event parameters) after sanitising: name -> value.
using APMParameters = std::map<std::string, APMValue, std::less<>>;
// Parameters as callers hand them over, each value plain or already an APMValue.
using APMObjectParameters = std::map<std::string, APMObject, std::less<>>;

// The parameters as one platform dictionary (each value's wrapped object).
platform::Value APMParametersAsValue(const APMParameters& parameters);

// The object's text, for log lines.
APMLogContext APMObjectLogContext(const APMObject& object);
// The object's class for messages: "APMValue" or the platform value's type name.
std::string APMObjectClassName(const APMObject& object);

#endif  // MEASUREMENT_FOUNDATION_VALUE_H_
