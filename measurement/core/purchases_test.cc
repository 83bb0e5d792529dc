// Purchases and subscriptions: subscription de-duplication on the event road, the micro-units,
// quantity and customer type that bundling gives purchase events, and the conversion value of the
// on-device conversion service.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/core/pipeline_test_support.h"
#include "measurement/foundation/event_aggregates.h"

namespace core_testing {
namespace {

class PurchasesTest : public PipelineTest {
 protected:
  // Builds a raw event at a fixed timestamp and wraps it with row ID 7 and metadata fingerprint
  // 99; the micro-unit test checks that processing hands both back unchanged.
  APMRawEventData raw(const std::string& origin, const std::string& name,
                      const APMObjectParameters& parameters) {
    auto event = APMEvent::initWithOrigin(origin, false, name, 1700000000, 0, parameters);
    EXPECT_NE(event, nullptr);
    return *APMRawEventData::initWithRawEvent(event, 7, 99);
  }
};

TEST_F(PurchasesTest, ASubscriptionTransactionIsStoredOnce) {
  struct Case {
    const char* name;
    std::string event;
    APMObjectParameters parameters;
    int64_t stored;  // of two identical events
  };
  // Each case uses its own "_did", so a record left by an earlier case cannot hold back a later
  // one. Only a subscription purchase ("subscription" 1) and a renewal with an integer ID are
  // stored once. A purchase with "subscription" 0, and an ID given as the string "45", are both
  // stored twice.
  const std::vector<Case> cases = {
      {"subscription purchase",
       "_iap",
       {{"subscription", APMValue(int64_t{1})}, {"_did", APMValue(int64_t{42})}},
       1},
      {"renewal", "_assr", {{"_did", APMValue(int64_t{43})}}, 1},
      {"not a subscription",
       "_iap",
       {{"subscription", APMValue(int64_t{0})}, {"_did", APMValue(int64_t{44})}},
       2},
      {"transaction ID not an integer", "_assc", {{"_did", APMValue("45")}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken as a difference because the fixture's database keeps rows from earlier
    // cases of the same event name.
    const int64_t before = storedCount(c.event);
    monitor_.clear();
    handle("auto", c.event, c.parameters);
    handle("auto", c.event, c.parameters);
    EXPECT_EQ(storedCount(c.event) - before, c.stored);
    // 23182 must be logged exactly in the cases where the second copy was held back.
    EXPECT_EQ(monitor_.logged(23182), c.stored == 1);
  }
}

TEST_F(PurchasesTest, ASubscriptionTableThatFailsNeverCostsThePurchase) {
  // With the subscriptions table gone, the lookup fails and logs 23181 and 23183. The event is
  // still stored once rather than lost.
  sql("DROP TABLE subscriptions");
  handle("auto", "_assc", {{"_did", APMValue(int64_t{1})}});
  EXPECT_TRUE(monitor_.logged(23181));
  EXPECT_TRUE(monitor_.logged(23183));
  EXPECT_EQ(storedCount("_assc"), 1);
}

TEST_F(PurchasesTest, ManualInAppPurchasesAreSentInMicroUnits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    APMObjectParameters parameters;
    std::map<std::string, std::optional<APMValue>> expected;  // nullopt: left out
  };
  // Worked numbers: 5 becomes 5000000 and gains quantity 1; 0.99 becomes 990000 and 19.99 becomes
  // 19990000; -2.5 becomes -2500000. -9.3e12 × 10^6 is -9.3e18, below the int64 minimum of about
  // -9.22e18, so it is dropped, as are 1e300 and infinity. 9223372036854 × 10^6 is
  // 9223372036854000000, whose nearest double is 9223372036853999616, still within int64.
  const std::vector<Case> cases = {
      {"integer price, no quantity",
       {{"price", APMValue(int64_t{5})}},
       {{"price", APMValue(int64_t{5000000})}, {"quantity", APMValue(int64_t{1})}}},
      {"decimal arithmetic",
       {{"price", APMValue(0.99)}, {"value", APMValue(19.99)}},
       {{"price", APMValue(int64_t{990000})}, {"value", APMValue(int64_t{19990000})}}},
      {"negative, quantity kept",
       {{"value", APMValue(-2.5)}, {"quantity", APMValue(int64_t{3})}},
       {{"value", APMValue(int64_t{-2500000})}, {"quantity", APMValue(int64_t{3})}}},
      {"a string is left as it is", {{"price", APMValue("5")}}, {{"price", APMValue("5")}}},
      {"too large for micro-units",
       {{"price", APMValue(1e300)}, {"value", APMValue(-9.3e12)}},
       {{"price", std::nullopt}, {"value", std::nullopt}}},
      {"infinite", {{"price", APMValue(inf)}}, {{"price", std::nullopt}}},
      // The product goes through a double, as the design asks: its nearest double.
      {"near the top of the range",
       {{"price", APMValue(int64_t{9223372036854})}},
       {{"price", APMValue(int64_t{9223372036853999616})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_.clear();
    APMRawEventData result =
        controller()->processInAppPurchaseEvent(raw("app", "_iap", c.parameters));
    // Whatever processing does to the parameters, it must keep the row ID and fingerprint that
    // raw() set.
    EXPECT_EQ(result.rowID(), 7);
    EXPECT_EQ(result.metadataFingerprint(), 99);
    const APMParameters& parameters = result.rawEvent()->parameters();
    bool leftOut = false;
    for (const auto& [name, value] : c.expected) {
      if (!value) {
        EXPECT_EQ(parameters.count(name), 0u) << name;
        leftOut = true;
      } else if (parameters.count(name) == 0) {
        ADD_FAILURE() << name << " missing";
      } else {
        EXPECT_EQ(parameters.at(name), *value) << name;
      }
    }
    // leftOut is set only by a nullopt expectation, so 23304 must be logged exactly when some
    // amount was dropped.
    EXPECT_EQ(monitor_.logged(23304), leftOut);
  }
  // Automatic purchases and other events keep their amounts.
  APMRawEventData automatic =
      controller()->processInAppPurchaseEvent(raw("auto", "_iap", {{"price", APMValue(2.0)}}));
  // Only app-origin "_iap" events are converted. An "auto" purchase and an app event under another
  // name both keep 2.0 as a double.
  EXPECT_EQ(automatic.rawEvent()->parameters().at("price"), APMValue(2.0));
  APMRawEventData other =
      controller()->processInAppPurchaseEvent(raw("app", "_other", {{"price", APMValue(2.0)}}));
  EXPECT_EQ(other.rawEvent()->parameters().at("price"), APMValue(2.0));
}

TEST_F(PurchasesTest, TheFirstPurchaseIsNewAndLaterOnesReturning) {
  // Runs the controller's step on the worker and returns the "_ct" parameter, or "-" when the
  // event has none.
  auto customerType = [&](const std::string& name) -> std::string {
    std::shared_ptr<APMEvent> result;
    auto event = APMEvent::initWithOrigin("auto", false, name, 1700000000, 0, APMParameters{});
    onWorker([&] { result = controller()->purchaseEventWithCustomerTypeParam(event); });
    auto found = result->parameters().find("_ct");
    return found == result->parameters().end() ? "-" : *found->second.stringValue();
  };
  EXPECT_EQ(customerType("_iap"), "new");
  // An event that is not a purchase gets no "_ct" at all.
  EXPECT_EQ(customerType("_other"), "-");
  onWorker([&] {
    platform::Error error;
    database().updateEventAggregates(*APMEventAggregates::initWithName("_iap", 1, 0, 0, 0), &error);
  });
  // After an aggregate row named "_iap" is written, even an event named "purchase" is "returning".
  // So the check reads the stored "_iap" aggregate, not only the event's own name.
  EXPECT_EQ(customerType("purchase"), "returning");
  // With the setting at "0", the parameter is left out rather than given another value.
  applySettings({{"measurement.customer_type_enabled", "0"}});
  EXPECT_EQ(customerType("purchase"), "-");
}

TEST_F(PurchasesTest, AConversionValueIsStoredOnceAndAnEmptyOneRemovesIt) {
  auto conversion = [&](std::optional<std::string> value,
                        std::optional<platform::Error> error = std::nullopt) {
    onWorker([&] { controller()->handleAdsOnDeviceConversionValue(value, error); });
  };
  auto property = [&]() -> std::string {
    platform::Error error;
    auto attribute = database().userAttributeWithName("_psmvalue_zads", &error);
    return attribute && attribute->value().stringValue() ? *attribute->value().stringValue() : "-";
  };
  auto odmRow = [&] {
    platform::Error error;
    return database().ODMValueWithName("odm2_value", &error).has_value();
  };
  // The same value twice stores a single "_fx" event, logs 23282, and sets both the
  // "_psmvalue_zads" property and the "odm2_value" row.
  conversion("v1");
  conversion("v1");
  EXPECT_EQ(storedCount("_fx"), 1);
  EXPECT_TRUE(monitor_.logged(23282));
  EXPECT_EQ(property(), "v1");
  EXPECT_TRUE(odmRow());
  for (const auto& stored : rawEvents()) {
    if (stored.rawEvent()->name() != "_fx") continue;
    EXPECT_EQ(*stored.rawEvent()->parameters().at("_fxs").stringValue(), "psm_zads");
    EXPECT_EQ(stored.rawEvent()->parameters().count("_pfo"), 1u);
  }
  // An error with no value changes nothing that is stored: the property keeps "v1".
  conversion(std::nullopt, platform::Error("test", 5));
  EXPECT_TRUE(monitor_.logged(23269));
  EXPECT_EQ(property(), "v1");
  // Unlike a missing value, an empty string removes both the property and the on-device row,
  // logging 23281.
  conversion("");
  EXPECT_EQ(property(), "-");
  EXPECT_FALSE(odmRow());
  EXPECT_TRUE(monitor_.logged(23281));

  // Ad storage denied: the next update keeps nothing, whatever it brings, and removes what was
  // stored before; a nil or empty answer is logged as one all the same, a value is not.
  for (const std::optional<std::string>& next :
       {std::optional<std::string>("v2"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    SCOPED_TRACE(next.value_or("(none)"));
    // Each round first stores "v1" under granted ad storage, so the removal under denial is
    // checked against a known state.
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}});
    conversion("v1");
    ASSERT_EQ(property(), "v1");
    ASSERT_TRUE(odmRow());
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("denied")}});
    monitor_.clear();
    conversion(next);
    EXPECT_EQ(property(), "-");
    EXPECT_FALSE(odmRow());
    // value_or("") maps both "" and nullopt to an empty string, so 23281 is expected for those two
    // and not for "v2".
    EXPECT_EQ(monitor_.logged(23281), next.value_or("").empty());
  }
}

}  // namespace
}  // namespace core_testing
