#include "platform/foundation/json.h"

#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

// Room for every text below; the limits under test are named where they are tested.
constexpr JSONLimits kRoom{.maxValues = 1'000'000};

std::optional<Value> read(std::string_view text, JSONReadError* error = nullptr,
                          int maxDepth = kMaxJSONDepth) {
  return valueFromJSON(text, error, JSONLimits{.maxDepth = maxDepth, .maxValues = kRoom.maxValues});
}

std::string nested(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JSONTest, ReadsEveryKind) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"-42", Value(int64_t{-42})},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"18446744073709551615", Value(18446744073709551615.0)},  // beyond int64: a double
      {"2.0", Value(2.0)},
      {"1e3", Value(1000.0)},
      {R"("caf\u00e9 \"x\"")", Value("caf\xc3\xa9 \"x\"")},
      {R"([1, "a", [true]])",
       Value(Value::Array{Value(int64_t{1}), Value("a"), Value(Value::Array{Value(true)})})},
      {R"({"k": 1, "k": 2, "j": {}})",  // a repeated key keeps its last value
       Value(Value::Dictionary{{"j", Value(Value::Dictionary{})}, {"k", Value(int64_t{2})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Value> value = read(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(JSONTest, RefusesWhatIsNotBoundedJSON) {
  struct Case {
    std::string text;
    JSONReadError::Kind kind;
    size_t offset;
  };
  const Case cases[] = {
      {"", JSONReadError::Kind::kSyntax, 1},
      {"{\"a\": }", JSONReadError::Kind::kSyntax, 7},
      {"[1] [2]", JSONReadError::Kind::kSyntax, 5},
      {"\"\xff\"", JSONReadError::Kind::kSyntax, 2},  // not UTF-8
      // Beyond a double: no infinity enters.
      {"1e400", JSONReadError::Kind::kSyntax, 5},
      {"[-1e999]", JSONReadError::Kind::kSyntax, 7},
      {nested(513), JSONReadError::Kind::kTooDeep, 0},
      // A link service's reply 100,000 levels deep: refused, the stack untouched.
      {nested(100'000), JSONReadError::Kind::kTooDeep, 0},
      {[] {
         std::string text;
         for (int i = 0; i < 50'000; ++i) text += "{\"a\":";
         return text;
       }(),
       JSONReadError::Kind::kTooDeep, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    JSONReadError error;
    EXPECT_FALSE(read(c.text, &error).has_value());
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.byteOffset, c.offset);
    EXPECT_FALSE(error.reason.empty());
  }
}

TEST(JSONTest, DepthLimitCountsTheRootAsOneLevel) {
  EXPECT_TRUE(read(nested(kMaxJSONDepth)).has_value());
  EXPECT_FALSE(read(nested(kMaxJSONDepth + 1)).has_value());
  EXPECT_TRUE(read(nested(3), nullptr, 3).has_value());
  EXPECT_FALSE(read(nested(4), nullptr, 3).has_value());
  EXPECT_TRUE(read("7", nullptr, 0).has_value()) << "a scalar has no nesting";
}

// A caller's bound on values counts every array, object and scalar (not the keys) and refuses the
// text as the first value past it is met: an unfinished text is refused for its count, not for
// its end.
TEST(JSONTest, ValueBoundCountsEveryValueAndRefusesAsItIsPassed) {
  struct Case {
    const char* text;
    size_t maxValues;
    bool read;
  };
  const Case cases[] = {
      {"7", 1, true},
      {"7", 0, false},
      {"[]", 1, true},
      {"[1]", 1, false},
      {"[1]", 2, true},
      {R"({"a": 1, "b": "x"})", 3, true},
      {R"({"a": 1, "b": "x"})", 2, false},
      {"[{},[],null,true,1.5,-1]", 7, true},
      {"[{},[],null,true,1.5,-1]", 6, false},
      {R"({"k": 1, "k": 2})", 2, false},  // a repeated key's values count each time
      {"[{},{},{},{}", 3, false},         // unfinished: the bound is met first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.maxValues));
    JSONReadError error;
    std::optional<Value> value =
        valueFromJSON(c.text, &error, JSONLimits{.maxValues = c.maxValues});
    EXPECT_EQ(value.has_value(), c.read);
    if (!c.read) {
      EXPECT_EQ(error.kind, JSONReadError::Kind::kTooManyValues);
      EXPECT_FALSE(error.reason.empty());
    }
  }
  // Up to the bound every value is read; a bound left out is no bound at all but zero, and
  // nothing is read.
  std::string zeros = "[0";
  for (int i = 1; i < 10'000; ++i) zeros += ",0";
  std::optional<Value> all = valueFromJSON(zeros + "]", nullptr, JSONLimits{.maxValues = 10'001});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->asArray()->size(), 10'000u);
  EXPECT_FALSE(valueFromJSON(zeros + "]", nullptr, JSONLimits{.maxValues = 10'000}).has_value());
  EXPECT_FALSE(valueFromJSON("7", nullptr, JSONLimits{}).has_value());
  JSONReadError error;
  EXPECT_FALSE(
      valueFromJSON(nested(4), &error, JSONLimits{.maxDepth = 3, .maxValues = 100}).has_value());
  EXPECT_EQ(error.kind, JSONReadError::Kind::kTooDeep);
}

}  // namespace
}  // namespace platform
