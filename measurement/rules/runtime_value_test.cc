// Values: conversions by kind, number text and parsing, the integer conversions, array rows,
// equality and the default sort.
#include "measurement/rules/runtime_value.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/testing/program_text.h"

namespace {

using V = APMPRuntimeValue;
using rules_testing::RunProgram;
using rules_testing::Show;

TEST(RuntimeValueTest, ConvertsEveryKindToStringNumberAndBoolean) {
  APMPObjectManager manager;
  APMPError none;
  APMPArrayValue* array = manager.arrayValue({V::number(1), V::number(2)}, &none);
  struct Row {
    V value;
    std::u16string text;
    double number;  // NaN compared as NaN
    bool truth;
  } rows[] = {
      {V(), u"undefined", NAN, false},
      {V::null(), u"null", 0, false},
      {V::boolean(true), u"true", 1, true},
      {V::boolean(false), u"false", 0, false},
      {V::number(0), u"0", 0, false},
      {V::number(-0.0), u"0", -0.0, false},
      {V::number(NAN), u"NaN", NAN, false},
      {V::number(2.5), u"2.5", 2.5, true},
      {V::string(u"", nullptr), u"", 0, false},
      {V::string(u" 42 ", nullptr), u" 42 ", 42, true},
      {V::string(u"abc", nullptr), u"abc", NAN, true},
      {V::object(array), u"1,2", NAN, true},
      {V::object(manager.mapValue()), u"[object Object]", NAN, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.value));
    APMPError error;
    EXPECT_EQ(row.value.stringValueOrError(&error), row.text);
    double n = row.value.doubleValueOrError(&error);
    if (std::isnan(row.number)) {
      EXPECT_TRUE(std::isnan(n));
    } else {
      EXPECT_EQ(n, row.number);
    }
    EXPECT_EQ(row.value.booleanValueOrError(&error), row.truth);
    EXPECT_FALSE(error.isSet());
  }
  // A one-element array reads as its element's number.
  APMPArrayValue* one = manager.arrayValue({V::string(u"7", nullptr)}, &none);
  EXPECT_EQ(V::object(one).doubleValueOrError(&none), 7);

  // Values without conversions fail with their codes and neutral results.
  for (const V& value : {V::breakValue(), V::returnValue(V::number(1)), V::hole()}) {
    APMPError error;
    EXPECT_EQ(value.stringValueOrError(&error), u"");
    EXPECT_EQ(error.code, kAPMPErrorNoString);
    error.clear();
    EXPECT_TRUE(std::isnan(value.doubleValueOrError(&error)));
    EXPECT_EQ(error.code, kAPMPErrorNoNumber);
    error.clear();
    EXPECT_FALSE(value.booleanValueOrError(&error));
    EXPECT_EQ(error.code, kAPMPErrorNoBoolean);
  }
}

TEST(RuntimeValueTest, PrintsNumbersLikeTheLanguage) {
  struct Row {
    double x;
    const char16_t* text;
  } rows[] = {
      {0.1, u"0.10000000000000001"},
      {1e21, u"1e+21"},
      {1e-7, u"1e-7"},
      {1.5e-7, u"1.5e-7"},
      {1e-6, u"0.00000099999999999999995"},
      {0.5, u"0.5"},
      {123456789, u"123456789"},
      {-0.0, u"0"},
      {100, u"100"},
      {-2.25, u"-2.25"},
      {-42, u"-42"},
      // Integers up to seventeen digits print all of them; past that, seventeen significant
      // digits and zeros.
      {9007199254740993.0, u"9007199254740992"},
      {99999999999999984.0, u"99999999999999984"},
      {-99999999999999984.0, u"-99999999999999984"},
      {1e17, u"100000000000000000"},
      {123456789012345678.0, u"123456789012345680"},
      {1e20, u"100000000000000000000"},
      {123456789012345680000.0, u"123456789012345680000"},
      {1.7976931348623157e308, u"1.7976931348623157e+308"},
      {5e-324, u"5e-324"},
      {NAN, u"NaN"},
      {INFINITY, u"Infinity"},
      {-INFINITY, u"-Infinity"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(APMPNumberToString(row.x), row.text) << row.x;
  }
}

// A number with a fraction (or past seventeen digits, below 1e21) is written from its seventeen
// significant digits, worked out in place. The same written from printf's rounding, for numbers
// of every exponent the form covers, both signs, and a few that round up to the next power of ten.
TEST(RuntimeValueTest, FractionsMatchTheirSeventeenDigitsFromPrintf) {
  auto reference = [](double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.16e", std::fabs(x));
    const std::string text(buffer);
    const size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exponent = std::stoi(text.substr(e + 1));
    std::string out = x < 0 ? "-" : "";
    if (exponent >= 0) {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      out += digits.size() <= whole ? digits + std::string(whole - digits.size(), '0')
                                    : digits.substr(0, whole) + "." + digits.substr(whole);
    } else {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return std::u16string(out.begin(), out.end());
  };
  std::vector<double> numbers = {
      0.000001,         0.0000099999999999999999, 0.99999999999999999, 9.9999999999999999e20,
      123456.789,       5.000000000003411,        0.1 + 0.2,           1e17 + 16,
      999999999999999.9};
  std::mt19937_64 random(69);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int exponent = -6; exponent <= 20; ++exponent) {
    for (int i = 0; i < 200; ++i) {
      const double x = mantissa(random) * std::pow(10.0, exponent);
      numbers.push_back(i % 2 == 0 ? x : -x);
    }
  }
  int compared = 0;
  for (double x : numbers) {
    const double magnitude = std::fabs(x);
    // Integers of up to seventeen digits and the exponent forms are written elsewhere.
    if (magnitude < 1e-6 || magnitude >= 1e21 || (magnitude < 1e17 && x == std::trunc(x))) {
      continue;
    }
    EXPECT_EQ(APMPNumberToString(x), reference(x)) << x;
    ++compared;
  }
  EXPECT_GT(compared, 5000);
}

TEST(RuntimeValueTest, ParsesOnlyWholeDecimalNumbers) {
  struct Row {
    const char16_t* text;
    double value;  // NaN: not a number
  } rows[] = {
      {u" 42 ", 42},
      {u"", 0},
      {u" \n\t", 0},
      {u"4 2", NAN},
      {u"abc", NAN},
      {u"0x10", NAN},
      {u"1e3", 1000},
      {u"-1.5E-1", -0.15},
      {u".5", 0.5},
      {u"5.", 5},
      {u"+3", 3},
      {u"1e", NAN},
      {u"e5", NAN},
      {u"NaN", NAN},
      {u"inf", NAN},
      {u"Infinity", INFINITY},
      {u"-Infinity", -INFINITY},
      {u"1e400", INFINITY},
      {u"\u00a07\u2028", 7},
      {u"--1", NAN},
      {u".", NAN},
      {u"1,5", NAN},
  };
  for (const Row& row : rows) {
    double n = APMPStringToNumber(row.text);
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(n)) << APMPUtf8(row.text);
    } else {
      EXPECT_EQ(n, row.value) << APMPUtf8(row.text);
    }
  }
}

TEST(RuntimeValueTest, IntegerConversionsWrapLikeThe32BitRules) {
  struct Row {
    double x;
    double integer;
    int32_t int32;
    uint32_t uint32;
  } rows[] = {
      {4294967295.0, 4294967295.0, -1, 4294967295u},
      {2147483648.0, 2147483648.0, INT32_MIN, 2147483648u},
      {4294967301.0, 4294967301.0, 5, 5u},
      {-1, -1, -1, 4294967295u},
      {2.9, 2, 2, 2u},
      {-2.9, -2, -2, 4294967294u},
      {NAN, 0, 0, 0u},
      {INFINITY, INFINITY, 0, 0u},
      {-4294967296.0, -4294967296.0, 0, 0u},
      {1e300, 1e300, 0, 0u},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(APMPToInteger(row.x), row.integer) << row.x;
    EXPECT_EQ(APMPToInt32(row.x), row.int32) << row.x;
    EXPECT_EQ(APMPToUint32(row.x), row.uint32) << row.x;
  }
  EXPECT_TRUE(std::signbit(APMPToInteger(-0.0)));
}

TEST(RuntimeValueTest, ArrayIndexRules) {
  EXPECT_TRUE(APMPIsArrayIndex(V::number(3)));
  EXPECT_TRUE(APMPIsArrayIndex(V::number(-0.0)));
  EXPECT_TRUE(APMPIsArrayIndex(V::string(u" 2 ", nullptr)));
  EXPECT_FALSE(APMPIsArrayIndex(V::number(1.5)));
  EXPECT_FALSE(APMPIsArrayIndex(V::number(-1)));
  EXPECT_FALSE(APMPIsArrayIndex(V::number(INFINITY)));
  EXPECT_FALSE(APMPIsArrayIndex(V::boolean(true)));
  EXPECT_FALSE(APMPIsArrayIndex(V::string(u"x", nullptr)));
}

TEST(RuntimeValueTest, ArrayRows) {
  APMPObjectManager manager;
  APMPError error;
  APMPArrayValue* mixed =
      manager.arrayValue({V::number(1), V::hole(), V::null(), V::string(u"a", nullptr)}, &error);
  EXPECT_EQ(V::object(mixed).stringValueOrError(&error), u"1,,,a");

  APMPArrayValue* empty = manager.arrayValue({}, &error);
  empty->setValue(V::string(u"x", nullptr), V::number(5), &error);
  EXPECT_EQ(empty->count(), 6u);
  EXPECT_TRUE(empty->valueForProperty(V::number(2), &error).isUndefined());
  EXPECT_FALSE(empty->hasProperty(V::number(2), &error));
  EXPECT_TRUE(empty->hasProperty(V::string(u"5", nullptr), &error));
  EXPECT_EQ(Show(V::object(manager.arrayValueOf(empty->allPropertyNames(), &error))), "[\"5\"]");
  EXPECT_EQ(Show(empty->valueForProperty(V::string(u"length", nullptr), &error)), "6");
  EXPECT_FALSE(error.isSet());

  // A bad length fails with code 11 and keeps the array.
  for (const V& length : {V::number(2.5), V::number(-1), V::string(u"x", nullptr)}) {
    APMPError bad;
    empty->setValue(length, V::string(u"length", nullptr), &bad);
    EXPECT_EQ(bad.code, kAPMPErrorInvalidLength) << Show(length);
    EXPECT_EQ(empty->count(), 6u);
  }
  empty->setValue(V::number(2), V::string(u"length", nullptr), &error);
  EXPECT_EQ(empty->count(), 2u);

  // Named properties come before indices; the number key 1 and "length" as a number are indices
  // and names respectively only as the rules say.
  empty->setValue(V::number(9), V::string(u"tag", nullptr), &error);
  empty->setValue(V::number(1), V::number(0), &error);
  EXPECT_EQ(Show(V::object(manager.arrayValueOf(empty->allPropertyNames(), &error))),
            "[\"tag\",\"0\"]");
  empty->removeValueForProperty(V::number(0), &error);
  EXPECT_EQ(Show(V::object(empty)), "[<hole>,<hole>]");

  // Writes far past the end fail with the size limit instead of growing without bound.
  APMPError big;
  empty->setValue(V::number(1), V::number(4294967296.0), &big);
  EXPECT_EQ(big.code, kAPMPErrorResourceLimit);
  EXPECT_EQ(empty->count(), 2u);
}

// A walk over a list in place is told before an element is removed by its index (no program
// command removes one: the method is the runtime's own), as before every other change of the
// list's elements, so it reads the list as it was. A removal past the end changes nothing and
// tells nothing.
TEST(RuntimeValueTest, AnElementRemovedTellsTheWalksOverTheListFirst) {
  APMPObjectManager manager;
  APMPError error;
  APMPArrayValue* list =
      manager.arrayValueOf(std::vector<V>{V::number(1), V::number(2), V::number(3)}, &error);
  ASSERT_FALSE(error.isSet());
  struct Walk : APMPListWalk {
    using APMPListWalk::APMPListWalk;
    void listWillChange() override { seen = Show(V::object(const_cast<APMPArrayValue*>(list()))); }
    std::string seen;
  } walk(list);
  ASSERT_TRUE(manager.beginListWalk(&walk));
  list->removeValueForProperty(V::number(5), &error);
  EXPECT_EQ(walk.seen, "");
  list->removeValueForProperty(V::number(1), &error);
  EXPECT_EQ(walk.seen, "[1,2,3]");
  EXPECT_EQ(Show(V::object(list)), "[1,<hole>,3]");
  manager.endListWalk(&walk);
}

TEST(RuntimeValueTest, ArrayElementOperations) {
  APMPObjectManager manager;
  APMPError error;
  auto numbers = [&](std::initializer_list<double> xs) {
    std::vector<V> values;
    for (double x : xs) values.push_back(V::number(x));
    return manager.arrayValueOf(values, &error);
  };
  APMPArrayValue* a = numbers({1, 2, 3, 4});
  APMPValueVector removed = a->spliceFrom(1, 2, {}, &error);
  EXPECT_EQ(Show(V::object(manager.arrayValue(removed, &error))), "[2,3]");
  EXPECT_EQ(Show(V::object(a)), "[1,4]");
  V nine = V::number(9);
  a->spliceFrom(-5, 99, std::span<const V>(&nine, 1), &error);
  EXPECT_EQ(Show(V::object(a)), "[9]");

  APMPArrayValue* b = numbers({1, 2, 1});
  EXPECT_EQ(b->indexOfValue(V::number(1), 1, &error), 2);
  EXPECT_EQ(b->lastIndexOfValue(V::number(1), 1, &error), 0);
  EXPECT_EQ(b->indexOfValue(V::string(u"1", nullptr), 0, &error), -1);
  EXPECT_EQ(Show(V::object(manager.arrayValue(b->subarray(1, 99, &error), &error))), "[2,1]");
  EXPECT_EQ(Show(V::object(manager.arrayValue(b->subarray(7, 1, &error), &error))), "[]");

  // Concatenating an array with itself copies its elements once.
  EXPECT_TRUE(b->concat(V::object(b), &error));
  EXPECT_EQ(Show(V::object(b)), "[1,2,1,1,2,1]");
  APMPError control;
  EXPECT_FALSE(b->concat(V::breakValue(), &control));
  EXPECT_EQ(control.code, kAPMPErrorArgumentType);

  APMPArrayValue* empty = numbers({});
  EXPECT_TRUE(empty->removeFirstElement().isUndefined());
  EXPECT_TRUE(empty->removeLastElement().isUndefined());
  // Holes come out of the ends as they are.
  empty->setLength(1, &error);
  EXPECT_TRUE(empty->removeLastElement().isHole());
  EXPECT_FALSE(error.isSet());
}

TEST(RuntimeValueTest, JoiningACyclicArrayEndsWithTheSizeLimit) {
  APMPObjectManager manager;
  APMPError error;
  APMPArrayValue* a = manager.arrayValue({}, &error);
  a->appendElements(std::vector<V>{V::object(a), V::object(a)}, &error);
  APMPError join;
  EXPECT_EQ(V::object(a).stringValueOrError(&join), u"");
  EXPECT_EQ(join.code, kAPMPErrorResourceLimit);
  APMPArrayValue* single = manager.arrayValue({}, &error);
  single->appendElements(std::vector<V>{V::object(single)}, &error);
  APMPError deep;
  EXPECT_EQ(V::object(single).stringValueOrError(&deep), u"");
  EXPECT_EQ(deep.code, kAPMPErrorResourceLimit);
}

TEST(RuntimeValueTest, StructuralEquality) {
  APMPObjectManager manager;
  APMPError error;
  auto map = [&](std::initializer_list<std::pair<const char16_t*, double>> entries) {
    APMPMapValue* m = manager.mapValue();
    for (auto [k, v] : entries) m->setValue(V::number(v), V::string(k, nullptr));
    return V::object(m);
  };
  EXPECT_TRUE(map({{u"a", 1}, {u"b", 2}}).isEqualToRuntimeValue(map({{u"b", 2}, {u"a", 1}})));
  EXPECT_FALSE(
      map({{u"a", 1}, {u"b", 2}}).isEqualToRuntimeValue(map({{u"a", 1}, {u"b", 2}, {u"c", 3}})));
  EXPECT_TRUE(V::number(NAN).isEqualToRuntimeValue(V::number(NAN)));
  EXPECT_FALSE(V::number(1).isEqualToRuntimeValue(V::string(u"1", nullptr)));
  EXPECT_TRUE(V::returnValue(V::number(1)).isEqualToRuntimeValue(V::returnValue(V::number(1))));
  EXPECT_TRUE(V().isEqualToRuntimeValue(V()));
  EXPECT_FALSE(V().isEqualToRuntimeValue(V::null()));

  APMPArrayValue* x = manager.arrayValue({V::number(1), V::hole()}, &error);
  APMPArrayValue* y = manager.arrayValue({V::number(1), V::hole()}, &error);
  APMPArrayValue* z = manager.arrayValue({V::number(1), V()}, &error);
  EXPECT_TRUE(V::object(x).isEqualToRuntimeValue(V::object(y)));
  EXPECT_FALSE(V::object(x).isEqualToRuntimeValue(V::object(z)));

  // Two self-containing arrays: the comparison ends (at its bound) instead of recursing forever.
  APMPArrayValue* p = manager.arrayValue({}, &error);
  APMPArrayValue* q = manager.arrayValue({}, &error);
  p->appendElements(std::vector<V>{V::object(p), V::object(p)}, &error);
  q->appendElements(std::vector<V>{V::object(q), V::object(q)}, &error);
  EXPECT_FALSE(V::object(p).isEqualToRuntimeValue(V::object(q)));
  EXPECT_TRUE(V::object(p).isEqualToRuntimeValue(V::object(p)));

  // Strict equality: the same kind, then by number, text or identity.
  EXPECT_TRUE(APMPValuesStrictlyEqual(V::string(u"a", nullptr), V::string(u"a", nullptr)));
  EXPECT_FALSE(APMPValuesStrictlyEqual(V::number(NAN), V::number(NAN)));
  EXPECT_FALSE(APMPValuesStrictlyEqual(V::number(1), V::boolean(true)));
  EXPECT_FALSE(APMPValuesStrictlyEqual(V::object(x), V::object(y)));
  EXPECT_TRUE(APMPValuesStrictlyEqual(V::breakValue(), V::breakValue()));
  EXPECT_FALSE(APMPValuesStrictlyEqual(V::returnValue(V()), V::returnValue(V())));

  // Texts of one length, made apart, read to their last unit and each unit whole: a difference
  // in its low byte or its high byte alone tells them apart.
  const std::u16string longText(300, u'a');
  const struct {
    std::u16string a, b;
    bool equal;
  } texts[] = {
      {longText + u"b", longText + u"b", true},
      {longText + u"b", longText + u"c", false},
      {longText + u"\u0162", longText + u"\u0262", false},
      {u"\u0162" + longText, u"\u0262" + longText, false},
      {u"", u"", true},
  };
  for (const auto& row : texts) {
    EXPECT_EQ(APMPValuesStrictlyEqual(V::string(row.a, nullptr), V::string(row.b, nullptr)),
              row.equal)
        << row.a.size();
  }
  // Ordered by their first differing unit as a whole, wherever it lies past a long equal start:
  // U+0162 before U+0261, though its low byte is the larger.
  const struct {
    std::u16string a, b;
    int order;
  } ordered[] = {
      {longText + u"\u0162", longText + u"\u0261", -1},
      {longText + u"\u0261", longText + u"\u0162", 1},
      {longText + longText + u"\u0162a", longText + longText + u"\u0261", -1},
      {u"\u0162" + longText + u"z", u"\u0261" + longText + u"a", -1},
      {longText + longText, longText + longText + u"a", -1},
      {longText + longText, longText + longText, 0},
  };
  for (const auto& row : ordered) {
    EXPECT_EQ(APMPCompareText(row.a, row.b), row.order) << row.a.size();
  }
}

TEST(RuntimeValueTest, DefaultSortPutsUndefinedThenHolesLast) {
  APMPObjectManager manager;
  APMPError error;
  APMPArrayValue* a =
      manager.arrayValue({V::number(3), V(), V::number(1), V::hole(), V::number(2)}, &error);
  APMPScope* scope = manager.scope(nullptr);
  a->sortUsingFunctionValue(nullptr, scope, &error);
  EXPECT_EQ(Show(V::object(a)), "[1,2,3,undefined,<hole>]");
  // Texts decide without a comparator: "10" before "9", "B" before "a".
  APMPArrayValue* b = manager.arrayValue(
      {V::number(9), V::number(10), V::string(u"a", nullptr), V::string(u"B", nullptr)}, &error);
  b->sortUsingFunctionValue(nullptr, scope, &error);
  EXPECT_EQ(Show(V::object(b)), "[10,9,\"B\",\"a\"]");
  EXPECT_FALSE(error.isSet());
}

TEST(RuntimeValueTest, MapMethodsAndBaseMethods) {
  // "hasOwnProperty" on a map with a variable holding the name; toString on a number.
  EXPECT_EQ(RunProgram(R"((41 "m" "k")
                   (3 "m" (8 "a" 1))
                   (3 "k" "a")
                   (2 (15 "m") "hasOwnProperty" (7 (15 "k"))))"),
            "true");
  EXPECT_EQ(RunProgram(R"((2 (8 "a" 1) "hasOwnProperty" (7 "b")))"), "false");
  EXPECT_EQ(RunProgram(R"((2 (8 "a" 1) "hasOwnProperty" (7)))"), "error 9");
  EXPECT_EQ(RunProgram(R"((2 12.5 "toString" (7)))"), "\"12.5\"");
  EXPECT_EQ(RunProgram(R"((2 (8) "toString" (7)))"), "\"[object Object]\"");
  EXPECT_EQ(RunProgram(R"((2 12 "nope" (7)))"), "error 17");
  EXPECT_EQ(RunProgram(R"((2 (44) "toString" (7)))"), "error 7");
  EXPECT_EQ(RunProgram(R"((2 (45) "toString" (7)))"), "error 7");
  // A property that is not a function cannot be called.
  EXPECT_EQ(RunProgram(R"((2 (8 "f" 1) "f" (7)))"), "error 17");
}

}  // namespace
