/*
 * Tests APMValue's conversion from objects, with the single monitor code each refusal logs, and
 * its typed initializers. It also covers accessors that do not convert between kinds, equality and
 * hashing that respect kind, and log contexts and class names. Tests that log use the monitor
 * fixture; the rest need no fixture.
 */
#include "measurement/foundation/value.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "platform/dispatch/runtime.h"

namespace {

using platform::Value;
using Type = APMValue::ValueType;

// The fixture's monitor_ records each APMLog call's code, level and message.
class ValueTest : public APMMonitorFixture {};

TEST_F(ValueTest, ConversionFromObjects) {
  const Value array(Value::Array{Value(1), Value("a")});
  struct Row {
    const char* what;
    APMObject object;
    bool allowArray;
    std::optional<APMValue> expected;
    int64_t code;  // 0: nothing logged
  };
  // Bools become int64 0 or 1, 3.0 stays a double, INT64_MIN survives intact, and dictionaries and
  // data are refused with 35001 even when arrays are allowed.
  const Row rows[] = {
      {"true", Value(true), false, APMValue(1), 0},
      {"false", Value(false), false, APMValue(0), 0},
      {"2.5", Value(2.5), false, APMValue(2.5), 0},
      {"3.0 stays double", Value(3.0), false, APMValue(3.0), 0},
      {"integer 2", Value(2), false, APMValue(2), 0},
      {"int64 min", Value(INT64_MIN), false, APMValue(INT64_MIN), 0},
      {"string", Value("text"), false, APMValue("text"), 0},
      {"empty string", Value(""), false, APMValue(""), 0},
      {"array allowed", array, true, APMValue(*array.asArray()), 0},
      {"array refused", array, false, std::nullopt, 35001},
      {"null", Value(), true, std::nullopt, 35000},
      {"dictionary", Value(Value::Dictionary{{"k", Value(1)}}), true, std::nullopt, 35001},
      {"data", Value::data("ab"), true, std::nullopt, 35001},
      {"an APMValue", APMValue(7.25), false, APMValue(7.25), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Clearing before each row leaves codes() holding only that row's logs.
    monitor_.clear();
    std::optional<APMValue> value = APMValue::valueFromObject(r.object, r.allowArray);
    EXPECT_EQ(value, r.expected);
    if (r.code == 0) {
      EXPECT_TRUE(monitor_.codes().empty());
    } else {
      // A refusal logs exactly one code, at level 0.
      ASSERT_EQ(monitor_.codes(), std::vector<int64_t>{r.code});
      EXPECT_EQ(monitor_.find(r.code)->level, 0);
    }
  }
  // The monitor was cleared before the last row, which logs nothing, so 35001 is absent before the
  // next call.
  EXPECT_EQ(monitor_.find(35001), nullptr);
  // An empty dictionary is refused like a full one, and its message text is checked.
  APMValue::valueFromObject(Value(Value::Dictionary{}), false);
  EXPECT_EQ(monitor_.find(35001)->message,
            "Cannot create Value type with unsupported value. The Value has to be NSNumber, "
            "NSString or NSArray (if supported). Value");
}

TEST_F(ValueTest, TypedInitializersFromObjects) {
  struct Row {
    Value object;
    bool array;
    int64_t code;
  };
  // Null rows expect the null codes, 35002 and 35004, because null is checked before kind.
  const Row rows[] = {
      {Value(), false, 35002},
      {Value(5), false, 35003},
      {Value(), true, 35004},
      {Value("x"), true, 35005},
  };
  for (const Row& r : rows) {
    monitor_.clear();
    std::optional<APMValue> value =
        r.array ? APMValue::initWithArray(r.object) : APMValue::initWithString(r.object);
    EXPECT_FALSE(value.has_value());
    EXPECT_EQ(monitor_.codes(), std::vector<int64_t>{r.code});
  }
  EXPECT_EQ(APMValue::initWithString(Value("s")), APMValue("s"));
  // An empty array is accepted as an array value.
  EXPECT_EQ(APMValue::initWithArray(Value(Value::Array{}))->valueType(), Type::kArray);
}

TEST(APMValueTest, KindsAndAccessorsDoNotConvert) {
  struct Row {
    APMValue value;
    Type type;
    double d;
    int64_t i;
    bool hasString;
    bool hasArray;
    const char* description;
  };
  const Row rows[] = {
      {APMValue(2.5), Type::kDouble, 2.5, 0, false, false, "2.5"},
      {APMValue(5), Type::kInt64, 0.0, 5, false, false, "5"},
      {APMValue("5"), Type::kString, 0.0, 0, true, false, "5"},
      {APMValue(Value::Array{Value(1)}), Type::kArray, 0.0, 0, false, true, "[1]"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.value.valueType(), r.type);
    EXPECT_EQ(r.value.doubleValue(), r.d);
    EXPECT_EQ(r.value.int64Value(), r.i);
    EXPECT_EQ(r.value.stringValue() != nullptr, r.hasString);
    EXPECT_EQ(r.value.arrayValue() != nullptr, r.hasArray);
    EXPECT_EQ(r.value.description(), r.description);
    // Exactly one kind predicate holds for each value.
    EXPECT_EQ(static_cast<int>(r.value.isDouble()) + r.value.isInt64() + r.value.isString() +
                  r.value.isArray(),
              1);
  }
  // These enumerator numbers enter the hash as type times 31, so changing them changes every hash.
  EXPECT_EQ(static_cast<int64_t>(Type::kDouble), 0);
  EXPECT_EQ(static_cast<int64_t>(Type::kArray), 3);
}

TEST(APMValueTest, EqualityAndHash) {
  struct Row {
    APMValue a;
    APMValue b;
    bool equal;
  };
  const Row rows[] = {
      {APMValue(5), APMValue(5), true},
      {APMValue(5), APMValue(5.0), false},  // int64 5 is not double 5.0
      {APMValue(1), APMValue(1.0), false},
      {APMValue("5"), APMValue(5), false},
      {APMValue(2.5), APMValue(2.5), true},
      {APMValue(""), APMValue(""), true},
      {APMValue(Value::Array{Value(1)}), APMValue(Value::Array{Value(1)}), true},
      {APMValue(Value::Array{Value(1)}), APMValue(Value::Array{Value(1.0)}), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal) << r.a.description() << " vs " << r.b.description();
    // Hashes are compared only for equal pairs, because unequal values may still collide.
    if (r.equal) {
      EXPECT_EQ(r.a.hash(), r.b.hash());
    }
  }
  APMValue original("shared");
  // A copy compares equal to the original and hashes the same.
  APMValue copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.hash(), original.hash());
  // The type enters the hash: the wrapped hash XOR type x 31.
  EXPECT_EQ(APMValue(5).hash() ^ APMValue(5.0).hash(),
            absl::Hash<Value>{}(Value(5)) ^ absl::Hash<Value>{}(Value(5.0)) ^ 31u);
}

TEST(APMValueTest, ContextsAndClassNames) {
  // An APMValue's context is an object context, while a plain string gives a string context.
  EXPECT_EQ(APMValue(3).logContext().kind(), APMLogContext::Kind::kObject);
  EXPECT_EQ(APMObjectClassName(APMValue(3)), "APMValue");
  // A platform integer reports its type name, "integer".
  EXPECT_EQ(APMObjectClassName(Value(3)), "integer");
  EXPECT_EQ(APMObjectLogContext(Value("s")).kind(), APMLogContext::Kind::kString);
}

}  // namespace
