/*
 * Tests the sanitising rules and their error parameters through the public functions. Each case
 * compares the returned map, the first recorded error ("_err", "_ev", "_el") and the codes
 * captured by the scoped monitor. Cases cover name and value faults, trimming of "_ev", the fast
 * check against full sanitising, count limits for events and items, array faults, the
 * value-and-currency rule, and the internal event logger. Two tests install APMConfigLimits
 * overrides and clear them before finishing.
 */
#include "measurement/foundation/event_parameters.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::Value;

// Each test gets a fresh monitor, so logged and find see only that test's log codes.
class EventParametersTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  APMParameters sanitize(const APMObjectParameters& parameters, std::string_view event,
                         bool isPublic) {
    // value() assumes a non-empty input, since sanitising gives nullopt only for an empty map.
    return APMSanitizeEventParameters(parameters, event, isPublic, false).value();
  }

  APMScopedMonitor monitor_;
};

// Builds a dictionary Value, the form an element of an "items" array takes.
Value item(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return Value(Value::Dictionary(entries));
}

TEST_F(EventParametersTest, KeepsValidParametersConverted) {
  APMParameters out = sanitize({{"level", Value(3)},
                                {"score", Value(2.5)},
                                {"name", Value("hero")},
                                {"flag", Value(true)},
                                {"given", APMValue(7)}},
                               "level_up", true);
  // true becomes the number 1. An entry already given as an APMValue comes back unchanged.
  EXPECT_EQ(out, (APMParameters{{"level", APMValue(3)},
                                {"score", APMValue(2.5)},
                                {"name", APMValue("hero")},
                                {"flag", APMValue(1)},
                                {"given", APMValue(7)}}));
  EXPECT_EQ(APMSanitizeEventParameters(APMObjectParameters{}, "e", true, false), std::nullopt);
}

TEST_F(EventParametersTest, RejectedNamesAndValuesRecordTheFirstError) {
  // A 45-character name, five past the 40 kept in "_ev".
  const std::string name45(45, 'n');
  struct Row {
    const char* what;
    APMObjectParameters input;
    bool isPublic;
    APMParameters expected;
  };
  const Row rows[] = {
      {"name of 45 characters",
       {{name45, Value(1)}},
       false,
       {{"_err", APMValue(3)},
        {"_ev", APMValue(std::string(40, 'n') + "...")},
        {"_el", APMValue(45)}}},
      {"reserved prefix",
       {{"za_thing", Value(1)}, {"ok", Value(2)}},
       true,
       {{"_err", APMValue(14)}, {"_ev", APMValue("za_thing")}, {"ok", APMValue(2)}}},
      {"invalid characters",
       {{"bad-name", Value(1)}},
       true,
       {{"_err", APMValue(3)}, {"_ev", APMValue("bad-name")}}},
      {"value of 501 characters",
       {{"long", Value(std::string(501, 'v'))}, {"ok", Value(1)}},
       true,
       {{"_err", APMValue(4)},
        {"_ev", APMValue("long")},
        {"_el", APMValue(501)},
        {"ok", APMValue(1)}}},
      {"value of 500 characters",
       {{"long", Value(std::string(500, 'v'))}},
       true,
       {{"long", APMValue(std::string(500, 'v'))}}},
      {"a second fault keeps the first error",
       {{"a-1", Value(1)}, {"b-2", Value(2)}},
       true,
       {{"_err", APMValue(3)}, {"_ev", APMValue("a-1")}}},
      {"dictionary value",
       {{"map", item({{"k", Value(1)}})}, {"ok", Value(1)}},
       true,
       {{"ok", APMValue(1)}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sanitize(r.input, "my_event", r.isPublic), r.expected);
  }
  EXPECT_TRUE(monitor_.logged(18015));
}

TEST_F(EventParametersTest, ErrorValueIsTrimmedToTheInternalLimit) {
  // 503 code points ending in "..." count as already trimmed and stay as they are, with no "_el".
  std::string exact = std::string(500, 'e') + "...";
  EXPECT_EQ(sanitize({{"_ev", Value(exact)}}, "_err", false),
            (APMParameters{{"_ev", APMValue(exact)}}));
  // A longer "_ev" is cut to 500 plus "..." and "_el" records 600.
  std::string longer(600, 'e');
  EXPECT_EQ(
      sanitize({{"_ev", Value(longer)}}, "_err", false),
      (APMParameters{{"_ev", APMValue(std::string(500, 'e') + "...")}, {"_el", APMValue(600)}}));
}

// Parameters of an existing event skip sanitising only when it would hand them back unchanged.
TEST_F(EventParametersTest, SanitizedParametersAreKnownWithoutSanitizingThemAgain) {
  APMParameters manyPublic;
  for (int i = 0; i < 101; ++i) manyPublic.emplace(absl::StrFormat("p%03d", i), APMValue(i));
  const Value::Array items{item({{"item_id", Value("sku")}})};
  struct Case {
    std::string label;
    std::string event;
    APMParameters parameters;
    bool sanitized;
  } cases[] = {
      {"plain",
       "level_up",
       {{"level", APMValue(3)}, {"_c", APMValue(1)}, {"text", APMValue("héllo")}},
       true},
      {"an items array", "purchase", {{"items", APMValue(items)}}, true},
      {"text of an internal event", "_e", {{"t", APMValue(std::string(256, 'x'))}}, true},
      {"nothing", "level_up", {}, true},
      {"a long text of a public event", "level_up", {{"t", APMValue(std::string(900, 'x'))}}, true},
      {"a long text of an internal event", "_e", {{"t", APMValue(std::string(900, 'x'))}}, false},
      {"text that is not UTF-8 in an internal event", "_e", {{"t", APMValue("\xff")}}, false},
      {"a name with a space", "level_up", {{"a b", APMValue(1)}}, false},
      {"a name too long", "level_up", {{std::string(41, 'n'), APMValue(1)}}, false},
      {"a letter outside ASCII", "level_up", {{"é", APMValue(1)}}, false},
      {"an error value", "_err", {{"_ev", APMValue("x")}}, false},
      {"too many public parameters", "level_up", manyPublic, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(APMAreSanitizedInternalEventParameters(c.parameters, c.event), c.sanitized);
    if (c.sanitized) {
      // Whenever the fast check says yes, full sanitising must give the same map. value_or covers
      // the empty case, where sanitising gives nullopt.
      EXPECT_EQ(
          APMSanitizeEventParameters(c.parameters, c.event, false, false).value_or(APMParameters()),
          c.parameters);
    }
  }
  // What it takes from the limits is read when asked, not remembered.
  struct Lower : APMConfigLimits {
    int32_t maxPublicEventParams() const override { return 25; }
    int32_t maxInternalEventParameterValueLength() const override { return 256; }
  };
  APMParameters thirty;
  for (int i = 0; i < 30; ++i) thirty.emplace(absl::StrFormat("p%02d", i), APMValue(i));
  EXPECT_TRUE(APMAreSanitizedInternalEventParameters(thirty, "level_up"));
  EXPECT_TRUE(
      APMAreSanitizedInternalEventParameters({{"t", APMValue(std::string(300, 'x'))}}, "_e"));
  // 30 public parameters and a 300-character internal text pass at the defaults but fail once the
  // limits are 25 and 256.
  APMConfigLimits::setCurrent(std::make_shared<Lower>());
  EXPECT_FALSE(APMAreSanitizedInternalEventParameters(thirty, "level_up"));
  EXPECT_FALSE(
      APMAreSanitizedInternalEventParameters({{"t", APMValue(std::string(300, 'x'))}}, "_e"));
  // Clears the override so the tests that follow see the usual limits.
  APMConfigLimits::setCurrent(nullptr);
}

TEST_F(EventParametersTest, PublicParameterCountIsLimited) {
  APMObjectParameters input;
  // 101 public names and 2 internal ones. Only public names count against the limit.
  for (int i = 0; i < 101; ++i) input.emplace(absl::StrFormat("p%03d", i), Value(i));
  input.emplace("_a", Value(1));
  input.emplace("_b", Value(2));
  APMParameters out = sanitize(input, "_e", false);
  // 100 public, 2 internal and the added "_err". p100 sorts last, so it is the one removed.
  EXPECT_EQ(out.size(), 100u + 2 + 1);
  EXPECT_TRUE(out.count("p099"));
  EXPECT_FALSE(out.count("p100"));
  EXPECT_TRUE(out.count("_a") && out.count("_b"));
  EXPECT_EQ(out.at("_err"), APMValue(5));
  EXPECT_EQ(monitor_.find(18017)->message, "Event cannot contain more than 100 parameters");
  EXPECT_EQ(monitor_.find(18017)->level, 1);
}

TEST_F(EventParametersTest, ItemsOfEcommerceEvents) {
  // 28 custom and 5 ecommerce parameters in one item.
  Value::Dictionary big;
  // 28 custom names and 5 ecommerce ones. Only the custom names are limited, and trimming leaves
  // 27.
  for (int i = 0; i < 28; ++i) big.emplace(absl::StrFormat("c%02d", i), Value(i));
  for (const char* key : {"item_id", "price", "quantity", "currency", "item_name"}) {
    big.emplace(key, Value("x"));
  }
  APMParameters out = sanitize(
      {{"items", Value(Value::Array{Value(big), Value("not a dictionary")})}}, "purchase", true);
  ASSERT_TRUE(out.count("items"));
  const Value::Array& items = *out.at("items").arrayValue();
  ASSERT_EQ(items.size(), 1u);
  const Value::Dictionary& kept = *items[0].asDictionary();
  // 27 custom, 5 ecommerce and the item's own "_err". c27 sorts last and is removed.
  EXPECT_EQ(kept.size(), 27u + 5 + 1);
  EXPECT_TRUE(kept.count("c26"));
  EXPECT_FALSE(kept.count("c27"));
  EXPECT_EQ(kept.at("_err"), Value(28));
  EXPECT_TRUE(monitor_.logged(18016));
  EXPECT_EQ(monitor_.find(18016)->level, 0);
  EXPECT_EQ(monitor_.find(18016)->message, "Item cannot contain custom parameters");
  // The string element is left out and reported on the event.
  EXPECT_EQ(out.at("_err"), APMValue(4));
  // The string element is reported by its index in the given array, on the event rather than the
  // item.
  EXPECT_EQ(out.at("_ev"), APMValue("items[1]"));
}

TEST_F(EventParametersTest, ArrayFaults) {
  Value::Array many;
  for (int i = 0; i < 250; ++i) many.push_back(item({{"item_id", Value(i)}}));
  APMParameters capped = sanitize({{"items", Value(many)}}, "purchase", true);
  // 250 items are cut to 200. The fault is recorded, but the array stays.
  EXPECT_EQ(capped.at("items").arrayValue()->size(), 200u);
  EXPECT_EQ(capped.at("_err"), APMValue(17));
  EXPECT_EQ(capped.at("_ev"), APMValue("items"));
  // Array faults never record a length.
  EXPECT_FALSE(capped.count("_el"));

  APMParameters wrongEvent =
      sanitize({{"items", Value(Value::Array{item({})})}, {"ok", Value(1)}}, "level_up", true);
  // An array on a non-ecommerce event names the event in "_ev" and is dropped.
  EXPECT_EQ(
      wrongEvent,
      (APMParameters{{"_err", APMValue(21)}, {"_ev", APMValue("level_up")}, {"ok", APMValue(1)}}));

  APMParameters wrongName =
      sanitize({{"products", Value(Value::Array{})}, {"ok", Value(1)}}, "purchase", true);
  // An array not named "items" is dropped with its own code.
  EXPECT_EQ(wrongName.at("_err"), APMValue(20));
  EXPECT_FALSE(wrongName.count("products"));

  APMParameters nested =
      sanitize({{"items", Value(Value::Array{item({{"inner", Value(Value::Array{Value(1)})}})})}},
               "purchase", true);
  const Value::Dictionary& element = *nested.at("items").arrayValue()->at(0).asDictionary();
  // A nested array is reported inside the item that holds it, not on the event.
  EXPECT_EQ(element.at("_err"), Value(22));
  EXPECT_FALSE(element.count("inner"));

  // An array handed over as an APMValue (an event re-created from its own parameters) is kept as
  // it is.
  APMValue given(Value::Array{Value("anything")});
  // In non-public mode an APMValue array skips the array checks, even with a string element.
  EXPECT_EQ(sanitize({{"items", given}}, "purchase", false).at("items"), given);
  // A public event takes it only under the rules of plain arrays.
  struct Row {
    const char* what;
    const char* event;
    const char* param;
    APMValue value;
    APMParameters expected;
  };
  // In public mode an APMValue array faces the same checks as a plain one, so each row mirrors a
  // plain-array case.
  const Row rows[] = {
      {"not an ecommerce event",
       "level_up",
       "items",
       APMValue(Value::Array{item({{"item_id", Value("a")}})}),
       {{"_err", APMValue(21)}, {"_ev", APMValue("level_up")}, {"ok", APMValue(1)}}},
      {"values, not items",
       "level_up",
       "scores",
       APMValue(Value::Array{Value(1), Value(2)}),
       {{"_err", APMValue(21)}, {"_ev", APMValue("level_up")}, {"ok", APMValue(1)}}},
      {"not named items",
       "purchase",
       "products",
       APMValue(Value::Array{item({{"item_id", Value("a")}})}),
       {{"_err", APMValue(20)}, {"_ev", APMValue("products")}, {"ok", APMValue(1)}}},
      {"elements that are not items",
       "purchase",
       "items",
       APMValue(Value::Array{Value("anything"), item({{"item_id", Value("a")}})}),
       {{"items", APMValue(Value::Array{item({{"item_id", Value("a")}})})},
        {"_err", APMValue(4)},
        {"_ev", APMValue("items[0]")},
        {"ok", APMValue(1)}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sanitize({{r.param, r.value}, {"ok", Value(1)}}, r.event, true), r.expected);
  }
}

TEST_F(EventParametersTest, ACustomParameterInAnItemUnderALimitOfZeroIsError23) {
  struct NoCustom : APMConfigLimits {
    // With a limit of 0, any custom item parameter is reported with the zero-limit code.
    int32_t maxItemScopedCustomParameters() const override { return 0; }
  };
  APMConfigLimits::setCurrent(std::make_shared<NoCustom>());
  APMParameters out = sanitize(
      {{"items", Value(Value::Array{item({{"item_id", Value("a")}, {"custom", Value(1)}})})}},
      "purchase", true);
  APMConfigLimits::setCurrent(nullptr);
  const Value::Dictionary& kept = *out.at("items").arrayValue()->at(0).asDictionary();
  // The custom parameter is removed, and the item keeps its ecommerce name plus the error.
  EXPECT_EQ(kept, (Value::Dictionary{{"item_id", Value("a")}, {"_err", Value(23)}}));
  EXPECT_EQ(monitor_.find(18016)->level, 0);
}

// Events named in the public-to-internal map count as internal as well as those whose names begin
// with "_": their values are held to the internal length limit even when not logged as public.
TEST_F(EventParametersTest, InternalEventsAreKnownByTheirPrefixOrByTheNameMap) {
  const std::string tooLong(501, 'v');
  struct Row {
    const char* event;
    bool kept;
  };
  const Row rows[] = {
      {"session_start", false}, {"first_open", false}, {"_s", false}, {"my_event", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.event);
    APMParameters out = sanitize({{"long", Value(tooLong)}, {"ok", Value(1)}}, r.event, false);
    EXPECT_EQ(out.count("long") == 1, r.kept);
    if (!r.kept) {
      EXPECT_EQ(out.at("_err"), APMValue(4));
    }
  }
}

TEST_F(EventParametersTest, ValuesThatAreNotUtf8AreDroppedFromPublicEvents) {
  APMParameters out =
      sanitize({{"bad", Value("ab\xFF\xFE")}, {"good", Value("ab")}}, "level_up", true);
  EXPECT_EQ(out, (APMParameters{{"good", APMValue("ab")}}));
  EXPECT_TRUE(monitor_.logged(13002));
}

TEST_F(EventParametersTest, ValueAndCurrencyRule) {
  struct Row {
    APMParameters input;
    bool required;
    bool passes;
    APMParameters expected;
  };
  const Row rows[] = {
      {{}, false, true, {}},
      {{{"value", APMValue(9.99)}, {"currency", APMValue("USD")}},
       true,
       true,
       {{"value", APMValue(9.99)}, {"currency", APMValue("USD")}}},
      {{}, true, false, {{"_err", APMValue(18)}, {"_ev", APMValue("value")}}},
      {{{"value", APMValue("9.99")}},
       false,
       false,
       {{"_err", APMValue(18)}, {"_ev", APMValue("value")}}},
      {{{"value", APMValue(5)}, {"currency", APMValue("US")}},
       false,
       false,
       {{"currency", APMValue("US")}, {"_err", APMValue(19)}, {"_ev", APMValue("currency")}}},
      {{{"value", APMValue(5)}},
       false,
       false,
       {{"_err", APMValue(19)}, {"_ev", APMValue("currency")}}},
  };
  for (const Row& r : rows) {
    APMParameters parameters = r.input;
    EXPECT_EQ(APMCheckValueAndCurrency(parameters, r.required), r.passes);
    EXPECT_EQ(parameters, r.expected);
  }
  EXPECT_TRUE(monitor_.logged(18014));
}

TEST_F(EventParametersTest, TrimmingKeepsNamesThatSortFirstAndInternalOnes) {
  APMParameters parameters = {{"b", APMValue(1)},
                              {"a", APMValue(1)},
                              {"_z", APMValue(1)},
                              {"c", APMValue(1)},
                              {"price", APMValue(1)}};
  APMParameters item = parameters;
  // With a limit of 2, "c" and "price" sort last and go, while "_z" is never counted.
  APMTrimPublicParameters(parameters, 2);
  EXPECT_EQ(parameters,
            (APMParameters{{"_z", APMValue(1)}, {"a", APMValue(1)}, {"b", APMValue(1)}}));
  // In item mode "price" is an ecommerce name and is not counted, so a limit of 1 keeps "a" and
  // removes "b" and "c".
  APMTrimPublicParameters(item, 1, /*isItem=*/true);
  EXPECT_EQ(item, (APMParameters{{"_z", APMValue(1)}, {"a", APMValue(1)}, {"price", APMValue(1)}}));
}

TEST_F(EventParametersTest, ErrorParameterHelpers) {
  EXPECT_EQ(APMTrimmedErrorValue("short", 10), "short");
  // Cut after whole code points, never inside one.
  EXPECT_EQ(APMTrimmedErrorValue("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2),
            "\xF0\x9F\x98\x80\xF0\x9F\x98\x80...");
  APMParameters parameters;
  APMSetErrorValueAndLength(parameters, nullptr, 10, nullptr);
  EXPECT_EQ(parameters.at("_ev"), APMValue("(nil)"));
  APMParameters classed;
  APMObject number = Value(5);
  APMObject array = Value(Value::Array{Value(1), Value(2)});
  APMSetErrorValueAndLength(classed, &number, 10, &array);
  // A number offender is named by its class, and an array length source gives its element count.
  EXPECT_EQ(classed.at("_ev"), APMValue("integer"));
  EXPECT_EQ(classed.at("_el"), APMValue(2));
  APMSetErrorCodeIfAbsent(classed, 3);
  // The second code is ignored because "_err" is already set.
  APMSetErrorCodeIfAbsent(classed, 4);
  EXPECT_EQ(classed.at("_err"), APMValue(3));
}

TEST_F(EventParametersTest, InternalErrorEventsGoThroughTheInstalledLogger) {
  std::vector<std::pair<std::string, APMParameters>> logged;
  APMSetInternalEventLogger(
      [&](std::string_view origin, std::string_view name, const APMParameters& parameters) {
        EXPECT_EQ(origin, "auto");
        logged.emplace_back(std::string(name), parameters);
      });
  // Code 0 logs nothing, so three events reach the logger.
  APMLogInternalErrorEvent(0);
  APMLogInternalErrorEvent(11);
  APMObject longValue = Value(std::string(30, 'v'));
  // The 30-character value is longer than 24, so "_el" is included.
  APMParameters made = APMMakeErrorEventParameters(7, "favorite_food", 24, &longValue);
  APMMakeErrorEventParameters(2, std::string(45, 'x'), 40, nullptr);
  // Removes the logger, so later tests drop internal events.
  APMSetInternalEventLogger(nullptr);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].second, (APMParameters{{"_err", APMValue(11)}}));
  EXPECT_EQ(made,
            (APMParameters{
                {"_err", APMValue(7)}, {"_ev", APMValue("favorite_food")}, {"_el", APMValue(30)}}));
  EXPECT_EQ(logged[1].first, "_err");
  // The 45-character name is trimmed to 40 plus "...". With no value given there is no "_el".
  EXPECT_EQ(logged[2].second.at("_ev"), APMValue(std::string(40, 'x') + "..."));
  EXPECT_FALSE(logged[2].second.count("_el"));
}

TEST_F(EventParametersTest, ScreenAndPrefixHelpers) {
  APMParameters parameters = {{"_sn", APMValue("Home")},
                              {"_si", APMValue(3)},
                              {"zad_x", APMValue(1)},
                              {"value", APMValue(2)}};
  // "_sc" is absent, and one screen key is enough.
  EXPECT_TRUE(APMHasScreenParameters(parameters));
  EXPECT_EQ(APMExtractScreenParameters(parameters),
            (APMParameters{{"_sn", APMValue("Home")}, {"_si", APMValue(3)}}));
  EXPECT_FALSE(APMParametersWithoutZadPrefix(parameters).count("zad_x"));
  APMPBEventParam param;
  APMPBMessageSetString(param, APMPBEventParam::kName, "_et");
  // A matching name also logs 23156.
  EXPECT_TRUE(APMEventParamListHasName({param}, "_et"));
  EXPECT_TRUE(monitor_.logged(23156));
  EXPECT_FALSE(APMEventParamListHasName({param}, "_o"));
}

}  // namespace
