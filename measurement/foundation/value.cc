/*
 * Implements APMValue's conversions from loosely typed platform values, its text and hash, and
 * helpers over the APMObject variant. Each failed conversion reports through APMLog at level 0
 * with a code from 35000 to 35005 and returns nullopt, and the caller then has no value.
 */
#include "measurement/foundation/value.h"

#include "absl/hash/hash.h"
#include "measurement/foundation/monitor.h"

// Null is tested before kind, so a null object logs 35002 and never 35003.
std::optional<APMValue> APMValue::initWithString(const platform::Value& object) {
  if (object.isNull()) {
    APMLog(0, 35002, "Cannot create String value with nil");
    return std::nullopt;
  }
  if (!object.isString()) {
    APMLog(0, 35003, "Cannot create String value with non-string value. Value",
           APMLogContext::fromValue(object));
    return std::nullopt;
  }
  return APMValue(*object.asString());
}

std::optional<APMValue> APMValue::initWithArray(const platform::Value& object) {
  // As with strings, null is tested first, so a null object logs 35004 rather than 35005.
  if (object.isNull()) {
    APMLog(0, 35004, "Cannot create Array value with nil");
    return std::nullopt;
  }
  if (!object.isArray()) {
    APMLog(0, 35005, "Cannot create Array value with non-array value. Value",
           APMLogContext::fromValue(object));
    return std::nullopt;
  }
  return APMValue(*object.asArray());
}

std::optional<APMValue> APMValue::valueFromObject(const APMObject& object, bool allowArray) {
  // An APMValue passes through unchanged and unlogged; otherwise the variant holds a
  // platform::Value, so the std::get below cannot throw.
  if (const APMValue* value = std::get_if<APMValue>(&object)) return *value;
  const platform::Value& plain = std::get<platform::Value>(object);
  switch (plain.type()) {
    case platform::Value::Type::kNull:
      APMLog(0, 35000, "Cannot create Value type with nil value");
      return std::nullopt;
    case platform::Value::Type::kString:
      return APMValue(*plain.asString());
    // A whole double such as 3.0 stays a double; kind is decided here and nowhere else.
    case platform::Value::Type::kDouble:
      return APMValue(*plain.asDouble());
    case platform::Value::Type::kInt:
      return APMValue(*plain.asInt());
    case platform::Value::Type::kBool:
      // A bool becomes int64 1 or 0, so Value(true) converts equal to APMValue(1).
      return APMValue(int64_t{*plain.asBool() ? 1 : 0});
    case platform::Value::Type::kArray:
      // An array refused here breaks out of the switch to 35001, the same code that dictionaries
      // and data get.
      if (allowArray) return APMValue(*plain.asArray());
      break;
    default:
      break;
  }
  APMLog(0, 35001,
         "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString "
         "or NSArray (if supported). Value",
         APMLogContext::fromValue(plain));
  return std::nullopt;
}

std::string APMValue::description() const {
  switch (type_) {
    case ValueType::kDouble:
      // For example, the double 2.5 gives "2.5".
      return APMDoubleDescription(*value_.asDouble());
    case ValueType::kInt64:
      return std::to_string(*value_.asInt());
    case ValueType::kString:
      return *value_.asString();
    case ValueType::kArray:
      return value_.description();
  }
  // This is reached only when type_ holds none of the four enumerators.
  return "";
}

APMLogContext APMValue::logContext() const {
  return APMLogContext::object("APMValue", description());
}

uint64_t APMValue::hash() const {
  // The type is mixed in: kInt64 (1) XORs 31 and kDouble (0) XORs 0, so int64 5 and double 5.0
  // differ even if their wrapped hashes match.
  uint64_t wrapped = static_cast<uint64_t>(absl::Hash<platform::Value>{}(value_));
  return wrapped ^ (static_cast<uint64_t>(type_) * 31u);
}

APMLogContext APMObjectLogContext(const APMObject& object) {
  if (const APMValue* value = std::get_if<APMValue>(&object)) return value->logContext();
  return APMLogContext::fromValue(std::get<platform::Value>(object));
}

std::string APMObjectClassName(const APMObject& object) {
  if (std::holds_alternative<APMValue>(object)) return "APMValue";
  // For example, Value(3) yields "integer".
  return std::string(platform::valueTypeName(std::get<platform::Value>(object).type()));
}

platform::Value APMParametersAsValue(const APMParameters& parameters) {
  platform::Value::Dictionary dictionary;
  // Names come from a std::map and are unique, so each emplace inserts.
  for (const auto& [name, value] : parameters) dictionary.emplace(name, value.toValue());
  return platform::Value(std::move(dictionary));
}
