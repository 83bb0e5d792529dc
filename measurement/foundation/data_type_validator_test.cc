/*
 * Table-driven tests fix what APMDataTypeValidator returns, which failure number it writes through
 * its out-pointer, and which single monitor record, if any, it logs for each input. Each row loop
 * clears the fixture's monitor_ before the call, so checkLogged sees only that call's records.
 * Each loop also starts failure at -1, so a passing check must still write 0. Tables cover event
 * names, origins, parameter and user-property names, array parameters, values, numbers and
 * currency codes. Later tests cover raw Value inputs, safelisted names, description labels,
 * per-name value limits and the replaceable APMConfigLimits provider.
 */
#include "measurement/foundation/data_type_validator.h"

#include <string>

#include "gtest/gtest.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;
using Text = APMDataTypeValidator::Text;

// The tests use the fixture's monitor_, which collects what the validator logs and answers
// codes(), find(), logged() and clear().
class ValidatorTest : public APMMonitorFixture {};

// Expected outcome of one call: the return value, the failure number, and the one record the
// monitor should hold afterwards.
struct Expect {
  bool valid;
  // Rows that pass expect 0, and the loops start from -1, so a passing check has to write 0 rather
  // than leave the pointer untouched.
  int64_t failure;
  int64_t code;  // 0: nothing logged
  // Compared only when code is non-zero; name rows expect 0, while most value rows expect 3.
  int64_t level;
  const char* message;  // nullptr: not checked
};

// With code 0 the call must have logged nothing; otherwise exactly one record with that code must
// exist, and its level, and its message when given, must match.
void checkLogged(const APMScopedMonitor& monitor, const Expect& e) {
  if (e.code == 0) {
    EXPECT_TRUE(monitor.codes().empty());
    return;
  }
  // ASSERT_EQ returns from the helper on mismatch, so the record from find() below is only
  // dereferenced once the expected code is known to be present.
  ASSERT_EQ(monitor.codes(), std::vector<int64_t>{e.code});
  auto record = monitor.find(e.code);
  EXPECT_EQ(record->level, e.level);
  if (e.message) {
    EXPECT_EQ(record->message, e.message);
  }
}

TEST_F(ValidatorTest, EventNames) {
  const std::string forty(40, 'a');
  const std::string fortyOne(41, 'a');
  // 40 code points outside the basic multilingual plane: 160 bytes, 80 UTF-16 units.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xF0\x9D\x90\x80";  // MATHEMATICAL BOLD CAPITAL A
  struct Row {
    Text name;
    bool isPublic;
    Expect expect;
  };
  // In these rows failure 1 goes with empty or nil names, 2 with excess length, 3 with a bad first
  // character or character set, and 4 with reserved names or prefixes. The wide row passes while
  // fortyOne fails, so the limit of 40 counts code points, not bytes or UTF-16 units. "_s" and
  // "za_x" fail only as public names, while "bad\xFF" fails even as an internal one.
  const Row rows[] = {
      {"purchase", true, {true, 0, 0, 0, nullptr}},
      {forty, true, {true, 0, 0, 0, nullptr}},
      {wide, true, {true, 0, 0, 0, nullptr}},
      {fortyOne,
       true,
       {false, 2, 13000, 0, "Event name is too long. The maximum supported length is 40"}},
      {"1abc", true, {false, 3, 13003, 0, "Event name must start with a letter"}},
      {"ab-c",
       true,
       {false, 3, 13002, 0, "Event name must contain only letters, numbers, or underscores"}},
      {"_s", true, {false, 3, 13003, 0, nullptr}},
      {"_s", false, {true, 0, 0, 0, nullptr}},
      {"caf\xC3\xA9_1", true, {true, 0, 0, 0, nullptr}},
      // A combining mark is not a letter.
      {"cafe\xCC\x81", true, {false, 3, 13002, 0, nullptr}},
      {"", true, {false, 1, 13001, 0, "Event name is required and can't be empty"}},
      {std::nullopt, true, {false, 1, 13001, 0, "Event name is required and can't be nil"}},
      {"screen_view", true, {true, 0, 0, 0, nullptr}},
      {"ad_impression", true, {true, 0, 0, 0, nullptr}},
      {"in_app_purchase", true, {true, 0, 0, 0, nullptr}},
      {"session_start", true, {false, 4, 13006, 0, "Event name is reserved. Ignoring event"}},
      {"zezuvizo_x", true, {false, 4, 13007, 0, nullptr}},
      {"duruzi_x", true, {false, 4, 13007, 0, nullptr}},
      {"za_x", true, {false, 4, 13007, 0, "Event name uses reserved prefix. Ignoring event"}},
      {"za_x", false, {true, 0, 0, 0, nullptr}},
      {"bad\xFF", false, {false, 3, 13002, 0, nullptr}},
      // Reserved names that also carry a reserved prefix: the name rule speaks first.
      {"za_campaign", true, {false, 4, 13006, 0, "Event name is reserved. Ignoring event"}},
      {"zezuvizo_campaign", true, {false, 4, 13006, 0, nullptr}},
  };
  for (const Row& r : rows) {
    // Tags any failure with the row's name, printing "(nil)" for the nullopt row.
    SCOPED_TRACE(r.name ? std::string(*r.name) : "(nil)");
    // Records left by an earlier row would break checkLogged's exact match on a single code.
    monitor_.clear();
    int64_t failure = -1;
    // isPublic picks which of the two event-name checks the row exercises.
    bool valid = r.isPublic ? APMDataTypeValidator::isValidPublicEventName(r.name, &failure)
                            : APMDataTypeValidator::isValidInternalEventName(r.name, &failure);
    EXPECT_EQ(valid, r.expect.valid);
    EXPECT_EQ(failure, r.expect.failure);
    checkLogged(monitor_, r.expect);
  }
}

TEST_F(ValidatorTest, OriginsParametersAndUserProperties) {
  using V = APMDataTypeValidator;
  // One loop drives many checks through a function pointer, since each takes the same (Text,
  // int64_t*) shape.
  struct Row {
    const char* what;
    bool (*check)(Text, int64_t*);
    Text input;
    Expect expect;
  };
  // A 33-character origin fails as too long with failure 2, while "app" passes.
  const std::string origin33(33, 'o');
  // A forwarded origin passes as "app+ztm", but "app" fails with 6 and logs nothing, "+ztm" logs
  // 13001 for its empty origin, and "" and nil fail with 1 silently. A 25-letter user property
  // name fails against the logged limit of 24. "Home Screen!" passes as a screen value although "a
  // b" fails as a conditional user property origin.
  const Row rows[] = {
      {"origin", &V::isValidInternalEventOrigin, "app", {true, 0, 0, 0, nullptr}},
      {"origin", &V::isValidInternalEventOrigin, origin33, {false, 2, 13000, 0, nullptr}},
      {"forwarded", &V::isValidForwardedEventOrigin, "app+ztm", {true, 0, 0, 0, nullptr}},
      {"forwarded", &V::isValidForwardedEventOrigin, "app", {false, 6, 0, 0, nullptr}},
      {"forwarded",
       &V::isValidForwardedEventOrigin,
       "+ztm",
       {false, 1, 13001, 0, "Event origin is required and can't be empty"}},
      {"forwarded", &V::isValidForwardedEventOrigin, "", {false, 1, 0, 0, nullptr}},
      {"forwarded", &V::isValidForwardedEventOrigin, std::nullopt, {false, 1, 0, 0, nullptr}},
      {"param", &V::isValidPublicEventParameterName, "value", {true, 0, 0, 0, nullptr}},
      {"param",
       &V::isValidPublicEventParameterName,
       "za_screen",
       {false, 4, 13008, 0, "Parameter name uses reserved prefix. Ignoring parameter"}},
      {"param", &V::isValidInternalEventParameterName, "_sn", {true, 0, 0, 0, nullptr}},
      {"user", &V::isValidPublicUserAttributeName, "favorite_food", {true, 0, 0, 0, nullptr}},
      {"user",
       &V::isValidPublicUserAttributeName,
       "user_id",
       {false, 4, 13009, 0, "User property name is reserved. Ignoring user property"}},
      {"user",
       &V::isValidPublicUserAttributeName,
       "za_thing",
       {false, 4, 13010, 0, "User property name uses reserved prefix. Ignoring user property"}},
      // Reserved names that also carry a reserved prefix: the name rule speaks first.
      {"user",
       &V::isValidPublicUserAttributeName,
       "za_session_id",
       {false, 4, 13009, 0, "User property name is reserved. Ignoring user property"}},
      {"user",
       &V::isValidPublicUserAttributeName,
       "za_session_number",
       {false, 4, 13009, 0, nullptr}},
      {"user",
       &V::isValidPublicUserAttributeName,
       "abcdefghijklmnopqrstuvwxy",
       {false, 2, 13000, 0, "User property name is too long. The maximum supported length is 24"}},
      {"user", &V::isValidInternalUserAttributeName, "_fot", {true, 0, 0, 0, nullptr}},
      {"cup origin",
       &V::isValidConditionalUserPropertyOrigin,
       "a b",
       {false, 3, 13002, 0,
        "Conditional user property origin must contain only letters, numbers, or underscores"}},
      {"cup name", &V::isValidConditionalUserPropertyName, "_ln", {true, 0, 0, 0, nullptr}},
      {"screen", &V::isValidScreenParameterValue, "Home Screen!", {true, 0, 0, 0, nullptr}},
      {"screen",
       &V::isValidScreenParameterValue,
       "",
       {false, 1, 13001, 0, "Screen parameter value is required and can't be empty"}},
      {"screen",
       &V::isValidScreenParameterValue,
       "Home\xFF",
       {false, 3, 13002, 0, "Screen parameter value must be well-formed UTF-8 text"}},
  };
  for (const Row& r : rows) {
    // Prints the check's label and input so a failing row can be told apart from others that share
    // the same check.
    SCOPED_TRACE(testing::Message() << r.what << " " << (r.input ? *r.input : "(nil)"));
    monitor_.clear();
    int64_t failure = -1;
    EXPECT_EQ(r.check(r.input, &failure), r.expect.valid);
    EXPECT_EQ(failure, r.expect.failure);
    checkLogged(monitor_, r.expect);
  }
}

// The arguments after the text are the minimum length, the maximum length, the data type and the
// failure pointer, as the logged messages show.
TEST_F(ValidatorTest, ValueStringsAreWarningsAndEmptyValuesAreSilent) {
  int64_t failure = -1;
  // An empty value below the minimum of 1 fails with 1, yet unlike an empty name it logs nothing.
  EXPECT_FALSE(
      APMDataTypeValidator::isValidString("", 1, 36, kAPMDataTypeUserPropertyValue, &failure));
  EXPECT_EQ(failure, 1);
  EXPECT_TRUE(monitor_.codes().empty());
  // 37 characters against a maximum of 36 give failure 2 and a level-3 record, where over-long
  // names log level 0.
  EXPECT_FALSE(APMDataTypeValidator::isValidString(std::string(37, 'v'), 1, 36,
                                                   kAPMDataTypeUserPropertyValue, &failure));
  EXPECT_EQ(failure, 2);
  EXPECT_EQ(monitor_.find(13000)->level, 3);
  EXPECT_EQ(monitor_.find(13000)->message,
            "User property value is too long. The maximum supported length is 36");
  monitor_.clear();
  // Failure 7 marks text shorter than the minimum, here 2 characters against 3; the record is
  // again logged under 13000.
  EXPECT_FALSE(APMDataTypeValidator::isValidString("ab", 3, 36, kAPMDataTypeEventName, &failure));
  EXPECT_EQ(failure, 7);
  EXPECT_EQ(monitor_.find(13000)->message,
            "Event name is too short. The minimum supported length is 3");
  // A null failure pointer is allowed.
  EXPECT_TRUE(APMDataTypeValidator::isValidString("ok", 0, 36, 42, nullptr));
}

TEST_F(ValidatorTest, ArrayParameters) {
  // Each row gives the event name, parameter name, item count and nesting flag; every rejection
  // logs 13013 and differs only in failure number and message.
  struct Row {
    const char* event;
    const char* param;
    int64_t count;
    bool nested;
    Expect expect;
  };
  // "purchase" with "items" passes up to 200 items; 201 items give 12, nesting gives 13, an event
  // outside the accepted set gives 10, and another parameter name gives 11.
  const Row rows[] = {
      {"purchase", "items", 200, false, {true, 0, 0, 0, nullptr}},
      {"purchase",
       "items",
       201,
       false,
       {false, 12, 13013, 0,
        "Array parameter has too many items. The maximum number of supported items is 200. Invalid "
        "array size"}},
      {"purchase",
       "items",
       3,
       true,
       {false, 13, 13013, 0, "Nested array parameters are not allowed. Name"}},
      {"my_event",
       "items",
       3,
       false,
       {false, 10, 13013, 0,
        "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name"}},
      {"purchase",
       "products",
       3,
       false,
       {false, 11, 13013, 0,
        "Event parameter name is an invalid ecommerce items. The name of array parameters for "
        "ecommerce should be \"items\". Invalid parameter name"}},
  };
  for (const Row& r : rows) {
    monitor_.clear();
    int64_t failure = -1;
    EXPECT_EQ(APMDataTypeValidator::isValidArrayParamForEvent(r.event, r.param, r.count, r.nested,
                                                              &failure),
              r.expect.valid);
    EXPECT_EQ(failure, r.expect.failure);
    checkLogged(monitor_, r.expect);
  }
}

TEST_F(ValidatorTest, ValuesNumbersAndCurrencies) {
  using V = APMDataTypeValidator;
  using platform::Value;
  // Inputs are APMObject values held in an optional, so a nil input can be passed as a null
  // pointer.
  struct Row {
    const char* what;
    bool (*check)(const APMObject*, int64_t*);
    std::optional<APMObject> input;  // nullopt: nil
    Expect expect;
  };
  // A bare platform Value inside APMObject, not wrapped in APMValue, fails with 5 and 13005 for
  // both parameter values and currency codes. Empty strings and empty arrays pass as event
  // parameter values, but an empty user property value fails with 1 and logs nothing. The limit of
  // 500 matches the default that APMConfigLimits reports below. Currency codes pass in lower case,
  // but fail with 9 for a digit, four letters, a number, or three characters outside the basic
  // plane that count as six UTF-16 units.
  const Row rows[] = {
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue("ok")),
       {true, 0, 0, 0, nullptr}},
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue(std::string(500, 'v'))),
       {true, 0, 0, 0, nullptr}},
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue(std::string(501, 'v'))),
       {false, 2, 13000, 3,
        "Event parameter value is too long. The maximum supported length is 500"}},
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue("")),
       {true, 0, 0, 0, nullptr}},
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue(Value::Array{})),
       {true, 0, 0, 0, nullptr}},
      {"value",
       &V::isValidPublicEventParameterValue,
       std::nullopt,
       {false, 1, 13004, 3, "Event parameter value cannot be nil"}},
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(Value("plain")),
       {false, 5, 13005, 3, "Event parameter value must be a APMValue instance. value"}},
      // Bytes that are not UTF-8 are refused like those of a name, with failure 3.
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue("ab\xFF\xFE")),
       {false, 3, 13002, 3, "Event parameter value must be well-formed UTF-8 text"}},
      {"value",
       &V::isValidInternalEventParameterValue,
       APMObject(APMValue("\xC3(")),
       {false, 3, 13002, 3, nullptr}},
      {"value",
       &V::isValidPublicEventParameterValue,
       APMObject(APMValue("\xED\xA0\x80")),  // an encoded surrogate
       {false, 3, 13002, 3, nullptr}},
      {"user value",
       &V::isValidPublicUserAttributeValue,
       APMObject(APMValue("caf\xC3")),
       {false, 3, 13002, 3, "User property value must be well-formed UTF-8 text"}},
      {"cup value",
       &V::isValidConditionalUserPropertyValue,
       APMObject(APMValue("\xF8\x88\x80\x80\x80")),
       {false, 3, 13002, 0, nullptr}},
      {"user value",
       &V::isValidPublicUserAttributeValue,
       APMObject(APMValue("")),
       {false, 1, 0, 0, nullptr}},
      {"user value",
       &V::isValidPublicUserAttributeValue,
       APMObject(APMValue(std::string(36, 'u'))),
       {true, 0, 0, 0, nullptr}},
      {"cup value",
       &V::isValidConditionalUserPropertyValue,
       APMObject(APMValue(std::string(37, 'c'))),
       {false, 2, 13000, 0,
        "Conditional user property value is too long. The maximum supported length is 36"}},
      {"numeric", &V::isValidNumericValue, APMObject(APMValue(9.99)), {true, 0, 0, 0, nullptr}},
      {"numeric", &V::isValidNumericValue, APMObject(APMValue(10)), {true, 0, 0, 0, nullptr}},
      {"numeric",
       &V::isValidNumericValue,
       APMObject(APMValue("9.99")),
       {false, 8, 13011, 3, "Event parameter value must be specified with a numeric type. value"}},
      {"currency", &V::isValidCurrencyCode, APMObject(APMValue("USD")), {true, 0, 0, 0, nullptr}},
      {"currency", &V::isValidCurrencyCode, APMObject(APMValue("eur")), {true, 0, 0, 0, nullptr}},
      {"currency",
       &V::isValidCurrencyCode,
       APMObject(APMValue("\xC3\xA9\xC3\xA9\xC3\xA9")),
       {true, 0, 0, 0, nullptr}},
      // Three UTF-16 units, two code points: a letter outside the basic plane counts twice.
      {"currency",
       &V::isValidCurrencyCode,
       APMObject(APMValue("\xF0\x9D\x90\x80"
                          "A")),
       {true, 0, 0, 0, nullptr}},
      {"currency",
       &V::isValidCurrencyCode,
       APMObject(APMValue("\xF0\x9D\x90\x80\xF0\x9D\x90\x80\xF0\x9D\x90\x80")),
       {false, 9, 13012, 3, nullptr}},
      {"currency",
       &V::isValidCurrencyCode,
       APMObject(APMValue("US1")),
       {false, 9, 13012, 3,
        "Event parameter value must contain a 3-letter ISO_4217 currency code. value"}},
      {"currency",
       &V::isValidCurrencyCode,
       APMObject(APMValue("EURO")),
       {false, 9, 13012, 3, nullptr}},
      {"currency",
       &V::isValidCurrencyCode,
       APMObject(APMValue(840)),
       {false, 9, 13012, 3, nullptr}},
      {"currency", &V::isValidCurrencyCode, APMObject(Value("USD")), {false, 5, 13005, 3, nullptr}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    monitor_.clear();
    int64_t failure = -1;
    // A nil row passes a null pointer; the others pass the address of the stored object.
    EXPECT_EQ(r.check(r.input ? &*r.input : nullptr, &failure), r.expect.valid);
    EXPECT_EQ(failure, r.expect.failure);
    checkLogged(monitor_, r.expect);
  }
}

TEST_F(ValidatorTest, ObjectsThatShouldBeStringsOrDictionaries) {
  using platform::Value;
  int64_t failure = -1;
  // A number fails with 5 and a type message logged under 13000, a null Value fails with 1 and
  // logs 13001, and a short string passes.
  Value number(5);
  EXPECT_FALSE(
      APMDataTypeValidator::isValidString(&number, 1, 10, kAPMDataTypeEventName, &failure));
  EXPECT_EQ(failure, 5);
  EXPECT_EQ(monitor_.find(13000)->message, "Event name must be of type NSString");
  monitor_.clear();
  Value null;
  EXPECT_FALSE(APMDataTypeValidator::isValidString(&null, 1, 10, kAPMDataTypeEventName, &failure));
  EXPECT_EQ(failure, 1);
  EXPECT_TRUE(monitor_.logged(13001));
  Value text("fine");
  EXPECT_TRUE(APMDataTypeValidator::isValidString(&text, 1, 10, kAPMDataTypeEventName, &failure));

  monitor_.clear();
  // Array items must be dictionaries: an empty dictionary passes, and a string fails with 14,
  // logged as 13014.
  EXPECT_TRUE(APMDataTypeValidator::isValidArrayParamItem(Value(Value::Dictionary{}), &failure));
  EXPECT_FALSE(APMDataTypeValidator::isValidArrayParamItem(Value("item"), &failure));
  EXPECT_EQ(failure, 14);
  EXPECT_EQ(monitor_.find(13014)->message, "Array param must be a dictionary. Parameters");
}

TEST_F(ValidatorTest, SafelistedEventNames) {
  using platform::Value;
  // The list is accepted when it is an array of valid names, including "_s", which the public
  // event-name rows reject, or an empty array; neither case logs.
  EXPECT_TRUE(
      APMSafelistedEventNamesFromArray(Value(Value::Array{Value("purchase"), Value("_s")})));
  EXPECT_TRUE(APMSafelistedEventNamesFromArray(Value(Value::Array{})));
  EXPECT_TRUE(monitor_.codes().empty());
  // A non-array fails with 25034; a non-string element or a name with a space fails with 25035.
  EXPECT_FALSE(APMSafelistedEventNamesFromArray(Value("purchase")));
  EXPECT_TRUE(monitor_.logged(25034));
  // monitor_ is not cleared after the previous call, so it still holds 25034 here; find() looks up
  // 25035 by its code.
  EXPECT_FALSE(APMSafelistedEventNamesFromArray(Value(Value::Array{Value("ok"), Value(5)})));
  EXPECT_EQ(monitor_.find(25035)->message, "Invalid event name for safelisting. Name");
  monitor_.clear();
  EXPECT_FALSE(APMSafelistedEventNamesFromArray(Value(Value::Array{Value("not valid")})));
  EXPECT_TRUE(monitor_.logged(25035));
}

TEST(ValidatorTablesTest, LabelsAndLimits) {
  // Types 10 and -1 have no label and fall back to "Object"; the suffix is appended as given,
  // spaces included.
  EXPECT_EQ(APMDataTypeDescription(0, ""), "Event name");
  EXPECT_EQ(APMDataTypeDescription(9, " x"), "Conditional user property value x");
  EXPECT_EQ(APMDataTypeDescription(10, ""), "Object");
  EXPECT_EQ(APMDataTypeDescription(-1, "!"), "Object!");
  // The internal user property names shown get 256 or 512, while "_fot" falls back to 36, the same
  // limit the user property value rows use.
  EXPECT_EQ(APMDataTypeValidator::maxInternalUserAttributeValueLength("_id"), 256);
  EXPECT_EQ(APMDataTypeValidator::maxInternalUserAttributeValueLength("_zbraid"), 256);
  EXPECT_EQ(APMDataTypeValidator::maxInternalUserAttributeValueLength("_psmvalue"), 512);
  EXPECT_EQ(APMDataTypeValidator::maxInternalUserAttributeValueLength("_psmvalue_zads"), 512);
  EXPECT_EQ(APMDataTypeValidator::maxInternalUserAttributeValueLength("_fot"), 36);
}

// current() is shared by every caller, so this test installs its own provider and removes it with
// nullptr before returning.
TEST(ConfigLimitsTest, DefaultsAndInstalledProvider) {
  EXPECT_EQ(APMConfigLimits::current()->maxPublicEventParameterValueLength(), 500);
  EXPECT_EQ(APMConfigLimits::current()->maxInternalEventParameterValueLength(), 500);
  // Small overrides only the public value limit; its inherited internal limit reads 256, unlike
  // the 500 reported before setCurrent.
  struct Small : APMConfigLimits {
    int32_t maxPublicEventParameterValueLength() const override { return 100; }
  };
  APMConfigLimits::setCurrent(std::make_shared<Small>());
  EXPECT_EQ(APMConfigLimits::current()->maxPublicEventParameterValueLength(), 100);
  EXPECT_EQ(APMConfigLimits::current()->maxInternalEventParameterValueLength(), 256);
  // After setCurrent(nullptr), current() still returns a provider that can be called.
  APMConfigLimits::setCurrent(nullptr);
  EXPECT_EQ(APMConfigLimits::current()->maxPublicEventParams(), 100);
}

}  // namespace
