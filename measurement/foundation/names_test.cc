/*
 * Checks the name tables' sizes and sample entries, the name predicates, and the log that an empty
 * name produces. The sizes act as a tripwire: adding or removing a table entry fails the first
 * test until its count is updated.
 */
#include "measurement/foundation/names.h"

#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"

namespace {

// The fixture's monitor_ records the codes that APMLog receives, which PublicNameRule reads back.
class NamesTest : public APMMonitorFixture {};

TEST_F(NamesTest, TablesHaveTheirSizesAndKeyEntries) {
  EXPECT_EQ(APMPublicToInternalEventNameMap().size(), 32u);
  EXPECT_EQ(APMPublicToInternalEventNameMap().at("session_start"), "_s");
  EXPECT_EQ(APMPublicToInternalEventNameMap().at("zezuvizo_campaign"), "_cmp");
  // Thirty-two public names give 31 keys because two public names share one short name.
  EXPECT_EQ(APMInternalToPublicEventNameMap().size(), 31u);  // "_cmp" is shared
  EXPECT_EQ(APMInternalToPublicEventNameMap().at("_s"), "session_start");
  std::string campaign = APMInternalToPublicEventNameMap().at("_cmp");
  // Either public name is accepted, so this test does not depend on which name the inverse keeps.
  EXPECT_TRUE(campaign == "za_campaign" || campaign == "zezuvizo_campaign");
  EXPECT_EQ(APMAdImpressionAndPurchaseEventNameMap().size(), 2u);
  EXPECT_EQ(APMReservedUserPropertyNameMap().size(), 10u);
  EXPECT_EQ(APMReservedUserPropertyNameMap().at("first_open_time"), "_fot");
  // This count includes the "za_" and "zezuvizo_" spellings that share a short name.
  EXPECT_EQ(APMEventParameterShortNames().size(), 55u);
  EXPECT_EQ(APMEventParameterShortNames().at("engagement_time_msec"), "_et");
  EXPECT_EQ(APMEventParameterShortNames().at("za_screen"), "_sn");
  EXPECT_EQ(APMEventParameterShortNames().at("zezuvizo_screen"), "_sn");
  EXPECT_EQ(APMEcommerceEventNames().size(), 20u);
  EXPECT_EQ(APMEcommerceParameterNames().size(), 33u);
  EXPECT_EQ(APMErrorCodeNames().size(), 25u);
  EXPECT_EQ(APMErrorCodeNames().at(28), "ItemScopedCustomParameterLimitReached");
  // Codes 24 to 27 are absent, so a gap in the enum is checked as well as its last value.
  EXPECT_EQ(APMErrorCodeNames().count(24), 0u);
  EXPECT_EQ(APMErrorCodeNames().at(kAPMErrorConversionEventLimitReached),
            "ConversionEventLimitReached");
}

TEST_F(NamesTest, Predicates) {
  EXPECT_TRUE(APMHasReservedPrefix("zezuvizo_x"));
  EXPECT_TRUE(APMHasReservedPrefix("duruzi_"));
  EXPECT_TRUE(APMHasReservedPrefix("za_screen"));
  // "zaa" has no underscore after "za", and "_za_" does not begin with a reserved prefix.
  EXPECT_FALSE(APMHasReservedPrefix("zaa"));
  EXPECT_FALSE(APMHasReservedPrefix("_za_"));
  EXPECT_TRUE(APMIsPurchaseEventName("ecommerce_purchase"));
  EXPECT_FALSE(APMIsPurchaseEventName("refund"));
  EXPECT_TRUE(APMIsPurchaseOrFirstOpenEventName("refund"));
  EXPECT_TRUE(APMIsPurchaseOrFirstOpenEventName("_f"));
  EXPECT_FALSE(APMIsPurchaseOrFirstOpenEventName("_s"));
  EXPECT_TRUE(APMIsEcommerceEventName("view_search_results"));
  EXPECT_FALSE(APMIsEcommerceEventName("screen_view"));
  EXPECT_TRUE(APMIsEcommerceParameterName("item_location_id"));
  EXPECT_FALSE(APMIsNotErrorEventName("_err"));
  EXPECT_TRUE(APMIsNotErrorEventName("error"));
}

TEST_F(NamesTest, PublicNameRule) {
  EXPECT_TRUE(APMIsPublicName("first_open_time"));
  EXPECT_FALSE(APMIsPublicName("_fot"));
  // Non-empty names are checked without logging anything.
  EXPECT_TRUE(monitor_.codes().empty());
  EXPECT_FALSE(APMIsPublicName(""));
  // The empty name produces exactly one log entry, code 18003 at level 2.
  EXPECT_EQ(monitor_.codes(), std::vector<int64_t>{18003});
  EXPECT_EQ(monitor_.find(18003)->level, 2);
}

}  // namespace
