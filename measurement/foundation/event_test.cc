/*
 * Tests for APMEvent, checked case by case. They cover building events from an origin and a name,
 * the validation rules for those, and parameter sanitising that records "_err"/"_ev" pairs. They
 * also cover the conversion, realtime and debug flags, screen parameters, encoding to the wire
 * message and decoding back, events kept lazily as stored parameter bytes, aggregate counters,
 * conditional user properties and the edit-event round trip. Most tests use a manual-runtime
 * fixture whose scoped monitor records diagnostic codes, which are then queried with logged(code)
 * after the action under test.
 */
#include "measurement/foundation/event.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/foundation/conditional_user_property.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "testing/bytes.h"

namespace {

using platform::Value;

// Runs on a manually driven dispatch runtime, so no background work runs during a test; the
// monitor member captures every code the code under test logs.
class EventTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Fixes the timestamps at 100.0 and 50.0 so each test varies only origin, public flag, name and
  // parameters; a rejected origin or name yields nullptr, so callers that dereference rely on
  // valid input.
  std::shared_ptr<APMEvent> make(std::string_view origin, bool isPublic, std::string_view name,
                                 const APMObjectParameters& parameters = {}) {
    return APMEvent::initWithOrigin(origin, isPublic, name, 100.0, 50.0, parameters);
  }

  // Queried through logged(code) after the action under test, so each expectation checks that a
  // specific diagnostic was raised, not its wording.
  APMScopedMonitor monitor_;
};

using testing_support::bytes;
// Table-driven origin and name rules. A "+ztm" suffix needs a non-empty base. Public events may
// not use "_" or "za_" prefixes, or "session_start". Non-public names accept "za_" and a leading
// digit but not "-", and a 41-character name is rejected.
TEST_F(EventTest, OriginAndNameRules) {
  // Expected to be rejected whichever flag is used, so it marks a length beyond what the name rule
  // allows.
  const std::string tooLong(41, 'e');
  struct Row {
    const char* origin;
    bool isPublic;
    const char* name;
    bool made;
  };
  const Row rows[] = {
      {"app", true, "level_up", true},
      {"app+ztm", true, "level_up", true},
      {"+ztm", true, "level_up", false},
      {"", false, "_s", false},
      {"bad origin", false, "_s", false},
      {"auto", false, "_s", true},
      {"app", true, "screen_view", true},
      {"app", true, "ad_impression", true},
      {"app", true, "in_app_purchase", true},
      {"app", true, "session_start", false},
      {"app", true, "_s", false},
      {"app", true, "za_thing", false},
      {"app", false, "za_thing", true},
      {"app", false, "1abc", true},
      {"app", false, "a-b", false},
      {"app", false, tooLong.c_str(), false},
  };
  for (const Row& r : rows) {
    std::shared_ptr<APMEvent> event = make(r.origin, r.isPublic, r.name);
    // Streams origin and name so a failing row can be identified in the output.
    EXPECT_EQ(event != nullptr, r.made) << r.origin << " " << r.name;
    if (event) {
      EXPECT_EQ(event->origin(), r.origin);
      // Every accepted event carries its origin as the "_o" parameter, so decoders can read it
      // back from the parameters.
      EXPECT_EQ(event->parameters().at("_o"), APMValue(r.origin));
    }
  }
}

// A caller-supplied "_o" is overwritten by the real origin. The clash logs 16002 and is recorded
// as "_err" 3 with "_ev" naming the offending key, while other parameters pass through unchanged.
TEST_F(EventTest, InitialiserSanitisesAndSetsOrigin) {
  auto event = APMEvent::initWithOrigin("app", true, "level_up", 10, 20,
                                        {{"_o", Value("forged")}, {"level", Value(3)}});
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(monitor_.logged(16002));
  EXPECT_EQ(event->parameters(), (APMParameters{{"_o", APMValue("app")},
                                                {"_err", APMValue(3)},
                                                {"_ev", APMValue("_o")},
                                                {"level", APMValue(3)}}));
  // Timestamps are kept as given in seconds; the third and fourth arguments map to timestamp and
  // previousTimestamp.
  EXPECT_EQ(event->timestamp(), 10);
  EXPECT_EQ(event->previousTimestamp(), 20);
}

// setConversion(true) sticks only when the event has a usable "value" and "currency". In the first
// case the missing value is recorded as "_err" 18 with "_ev" "value".
TEST_F(EventTest, ConversionsNeedAValueAndCurrency) {
  auto purchase = make("app", true, "in_app_purchase");
  purchase->setConversion(true);
  EXPECT_FALSE(purchase->isConversion());
  EXPECT_EQ(purchase->parameters().at("_err"), APMValue(18));
  EXPECT_EQ(purchase->parameters().at("_ev"), APMValue("value"));

  auto paid = make("app", true, "purchase", {{"value", Value(9.99)}, {"currency", Value("EUR")}});
  paid->setConversion(true);
  EXPECT_TRUE(paid->isConversion());
  paid->setConversion(false);
  EXPECT_FALSE(paid->isConversion());
  // Switching a valid conversion off records "_err" 10, and switching it back on removes that
  // error again.
  EXPECT_EQ(paid->parameters().at("_err"), APMValue(10));
  // Back on: the limit error goes again.
  paid->setConversion(true);
  EXPECT_TRUE(paid->isConversion());
  EXPECT_FALSE(paid->parameters().count("_err"));

  auto plain = make("app", true, "level_up");
  // Turning off a conversion that was never on leaves no error parameter.
  plain->setConversion(false);
  EXPECT_FALSE(plain->parameters().count("_err"));

  // A conversion created without a valid value is no conversion.
  auto created = make("app", false, "_iap", {{"_c", Value(1)}, {"value", Value("free")}});
  // A "_c" of 1 asks for a conversion at creation, but the text "free" is not a usable value, so
  // the flag is dropped and the same error 18 is recorded.
  EXPECT_FALSE(created->isConversion());
  EXPECT_EQ(created->parameters().at("_err"), APMValue(18));
  // A copy of a conversion that meets the rule stays one.
  auto valid = make("auto", false, "_iap",
                    {{"_c", Value(1)}, {"value", Value(1)}, {"currency", Value("usd")}});
  // From origin "auto" with a numeric value and a currency, the creation-time "_c" holds.
  EXPECT_TRUE(valid->isConversion());
  EXPECT_TRUE(valid->copy()->isConversion());
  // copy() returns a new object that keeps the conversion state.
  EXPECT_NE(valid->copy(), valid);
}

// Flags live in parameters, so clearing realtime removes "_r" entirely. Writing "_r" as text does
// not make the event realtime and logs 16006 instead.
TEST_F(EventTest, FlagsAndPredicates) {
  auto event = make("app", false, "_e");
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_TRUE(event->isDebug());
  event->setRealtime(false);
  EXPECT_FALSE(event->parameters().count("_r"));
  event->setParameter("_r", APMValue("yes"));
  EXPECT_FALSE(event->isRealtime());
  EXPECT_TRUE(monitor_.logged(16006));

  // Predicates depend on name and origin: "_iap" from "app" requires a value, while from "auto" it
  // does not.
  EXPECT_TRUE(make("app", false, "_ai")->shouldValidateParams());
  EXPECT_TRUE(make("app", false, "_iap")->shouldRequireValueParam());
  EXPECT_FALSE(make("auto", false, "_iap")->shouldRequireValueParam());
  EXPECT_TRUE(APMIsSubscriptionEvent(*make("app", false, "_assr")));
  // Only a "subscription" parameter equal to 1 marks an "_iap" as a subscription; 2 does not.
  EXPECT_TRUE(APMIsSubscriptionEvent(*make("app", false, "_iap", {{"subscription", Value(1)}})));
  EXPECT_FALSE(APMIsSubscriptionEvent(*make("app", false, "_iap", {{"subscription", Value(2)}})));
  EXPECT_TRUE(APMIsErrorEvent(*make("auto", false, "_err")));
  // A null event counts as zero items instead of being dereferenced.
  EXPECT_EQ(APMTotalArrayItemCount(nullptr), 0);
  auto withItems =
      make("app", true, "purchase",
           {{"items", Value(Value::Array{Value(Value::Dictionary{{"item_id", Value("a")}}),
                                         Value(Value::Dictionary{{"item_id", Value("b")}})})}});
  // Two dictionaries in the "items" array give a total of 2.
  EXPECT_EQ(APMTotalArrayItemCount(withItems.get()), 2);
}

// With the flag true, applyParameters keeps an existing key ("level" stays 3) and adds only keys
// the event lacks ("plan").
TEST_F(EventTest, DefaultAndScreenParameters) {
  auto event = make("app", true, "level_up", {{"level", Value(3)}});
  event->applyParameters({{"level", Value(1)}, {"plan", Value("gold")}}, true);
  EXPECT_EQ(event->parameters().at("level"), APMValue(3));
  EXPECT_EQ(event->parameters().at("plan"), APMValue("gold"));

  // Screen parameters need an integer "_si". The text "7" is refused, a numeric "_sc" is refused
  // with code 16003, and an empty "_sn" is refused with code 16004.
  EXPECT_FALSE(event->addScreenParameters({{"_sn", Value("Home")}}));  // no "_si"
  EXPECT_FALSE(event->addScreenParameters({{"_si", Value("7")}}));
  EXPECT_FALSE(event->addScreenParameters({{"_si", Value(7)}, {"_sc", Value(5)}}));
  EXPECT_TRUE(monitor_.logged(16003));
  EXPECT_FALSE(event->addScreenParameters({{"_si", Value(7)}, {"_sn", Value("")}}));
  EXPECT_TRUE(monitor_.logged(16004));
  // A full set with integer "_si", non-empty "_sn" and text "_sc" is accepted and copied into the
  // parameters.
  EXPECT_TRUE(event->addScreenParameters(
      {{"_si", Value(7)}, {"_sn", Value("Home")}, {"_sc", APMValue("HomeView")}}));
  EXPECT_EQ(event->parameters().at("_si"), APMValue(7));
  EXPECT_EQ(event->parameters().at("_sc"), APMValue("HomeView"));
  // Once it has screen parameters nothing changes.
  EXPECT_FALSE(event->addScreenParameters({{"_si", Value(8)}}));
  EXPECT_EQ(event->parameters().at("_si"), APMValue(7));
}

TEST_F(EventTest, WireMessage) {
  auto event = APMEvent::initWithOrigin("auto", false, "_e", 1.2345, 0, {{"_et", Value(5)}});
  // params (tag 1): {name "_et", int 5} and {name "_o", string "auto"}; name (tag 2); timestamp
  // (tag 3) 1234 ms; no previous timestamp.
  EXPECT_EQ(event->protoEvent().protoBuffer(),
            bytes({0x0A, 0x07, 0x0A, 0x03, '_', 'e', 't',  0x18, 0x05,                 //
                   0x0A, 0x0A, 0x0A, 0x02, '_', 'o', 0x12, 0x04, 'a',  'u', 't', 'o',  //
                   0x12, 0x02, '_',  'e',                                              //
                   0x18, 0xD2, 0x09}));

  // A previous timestamp of 2.0 seconds is written as 2000 milliseconds.
  auto withPrevious =
      APMEvent::initWithOrigin("auto", false, "_e", 3.0, 2.0, APMObjectParameters{});
  EXPECT_EQ(APMPBMessageGetInt64(withPrevious->protoEvent(), APMPBEvent::kPreviousTimestampMillis),
            2000);
  // 1e300 seconds is far beyond the int64 millisecond range, so the encoder clamps to INT64_MAX.
  auto saturated = APMEvent::initWithOrigin("auto", false, "_e", 1e300, 0, APMObjectParameters{});
  EXPECT_EQ(APMPBMessageGetInt64(saturated->protoEvent(), APMPBEvent::kTimestampMillis), INT64_MAX);
}

// An array parameter is encoded as one param whose kParamValue list holds one nested param per
// element. Each element in turn holds one param per dictionary field.
TEST_F(EventTest, ArraysBecomeNestedParameterLists) {
  auto event = make("app", true, "purchase",
                    {{"items", Value(Value::Array{Value(Value::Dictionary{
                                   {"item_id", Value("sku")}, {"price", Value(2.5)}})})}});
  APMPBEvent proto = event->protoEvent();
  std::vector<APMPBEventParam> params = *APMPBMessageGetArray<APMPBEventParam>(proto, 0);
  // "_o" sorts before "items", so items is the second entry; within the element, "item_id" comes
  // before "price".
  ASSERT_EQ(params.size(), 2u);  // "_o" and "items"
  const APMPBEventParam& items = params[1];
  EXPECT_EQ(APMPBMessageGetString(items, APMPBEventParam::kName), "items");
  std::vector<APMPBEventParam> elements =
      *APMPBMessageGetArray<APMPBEventParam>(items, APMPBEventParam::kParamValue);
  ASSERT_EQ(elements.size(), 1u);
  std::vector<APMPBEventParam> fields =
      *APMPBMessageGetArray<APMPBEventParam>(elements[0], APMPBEventParam::kParamValue);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(APMPBMessageGetString(fields[0], APMPBEventParam::kStringValue), "sku");
  EXPECT_EQ(APMPBMessageGetDouble(fields[1], APMPBEventParam::kDoubleValue), 2.5);

  // An array inside an element cannot be sent.
  event->setParameter("items", APMValue(Value::Array{Value(Value::Dictionary{
                                   {"inner", Value(Value::Array{})}, {"item_id", Value("x")}})}));
  // The encoded result is ignored here; only the 16007 diagnostic for the nested array matters.
  event->protoEvent();
  EXPECT_TRUE(monitor_.logged(16007));
}

// Encoding then decoding restores origin, both timestamps and the full parameter map. 12.5 and
// 11.25 survive because they are whole milliseconds.
TEST_F(EventTest, ReadsStoredEventMessagesBack) {
  auto original =
      APMEvent::initWithOrigin("app", false, "_e", 12.5, 11.25,
                               {{"_et", Value(5)}, {"score", Value(2.5)}, {"label", Value("x")}});
  std::shared_ptr<APMEvent> back = APMEvent::initWithEventProto(original->protoEvent());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->timestamp(), 12.5);
  EXPECT_EQ(back->previousTimestamp(), 11.25);
  EXPECT_EQ(back->parameters(), original->parameters());

  APMPBEvent wrongOrigin = original->protoEvent();
  APMPBEventParam origin;
  APMPBMessageSetString(origin, APMPBEventParam::kName, "_o");
  APMPBMessageSetInt64(origin, APMPBEventParam::kIntValue, 3);
  APMPBEventParam unnamed;
  APMPBEventParam empty;
  APMPBMessageSetString(empty, APMPBEventParam::kName, "empty");
  // Replaces every param with an unnamed one, a named one with no value and an integer "_o".
  // Decoding then fails, and the test expects codes 15000, 15002 and 15001.
  APMPBMessageSetArray(wrongOrigin, APMPBEvent::kParams,
                       std::vector<APMPBEventParam>{unnamed, empty, origin});
  EXPECT_EQ(APMEvent::initWithEventProto(wrongOrigin), nullptr);
  EXPECT_TRUE(monitor_.logged(15000));
  EXPECT_TRUE(monitor_.logged(15002));
  EXPECT_TRUE(monitor_.logged(15001));

  // A message with a name but no "_o" param cannot yield an origin, so decoding returns nullptr.
  APMPBEvent noOrigin;
  APMPBMessageSetString(noOrigin, APMPBEvent::kName, "_e");
  EXPECT_EQ(APMEvent::initWithEventProto(noOrigin), nullptr);
}

// An event kept as its stored parameter messages behaves as the decoded event does: single
// parameters read in place give the map's answers, every change lands in the map, and only a
// change drops the stored form (so that the stored bytes never stand for changed parameters).
TEST_F(EventTest, AnEventKeptAsItsStoredParametersChangesAsADecodedOne) {
  // "_r" is 1, so both events start realtime; "count" is negative to test integer equality across
  // the stored form.
  const APMObjectParameters parameters = {{"_r", Value(1)},
                                          {"count", Value(-3)},
                                          {"currency", Value("EUR")},
                                          {"score", Value(2.5)},
                                          {"value", Value(4.0)}};
  // Builds the lazy event by encoding a normal event, clearing its name and scanning the bytes.
  // The name is given separately to both the scan and initWithStoredParameters. EXPECT is used
  // instead of ASSERT because gtest's ASSERT macros only compile in functions returning void.
  auto kept = [&]() {
    auto original = make("app", false, "level_up", parameters);
    APMPBEvent message = original->protoEvent();
    APMPBMessageClearField(message, APMPBEvent::kName);
    const std::string bytes = message.protoBuffer().value();
    APMStoredEventScan scan;
    EXPECT_TRUE(APMScanStoredEventMessage(bytes, "level_up", &scan));
    auto event = APMEvent::initWithStoredParameters(scan.origin, "level_up", 100.0, 50.0,
                                                    std::string(scan.parameters));
    EXPECT_NE(event, nullptr);
    EXPECT_NE(event->storedParameters(), nullptr);
    return event;
  };
  struct Case {
    std::string label;
    std::function<void(APMEvent&)> change;
    bool staysStored;
  };
  // Changes that leave the parameters equal must keep the stored bytes: realtime true when "_r" is
  // already 1, conversion or debug off when already off, or the same integer -3. Any real change
  // must drop them.
  const std::vector<Case> cases = {
      {"nothing", [](APMEvent&) {}, true},
      {"the previous time", [](APMEvent& e) { e.setPreviousTimestamp(70.0); }, true},
      {"real time set again", [](APMEvent& e) { e.setRealtime(true); }, true},
      {"a removal of what is not there", [](APMEvent& e) { e.removeParameter("nope"); }, true},
      {"no conversion where there is none", [](APMEvent& e) { e.setConversion(false); }, true},
      {"debug off where it is off", [](APMEvent& e) { e.setDebug(false); }, true},
      {"real time off", [](APMEvent& e) { e.setRealtime(false); }, false},
      {"debug on", [](APMEvent& e) { e.setDebug(true); }, false},
      {"a conversion", [](APMEvent& e) { e.setConversion(true); }, false},
      {"a new parameter", [](APMEvent& e) { e.setParameter("new", APMValue("x")); }, false},
      {"the same name, another number",
       [](APMEvent& e) { e.setParameter("count", APMValue(int64_t{4})); }, false},
      {"the same name, another kind", [](APMEvent& e) { e.setParameter("count", APMValue(-3.0)); },
       false},
      {"the same integer again",
       [](APMEvent& e) { e.setParameter("count", APMValue(int64_t{-3})); }, true},
      // A stored text or double reads as the integer 0 beside its own value: only an integer
      // parameter of that value makes setting it again a no-op.
      {"integer 0 over a text",
       [](APMEvent& e) { e.setParameter("currency", APMValue(int64_t{0})); }, false},
      {"integer 0 over a double",
       [](APMEvent& e) { e.setParameter("score", APMValue(int64_t{0})); }, false},
      {"a removal", [](APMEvent& e) { e.removeParameter("score"); }, false},
      {"defaults",
       [](APMEvent& e) {
         e.applyParameters({{"extra", Value(1)}}, false);
       },
       false},
      {"screen parameters",
       [](APMEvent& e) {
         e.addScreenParameters({{"_si", Value(3)}, {"_sn", Value("home")}});
       },
       false},
  };
  // Each case gets a fresh lazy event and a map-backed twin, applies the same change to both, then
  // compares reads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<APMEvent> lazy = kept();
    std::shared_ptr<APMEvent> decoded = make("app", false, "level_up", parameters);
    ASSERT_NE(lazy, nullptr);
    c.change(*lazy);
    c.change(*decoded);
    EXPECT_EQ(lazy->storedParameters() != nullptr, c.staysStored);
    // The names mix present keys, flag keys and absent ones ("new", "a", "zzz"), so both found and
    // not-found lookups are compared.
    for (const char* name :
         {"_o", "_r", "_c", "_dbg", "count", "currency", "score", "new", "a", "zzz"}) {
      std::optional<APMParameterView> inPlace = lazy->parameter(name);
      std::optional<APMParameterView> fromMap = decoded->parameter(name);
      ASSERT_EQ(inPlace.has_value(), fromMap.has_value()) << name;
      if (!inPlace) continue;
      EXPECT_EQ(inPlace->type, fromMap->type) << name;
      EXPECT_EQ(inPlace->integer, fromMap->integer) << name;
      EXPECT_EQ(inPlace->real, fromMap->real) << name;
      EXPECT_EQ(inPlace->text, fromMap->text) << name;
    }
    EXPECT_EQ(lazy->isRealtime(), decoded->isRealtime());
    EXPECT_EQ(lazy->isConversion(), decoded->isConversion());
    EXPECT_EQ(lazy->isDebug(), decoded->isDebug());
    EXPECT_EQ(lazy->parameters(), decoded->parameters());
    EXPECT_EQ(lazy->previousTimestamp(), decoded->previousTimestamp());
    // Identical encodings show that the lazy path re-encodes exactly as the map does, whether or
    // not it kept its bytes.
    EXPECT_EQ(lazy->protoEvent().protoBuffer(), decoded->protoEvent().protoBuffer());
    // Reading the whole map does not drop the stored form.
    EXPECT_EQ(lazy->storedParameters() != nullptr, c.staysStored);
  }
}

// Creation rejects a malformed name and a negative count, logging 17000.
TEST_F(EventTest, AggregateCountersWrapAtTheMaximum) {
  EXPECT_EQ(APMEventAggregates::initWithName("bad name", 0, 0, 0, 0), nullptr);
  EXPECT_EQ(APMEventAggregates::initWithName("_e", -1, 0, 0, 0), nullptr);
  EXPECT_TRUE(monitor_.logged(17000));
  auto aggregates = APMEventAggregates::initWithName("_e", INT32_MAX, 5, INT32_MAX, 7.5);
  ASSERT_NE(aggregates, nullptr);
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  // Lifetime and session counts start at INT32_MAX and wrap to 0 on increment, while the bundle
  // count simply goes from 5 to 6. The test expects 17001 and 17003 but not 17002.
  aggregates->incrementLifetimeCount();
  aggregates->incrementCurrentBundleCount();
  aggregates->incrementCurrentSessionCount();
  EXPECT_EQ(aggregates->lifetimeCount(), 0);
  EXPECT_EQ(aggregates->currentBundleCount(), 6);
  EXPECT_EQ(aggregates->currentSessionCount(), 0);
  EXPECT_TRUE(monitor_.logged(17001));
  EXPECT_FALSE(monitor_.logged(17002));
  EXPECT_TRUE(monitor_.logged(17003));
}

// A default property is inactive and has no value. The triggered event is held as the same shared
// pointer, and the timed-out event stays null until set.
TEST_F(EventTest, ConditionalUserPropertyHoldsItsEvents) {
  APMConditionalUserProperty property;
  EXPECT_FALSE(property.isActive());
  EXPECT_FALSE(property.value().has_value());
  property.setName("_ln");
  property.setValue(APMValue("x"));
  property.setTriggerTimeout(60);
  auto event = make("app", false, "_e");
  property.setTriggeredEvent(event);
  EXPECT_EQ(property.triggeredEvent(), event);
  EXPECT_EQ(property.timedOutEvent(), nullptr);
  EXPECT_EQ(property.value(), APMValue("x"));
}

}  // namespace

namespace {

// Uses the plain monitor fixture instead of the manual runtime, since edit-event conversion needs
// no dispatch.
class EventEditFormTest : public APMMonitorFixture {};

// editEvent maps the internal "_s" to "session_start" and keeps the timestamp, plain values and
// "_o". eventFromEditEvent maps the name back, reads the origin from "_o" and sets the previous
// timestamp to 0.
TEST_F(EventEditFormTest, EditEventsCarryPublicNamesAndPlainValuesAndComeBack) {
  APMObjectParameters parameters;
  parameters.emplace("_sid", APMValue(int64_t{17}));
  parameters.emplace("score", APMValue(2.5));
  parameters.emplace("label", APMValue("x"));
  auto session = APMEvent::initWithOrigin("auto", false, "_s", 12.25, 0, parameters);
  ASSERT_NE(session, nullptr);
  APMPEvent edit = session->editEvent();
  EXPECT_EQ(edit.name(), "session_start");
  EXPECT_EQ(edit.timestamp(), 12.25);
  EXPECT_EQ(edit.parameters().at("_sid"), platform::Value(int64_t{17}));
  EXPECT_EQ(edit.parameters().at("score"), platform::Value(2.5));
  EXPECT_EQ(edit.parameters().at("label"), platform::Value("x"));
  EXPECT_EQ(edit.parameters().at("_o"), platform::Value("auto"));

  // An unknown name stays; the origin comes back from "_o"; without it the origin is "app".
  edit.setName("session_start");
  edit.mutableParameters()["added"] = platform::Value(int64_t{3});
  auto back = APMEvent::eventFromEditEvent(edit);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "_s");
  EXPECT_EQ(back->origin(), "auto");
  EXPECT_EQ(back->previousTimestamp(), 0);
  EXPECT_EQ(back->parameters().at("added").int64Value(), 3);

  // This edit event has no "_o", so the origin falls back to "app", and an unmapped name passes
  // through unchanged.
  APMPEvent custom("my_event", 5, {{"v", platform::Value(int64_t{1})}});
  auto fromApp = APMEvent::eventFromEditEvent(custom);
  ASSERT_NE(fromApp, nullptr);
  EXPECT_EQ(fromApp->name(), "my_event");
  EXPECT_EQ(fromApp->origin(), "app");
}

// In the edit form, an array of dictionaries becomes a plain array whose elements keep their
// fields as values.
TEST_F(EventEditFormTest, ArraysBecomeDictionariesWithoutNestedArrays) {
  platform::Value::Dictionary item{{"item_id", platform::Value("a")},
                                   {"price", platform::Value(1.5)}};
  APMObjectParameters parameters;
  parameters.emplace("items", platform::Value(platform::Value::Array{platform::Value(item)}));
  auto purchase = APMEvent::initWithOrigin("app", true, "purchase", 1, 0, parameters);
  ASSERT_NE(purchase, nullptr);
  APMPEvent edit = purchase->editEvent();
  const platform::Value::Array* items = edit.parameters().at("items").asArray();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 1u);
  // A non-string "item_id" becomes "" so the comparison fails instead of dereferencing null.
  EXPECT_EQ(
      items->at(0).find("item_id")->asString() ? *items->at(0).find("item_id")->asString() : "",
      "a");
}

}  // namespace
