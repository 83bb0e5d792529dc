#include "platform/foundation/value.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/hash/hash_testing.h"
#include "gtest/gtest.h"

namespace platform {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Builds a Date from a count of microseconds since the Unix epoch, so dateAt(1'000'000) is one
// second past 1970-01-01.
Date dateAt(int64_t unixMicros) { return Date(microseconds(unixMicros)); }

TEST(ValueTest, LiteralsPickTheirKind) {
  EXPECT_EQ(Value().type(), Value::Type::kNull);
  EXPECT_EQ(Value(nullptr).type(), Value::Type::kNull);
  EXPECT_EQ(Value(true).type(), Value::Type::kBool);
  EXPECT_EQ(Value(1).type(), Value::Type::kInt);
  // 4'000'000'000 is above the int32 maximum, so this checks that an unsigned 32-bit argument is
  // widened to int64 and not wrapped to a negative number.
  EXPECT_EQ(Value(uint32_t{4'000'000'000}).asInt(), int64_t{4'000'000'000});
  EXPECT_EQ(Value(int64_t{-5}).type(), Value::Type::kInt);
  EXPECT_EQ(Value(1.0).type(), Value::Type::kDouble);
  // A float is stored as a double, so there is no separate float kind.
  EXPECT_EQ(Value(1.5f).type(), Value::Type::kDouble);
  EXPECT_EQ(Value("x").type(), Value::Type::kString);
  EXPECT_EQ(Value(std::string("x")).type(), Value::Type::kString);
  EXPECT_EQ(Value(std::string_view("x")).type(), Value::Type::kString);
  EXPECT_EQ(Value(Value::Data{0, 1}).type(), Value::Type::kData);
  EXPECT_EQ(Value(dateAt(0)).type(), Value::Type::kDate);
  EXPECT_EQ(Value(Value::Array{1, "a"}).type(), Value::Type::kArray);
  EXPECT_EQ(Value(Value::Dictionary{{"a", 1}}).type(), Value::Type::kDictionary);
}

TEST(ValueTest, BoolIntAndDoubleStayDistinct) {
  // Pairs of values that look alike as text or as numbers; the nested loop expects each value to
  // equal only itself.
  const std::vector<Value> values = {Value(),
                                     Value(true),
                                     Value(false),
                                     Value(1),
                                     Value(0),
                                     Value(1.0),
                                     Value(0.0),
                                     Value("1"),
                                     Value("true"),
                                     Value::data("1"),
                                     Value(dateAt(1'000'000)),
                                     Value(Value::Array{1}),
                                     Value(Value::Dictionary{{"1", 1}})};
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      // The descriptions are streamed only as the failure message, naming the pair that broke the
      // rule.
      EXPECT_EQ(values[i] == values[j], i == j)
          << values[i].description() << " vs " << values[j].description();
    }
  }
  // Exact-kind accessors refuse the other number kinds.
  EXPECT_FALSE(Value(1).asDouble().has_value());
  // These accessors return nullopt or nullptr for a mismatched kind; only the to* conversions
  // below cross between numbers.
  EXPECT_FALSE(Value(1.0).asInt().has_value());
  EXPECT_FALSE(Value(true).asInt().has_value());
  EXPECT_FALSE(Value(1).asBool().has_value());
  EXPECT_EQ(Value("s").asData(), nullptr);
  EXPECT_EQ(Value(1).asString(), nullptr);
}

TEST(ValueTest, NumberConversions) {
  struct Case {
    Value value;
    std::optional<bool> asBool;
    std::optional<int64_t> asInt;
    std::optional<double> asDouble;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {Value(true), true, 1, 1.0},
      {Value(false), false, 0, 0.0},
      {Value(42), true, 42, 42.0},
      {Value(0), false, 0, 0.0},
      {Value(2.9), true, 2, 2.9},
      {Value(-2.9), true, -2, -2.9},
      {Value(0.0), false, 0, 0.0},
      {Value(1e30), true, max, 1e30},
      {Value(-1e30), true, min, -1e30},
      {Value(9223372036854775808.0), true, max, 9223372036854775808.0},
      {Value("7"), std::nullopt, std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.toBool(), c.asBool);
    EXPECT_EQ(c.value.toInt64(), c.asInt);
    EXPECT_EQ(c.value.toDouble(), c.asDouble);
  }
  // NaN converts to integer 0 but counts as true, because it is not equal to zero.
  EXPECT_EQ(Value(nan).toInt64(), 0);
  EXPECT_EQ(Value(nan).toBool(), true);
}

TEST(ValueTest, DeepEqualityComparesContentsNotStorage) {
  auto build = [](int leaf) {
    return Value(Value::Dictionary{
        {"list", Value::Array{1, "two", Value::Array{3.0, Value::Dictionary{{"leaf", leaf}}}}},
        {"blob", Value::Data{0, 0, 7}},
        {"when", dateAt(123'456)},
    });
  };
  EXPECT_EQ(build(1), build(1));
  EXPECT_NE(build(1), build(2));
  const Value original = build(1);
  const Value copy = original;  // shares storage
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.asDictionary(), original.asDictionary());

  // Order of construction does not matter for dictionaries; it does for arrays.
  EXPECT_EQ(Value(Value::Dictionary{{"a", 1}, {"b", 2}}),
            Value(Value::Dictionary{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(Value::Array{1, 2}), Value(Value::Array{2, 1}));
  EXPECT_NE(Value(Value::Array{1}), Value(Value::Array{1, 1}));
  // Inside containers, ints and doubles stay distinct as well, so 1 and 1.0 under the same key
  // differ.
  EXPECT_NE(Value(Value::Dictionary{{"a", 1}}), Value(Value::Dictionary{{"a", 1.0}}));

  // Doubles by value: zeros of either sign are equal, and so are NaNs.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("1")));
  // NaN equals only NaN, not any other double.
  EXPECT_NE(Value(std::nan("")), Value(0.0));
}

TEST(ValueTest, HashAgreesWithEquality) {
  // The Abseil checker groups these values by operator== and requires equal values to hash alike.
  // That covers 0.0 with -0.0 and the two NaNs with different payloads, and it requires distinct
  // values to stay apart.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(1),
      Value(-1),
      Value(0.0),
      Value(-0.0),
      Value(1.0),
      Value(std::nan("")),
      Value(std::nan("2")),
      Value(""),
      Value("a"),
      Value::data(""),
      Value::data("a"),
      Value(dateAt(0)),
      Value(dateAt(1)),
      Value(Value::Array{}),
      Value(Value::Array{1}),
      Value(Value::Array{Value::Array{}}),
      Value(Value::Dictionary{}),
      Value(Value::Dictionary{{"a", 1}}),
      Value(Value::Dictionary{{"a", 1.0}}),
      Value(Value::Dictionary{{"a", 1}, {"b", 2}}),
  }));
  // std::hash is also provided, and two independently built nested values must hash the same.
  EXPECT_EQ(std::hash<Value>{}(Value(Value::Dictionary{{"x", Value::Array{1, 2}}})),
            std::hash<Value>{}(Value(Value::Dictionary{{"x", Value::Array{1, 2}}})));
}

TEST(ValueTest, DescriptionIsReadableAndDeterministic) {
  struct Case {
    Value value;
    std::string text;
  };
  // Doubles keep ".0" or an exponent so they never read as ints. Strings get quotes and C-style
  // escapes, while UTF-8 text passes through. Bytes print as hex in angle brackets. Dates print as
  // UTC with a fraction only when nonzero: 978'307'200'000'001 µs is 978307200 s plus 1 µs.
  // Dictionary keys print sorted.
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(2.0), "2.0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value(std::nan("")), "nan"},
      {Value("say \"hi\"\n\x01"), R"("say \"hi\"\n\x01")"},
      {Value("żółw"), "\"żółw\""},
      {Value(Value::Data{0x00, 0xff, 0x10}), "<00ff10>"},
      {Value(dateAt(0)), "1970-01-01T00:00:00Z"},
      {Value(dateAt(978'307'200'000'001)), "2001-01-01T00:00:00.000001Z"},
      {Value(dateAt(-1)), "1969-12-31T23:59:59.999999Z"},
      {Value(Value::Array{1, "a", Value::Array{}}), R"([1, "a", []])"},
      {Value(Value::Dictionary{{"b", 2.5}, {"a", Value::Dictionary{{"z", nullptr}}}}),
       R"({"a": {"z": null}, "b": 2.5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(ValueTest, DictionaryLookupAndSize) {
  // find returns a pointer into the dictionary, or nullptr for a missing key or a value of another
  // kind.
  const Value v(Value::Dictionary{{"a", 1}, {"b", Value::Array{1, 2, 3}}});
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(*v.find("a"), Value(1));
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.find("b")->size(), 3u);
  // size counts array or dictionary elements and is 0 for a string, not its length.
  EXPECT_EQ(Value("abc").size(), 0u);
}

TEST(ValueTest, WallTimeIsKeptToTheMicrosecond) {
  // 1'700'000'000 s plus 123'456'789 ns. The Date keeps 1'700'000'000'123'456 µs, and the last 789
  // ns are dropped.
  const WallTime t = WallTime(seconds(1'700'000'000)) + std::chrono::nanoseconds(123'456'789);
  const Value v(t);
  ASSERT_TRUE(v.isDate());
  EXPECT_EQ(v.asDate()->time_since_epoch().count(), 1'700'000'000'123'456);
  // A Date converts back to WallTime without loss.
  const WallTime back = *v.asDate();
  EXPECT_EQ(back, WallTime(seconds(1'700'000'000)) + microseconds(123'456));
  // Before 1970, rounding goes down, not toward zero.
  EXPECT_EQ(Value(WallTime(std::chrono::nanoseconds(-1))).asDate()->time_since_epoch().count(), -1);
}

}  // namespace
}  // namespace platform
