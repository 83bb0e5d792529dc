// The interop connector: the lists that keep sibling libraries off reserved names, their events,
// and the listeners that hear of logged events.
#include "measurement/core/interop_connector.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/storage/measurement_database.h"
#include "platform/host/interop.h"

namespace core_testing {
namespace {

// Each delivery must arrive on the main thread. Names pile up in arrival order so tests can
// compare whole sequences, while `last` keeps only the most recent parameters.
class RecordingListener : public ZOZOvuzadudiInteropListener {
 public:
  void messageTriggered(const std::string& name, const platform::Value& parameters) override {
    EXPECT_TRUE(platform::dispatch::isMainThread());
    heard.push_back(name);
    last = parameters;
  }
  std::vector<std::string> heard;
  platform::Value last;
};

// The connector is fetched from the default app only after configure() and listen() have run. The
// assertion in SetUp stops every test early if the component is missing, so no test body has to
// check it for null.
class ConnectorTest : public CoreTest {
 protected:
  void SetUp() override {
    configure();
    listen();
    connector_ = VURApp::defaultApp()->component<ZOZOvuzadudiInterop>(kZOZOvuzadudiInteropProtocol);
    ASSERT_NE(connector_, nullptr);
  }
  std::shared_ptr<ZOZOvuzadudiInterop> connector_;
};

// This exercises each list predicate on both sides of its boundary. For example, "app+ztm" counts
// as an app origin because of the "app+" prefix, while "apple" does not. "fcm" may log events but
// may not hold a listener.
TEST(InteropListsTest, PredicatesKeepSiblingsOffReservedNames) {
  EXPECT_FALSE(RUZAviduzavaZidiz::isOriginAllowed("app"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isOriginAllowed("auto"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isOriginAllowed("am"));
  EXPECT_TRUE(RUZAviduzavaZidiz::isOriginAllowed("fiam"));
  EXPECT_TRUE(RUZAviduzavaZidiz::isAppOrigin("app"));
  EXPECT_TRUE(RUZAviduzavaZidiz::isAppOrigin("app+ztm"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isAppOrigin("apple"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isListenerOriginAllowed("fcm"));
  EXPECT_TRUE(RUZAviduzavaZidiz::isListenerOriginAllowed("clx"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isEventNameAllowedForListeners("_exp_set"));
  EXPECT_TRUE(RUZAviduzavaZidiz::isEventNameAllowedForListenerOrigin("_vs", "clx"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isEventNameAllowedForListenerOrigin("_vs", "crash"));

  struct Property {
    std::string name;
    std::string origin;
    bool allowed;
  };
  const std::vector<Property> properties = {
      {"_ln", "fcm", true},     {"_ln", "fiam", true},   {"_ln", "crash", false},
      {"_ltv_USD", "x", false}, {"_ltv_usd", "x", true}, {"_ltv_USDX", "x", true},
      {"_cc3", "x", false},     {"_cc6", "x", true},     {"_fot", "x", false},
      {"", "x", false},         {"color", "x", true},
  };
  // The streamed name and origin identify which table row failed.
  for (const auto& p : properties) {
    EXPECT_EQ(RUZAviduzavaZidiz::isUserPropertyAllowed(p.name, p.origin), p.allowed)
        << p.name << " from " << p.origin;
  }
  EXPECT_TRUE(RUZAviduzavaZidiz::isUserPropertyAllowedForQuery("_fot"));
  EXPECT_TRUE(RUZAviduzavaZidiz::isUserPropertyAllowedForQuery("color"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isUserPropertyAllowedForQuery("_id"));
  EXPECT_FALSE(RUZAviduzavaZidiz::isUserPropertyAllowedForQuery(""));
}

// Only three of these seven calls should be stored. The "app" and "auto" origins are refused, "_e"
// is a reserved name, and "_dbg" is a reserved parameter, so the "fiam" calls drop out. The
// survivors are "fdl" "_cmp", "clx" "_ae" and "crash" "_cmp".
TEST_F(ConnectorTest, SiblingEventsAreFilteredAndTagged) {
  using D = platform::Value::Dictionary;
  connector_->logEventWithOrigin("app", "x", platform::Value());
  connector_->logEventWithOrigin("auto", "x", platform::Value());
  connector_->logEventWithOrigin("fiam", "_e", platform::Value());
  connector_->logEventWithOrigin("fiam", "y", platform::Value(D{{"_dbg", platform::Value(1)}}));
  connector_->logEventWithOrigin("fdl", "_cmp",
                                 platform::Value(D{{"source", platform::Value("s")}}));
  connector_->logEventWithOrigin("clx", "_ae", platform::Value());
  connector_->logEventWithOrigin("crash", "_cmp", platform::Value());
  // Logging from the connector is asynchronous, so the queues must be drained before events_ is
  // inspected.
  runtime_->runUntilIdle();

  ASSERT_EQ(eventNames(), (std::vector<std::string>{"_cmp", "_ae", "_cmp"}));
  // Only the "fdl" campaign event gains "_cis" = "fdl_integration"; the "crash" "_cmp" at index 2
  // stays untagged.
  EXPECT_EQ(*events_[0]->parameters().at("_cis").stringValue(), "fdl_integration");
  EXPECT_EQ(events_[0]->origin(), "fdl");
  EXPECT_TRUE(events_[1]->isRealtime());
  EXPECT_EQ(events_[2]->parameters().count("_cis"), 0u);
}

// Two registrations are refused: "fcm" because it is not a listener origin, and "crash" because
// its listener is null. That leaves exactly two listeners.
TEST_F(ConnectorTest, ListenersHearTheirOriginAppEventsAndClxScreenViews) {
  auto fiam = std::make_shared<RecordingListener>();
  auto clx = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(fiam, "fiam");
  connector_->registerAnalyticsListener(clx, "clx");
  connector_->registerAnalyticsListener(std::make_shared<RecordingListener>(), "fcm");  // refused
  connector_->registerAnalyticsListener(nullptr, "crash");                              // refused
  runtime_->runUntilIdle();

  // An app event ("tapped") reaches both listeners. "_fiam_shown" reaches only the "fiam"
  // listener, its own origin. "_vs" from "crash" reaches the "clx" listener because "_vs" is the
  // name allowed for "clx". "_other" reaches no one, and "_exp_set" is a hidden name that no
  // listener hears.
  ZOZOvuzadudi::logEventWithName("tapped", {{"count", platform::Value(int64_t{2})}});
  ZOZOvuzadudi::logInternalEventWithOrigin("fiam", "_fiam_shown", {});
  ZOZOvuzadudi::logInternalEventWithOrigin("crash", "_vs", {});
  ZOZOvuzadudi::logInternalEventWithOrigin("crash", "_other", {});
  ZOZOvuzadudi::logInternalEventWithOrigin("fiam", "_exp_set", {});
  runtime_->runUntilIdle();

  EXPECT_EQ(fiam->heard, (std::vector<std::string>{"tapped", "_fiam_shown"}));
  EXPECT_EQ(clx->heard, (std::vector<std::string>{"tapped", "_vs"}));

  // Unregistering the last listener stops delivery.
  connector_->unregisterAnalyticsListenerWithOrigin("fiam");
  // Once both origins are unregistered, no listener remains. "after" must not reach either
  // recorder, so each size stays at 2. The monitor must also not have recorded code 25015.
  connector_->unregisterAnalyticsListenerWithOrigin("clx");
  ZOZOvuzadudi::logEventWithName("after", {});
  runtime_->runUntilIdle();
  EXPECT_EQ(fiam->heard.size(), 2u);
  EXPECT_EQ(clx->heard.size(), 2u);
  EXPECT_FALSE(monitor_.logged(25015));
}

// Each case first deletes the attribute, so a value left by an earlier case cannot make a refused
// write look stored. A stored value must keep the caller's origin.
TEST_F(ConnectorTest, SiblingsSetAndReadOnlyThePropertiesTheListsAllow) {
  struct Case {
    std::string origin;
    std::string name;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"fiam", "_ln", true},      {"crash", "_ln", false},   {"app", "color", false},
      {"fcm", "_ltv_USD", false}, {"fcm", "_ltv_usd", true}, {"fcm", "campaign", true},
  };
  auto database = APMMeasurement::sharedInstance()->database();
  for (const Case& c : cases) {
    platform::Error error;
    database->deleteUserAttributeWithName(c.name, &error);
    connector_->setUserPropertyWithOrigin(c.origin, c.name, platform::Value("v"));
    runtime_->runUntilIdle();
    auto stored = database->userAttributeWithName(c.name, &error);
    EXPECT_EQ(stored.has_value(), c.stored) << c.origin << " " << c.name;
    if (stored) {
      EXPECT_EQ(stored->origin(), c.origin);
    }
  }

  // The read only shows names the query list allows. "campaign" and "_fot" appear, even though no
  // case here set "_fot". "_ln" and "_fi" stay hidden because they begin with "_".
  std::optional<platform::Value::Dictionary> read;
  connector_->getUserPropertiesWithCallback(
      [&](const platform::Value::Dictionary& properties) { read = properties; });
  runtime_->runUntilIdle();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count("campaign"), 1u);
  EXPECT_EQ(read->count("_fot"), 1u);
  EXPECT_EQ(read->count("_ln"), 0u);
  EXPECT_EQ(read->count("_fi"), 0u);

  // After start, the limit for "fiam" is read as 25.
  EXPECT_EQ(connector_->maxUserProperties("fiam"), 25);
}

// This connector is built directly, before the library has started. maxUserProperties blocks for
// kMaxUserPropertiesWaitSeconds, which moves the manual clock by exactly 10 seconds, and then
// gives 0.
TEST_F(CoreTest, ASiblingAskingForItsLimitBeforeStartGetsZeroAfterTenSeconds) {
  auto connector = std::make_shared<ZOZOvuzadudiConnector>();
  const auto before = runtime_->manualClock()->monotonicNow();
  EXPECT_EQ(connector->maxUserProperties("fiam"), 0);
  EXPECT_EQ(runtime_->manualClock()->monotonicNow() - before, std::chrono::seconds(10));
}

TEST_F(ConnectorTest, SiblingsManageConditionalPropertiesThroughDictionaries) {
  using Dictionary = platform::Value::Dictionary;
  // This builds the event dictionary shape that eventFromDictionary reads: "name", "origin" and
  // "parameters".
  auto event = [](const char* name) {
    return platform::Value(Dictionary{{"name", platform::Value(name)},
                                      {"origin", platform::Value("fiam")},
                                      {"parameters", platform::Value(Dictionary{})}});
  };
  // Without a trigger event the property is active at once and becomes a user property.
  connector_->setConditionalUserProperty({{"name", platform::Value("_fiam_tier")},
                                          {"origin", platform::Value("fiam")},
                                          {"value", platform::Value("gold")},
                                          {"triggerTimeout", platform::Value(60.0)},
                                          {"timeToLive", platform::Value(int64_t{600})},
                                          {"triggeredEvent", event("_fiam_triggered")},
                                          {"expiredEvent", event("_fiam_expired")},
                                          {"unknownKey", platform::Value("ignored")}});
  // An empty dictionary must not disturb the property set just before it.
  connector_->setConditionalUserProperty({});
  runtime_->runUntilIdle();
  platform::Error error;
  auto database = APMMeasurement::sharedInstance()->database();
  auto stored = database->userAttributeWithName("_fiam_tier", &error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->value().stringValue(), "gold");

  const std::vector<Dictionary> expected = {
      {{"name", platform::Value("_fiam_tier")}, {"value", platform::Value("gold")}}};
  // Queried properties come back holding only "name" and "value", and "unknownKey" is dropped. The
  // same prefix asked for under "crash" matches nothing, so results are limited to the asking
  // origin.
  EXPECT_EQ(connector_->conditionalUserProperties("fiam", "_fiam"), expected);
  EXPECT_TRUE(connector_->conditionalUserProperties("crash", "_fiam").empty());

  // Clearing names the property by its argument and logs the clear event with the first entry.
  connector_->clearConditionalUserProperty("_fiam_tier", "fiam", "_fiam_cleared", {});
  runtime_->runUntilIdle();
  EXPECT_EQ(connector_->conditionalUserProperties("fiam", "_fiam").size(), 1u);
  connector_->clearConditionalUserProperty("_fiam_tier", "fiam", "_fiam_cleared",
                                           {{"reason", platform::Value("done")}});
  runtime_->runUntilIdle();
  EXPECT_TRUE(connector_->conditionalUserProperties("fiam", "_fiam").empty());
  EXPECT_FALSE(database->userAttributeWithName("_fiam_tier", &error));
  // The clear event is stored as written by the controller.
  bool cleared = false;
  // All stored raw events are scanned. If several "_fiam_cleared" events existed, the last one
  // scanned would decide `cleared`.
  const auto stored_events = database->allRawEventsWithError(&error);
  for (const auto& raw : stored_events.value()) {
    const auto& e = *raw.rawEvent();
    if (e.name() == "_fiam_cleared") cleared = *e.parameters().at("reason").stringValue() == "done";
  }
  EXPECT_TRUE(cleared);
}

// The array parameter is dropped, which leaves three entries. Each keeps its double, integer or
// string value.
TEST(InteropParametersTest, SimplifiedParametersKeepNumbersAndStrings) {
  APMParameters parameters;
  parameters.emplace("d", APMValue(1.5));
  parameters.emplace("i", APMValue(int64_t{3}));
  parameters.emplace("s", APMValue("t"));
  parameters.emplace("a", APMValue(platform::Value::Array{}));
  auto simplified = ZOZOvuzadudiConnector::simplifiedParametersFromEventParameters(parameters);
  EXPECT_EQ(simplified.size(), 3u);
  EXPECT_EQ(simplified.at("d").asDouble(), 1.5);
  EXPECT_EQ(simplified.at("i").asInt(), 3);
  EXPECT_EQ(*simplified.at("s").asString(), "t");
}

}  // namespace
}  // namespace core_testing
