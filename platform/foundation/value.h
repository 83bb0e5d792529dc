// The value model used wherever the system passes loosely typed data: settings, notification user
// info, error user info, decoded property lists and the measurement library's parameters.
//
// A Value is null, a bool, a 64-bit integer, a double, a UTF-8 string, bytes (data), a date, an
// array of values or a dictionary from strings to values. Bool, integer and double are separate
// kinds: 1, 1.0 and true are three different values, and a round trip through a file keeps them
// apart.
//
// Values are cheap to copy: data, arrays and dictionaries live in shared immutable storage, so a
// copy shares it and "changing" a value means building a new one. Equality is deep; dictionaries
// keep their keys sorted, so descriptions and hashes do not depend on insertion order.
#ifndef PLATFORM_FOUNDATION_VALUE_H_
#define PLATFORM_FOUNDATION_VALUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/hash/hash.h"
#include "platform/dispatch/clock.h"

namespace platform {

// A point in calendar time with microsecond resolution. Converts implicitly to WallTime.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kDouble, kString, kData, kDate, kArray, kDictionary };

  using Data = std::vector<uint8_t>;
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage_(b) {}
  // Every signed integer type, and unsigned types narrower than 64 bits. A uint64_t must be cast by
  // the caller, who knows whether it can exceed the int64 range.
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             (std::is_signed_v<T> || sizeof(T) < 8),
                                         int> = 0>
  Value(T i) : storage_(static_cast<int64_t>(i)) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T d) : storage_(static_cast<double>(d)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Data data) : storage_(std::make_shared<const Data>(std::move(data))) {}
  Value(Date date) : storage_(date) {}
  // Kept to the microsecond (rounded down).
  Value(WallTime time) : storage_(std::chrono::floor<std::chrono::microseconds>(time)) {}
  Value(Array array) : storage_(std::make_shared<const Array>(std::move(array))) {}
  Value(Dictionary dictionary)
      : storage_(std::make_shared<const Dictionary>(std::move(dictionary))) {}
  // Any other pointer would silently become a bool.
  Value(const void*) = delete;

  // Bytes given as text (for example a file's contents).
  static Value data(std::string_view bytes);

  Type type() const { return static_cast<Type>(storage_.index()); }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isInt() const { return type() == Type::kInt; }
  bool isDouble() const { return type() == Type::kDouble; }
  // Bool, integer or double: the kinds that a number object held.
  bool isNumber() const { return isBool() || isInt() || isDouble(); }
  bool isString() const { return type() == Type::kString; }
  bool isData() const { return type() == Type::kData; }
  bool isDate() const { return type() == Type::kDate; }
  bool isArray() const { return type() == Type::kArray; }
  bool isDictionary() const { return type() == Type::kDictionary; }

  // Exact-kind accessors: empty (or null) unless the value is of that kind.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInt() const;
  std::optional<double> asDouble() const;
  std::optional<Date> asDate() const;
  const std::string* asString() const;
  const Data* asData() const;
  const Array* asArray() const;
  const Dictionary* asDictionary() const;

  // Number conversions between the three number kinds, empty for anything that is not a number.
  // Doubles become integers by truncation toward zero, clamped to the int64 range (NaN gives 0);
  // a number is true when it is not zero.
  std::optional<bool> toBool() const;
  std::optional<int64_t> toInt64() const;
  std::optional<double> toDouble() const;

  // The entry under `key` of a dictionary; null when this is not a dictionary or has no such key.
  const Value* find(std::string_view key) const;
  // Number of elements of an array or entries of a dictionary; 0 for every other kind.
  size_t size() const;

  // A readable single-line form: null, true, 42, 2.0, "text", <00ff>, 2001-01-01T00:00:00Z,
  // [1, 2], {"key": 1}. Dictionaries print in key order.
  std::string description() const;

  // Deep equality. Kinds never compare equal to each other (1 != 1.0 != true); doubles compare by
  // value, with every NaN equal to every other NaN.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  template <typename H>
  friend H AbslHashValue(H h, const Value& v) {
    // The kind goes last so that no value's hash input is a suffix of another's.
    switch (v.type()) {
      case Type::kNull:
        break;
      case Type::kBool:
        h = H::combine(std::move(h), std::get<bool>(v.storage_));
        break;
      case Type::kInt:
        h = H::combine(std::move(h), std::get<int64_t>(v.storage_));
        break;
      case Type::kDouble:
        h = H::combine(std::move(h), canonicalDoubleBits(std::get<double>(v.storage_)));
        break;
      case Type::kString:
        h = H::combine(std::move(h), std::get<std::string>(v.storage_));
        break;
      case Type::kData:
        h = H::combine(std::move(h), *v.asData());
        break;
      case Type::kDate:
        h = H::combine(std::move(h), v.asDate()->time_since_epoch().count());
        break;
      case Type::kArray:
        h = H::combine(std::move(h), *v.asArray());
        break;
      case Type::kDictionary: {
        const Dictionary& d = *v.asDictionary();
        for (const auto& [key, value] : d) h = H::combine(std::move(h), key, value);
        h = H::combine(std::move(h), d.size());
        break;
      }
    }
    return H::combine(std::move(h), static_cast<int>(v.type()));
  }

 private:
  // -0.0 and 0.0 are equal, and so are all NaNs: they must hash alike.
  static uint64_t canonicalDoubleBits(double d);

  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Data>,
               Date, std::shared_ptr<const Array>, std::shared_ptr<const Dictionary>>
      storage_;
};

// "null", "bool", "integer", "double", "string", "data", "date", "array" or "dictionary".
std::string_view valueTypeName(Value::Type type);

}  // namespace platform

template <>
struct std::hash<platform::Value> {
  size_t operator()(const platform::Value& v) const { return absl::Hash<platform::Value>{}(v); }
};

#endif  // PLATFORM_FOUNDATION_VALUE_H_
