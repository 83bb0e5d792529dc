/*
 * Tests APMLifetimeValueRecorder against the database supplied by storage_test::DatabaseTest and
 * reads totals back by attribute name. The event helper builds events whose parameters skip
 * validation, and record runs the recorder with the default clock. monitor_ captures log codes so
 * the tests can check them. The amount test runs its rows in order against one database, so each
 * expected USD total includes every earlier row. The limit test calls advance between records so
 * the updates happen in a known order.
 */
#include "measurement/data/lifetime_value_recorder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/audience_filters.h"
#include "measurement/storage/storage_test_support.h"

namespace {

class LifetimeValueTest : public storage_test::DatabaseTest {
 protected:
  // Restores the default currency limit so the override set in the limit test does not leak into
  // later tests.
  ~LifetimeValueTest() override { APMAudienceLimits::setForTesting(std::nullopt); }

  std::shared_ptr<APMEvent> event(const char* name, APMParameters params,
                                  const char* origin = "app") {
    // Names starting with an underscore always get origin "auto", whatever origin was passed.
    if (name[0] == '_') origin = "auto";
    params.emplace("_o", APMValue(origin));
    auto e = APMEvent::initWithOrigin(origin, false, name, now(), 0, APMParameters{});
    // Parameters are set as they are, so that invalid ones reach the recorder.
    for (const auto& [key, value] : params) e->setParameter(key, value);
    return e;
  }

  bool record(const char* name, APMParameters params) {
    return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(database_.get(),
                                                                   *event(name, params));
  }

  // nullopt means no attribute is stored under that name, as after an eviction.
  std::optional<int64_t> total(const char* currency) {
    auto attribute = database_->userAttributeWithName(std::string("_ltv_") + currency, nullptr);
    if (!attribute) return std::nullopt;
    return attribute->value().int64Value();
  }

  APMScopedMonitor monitor_;
};

TEST_F(LifetimeValueTest, PurchasePredicates) {
  struct Row {
    const char* name;
    const char* origin;
    bool purchase;
    bool ecommerce;
    bool ad;
  };
  // "_xa" is an ad event by its name and "level_up" from origin "am" by its origin;
  // "in_app_purchase" and "_iap" are purchases but not e-commerce ones.
  const Row rows[] = {{"purchase", "app", true, true, false},
                      {"refund", "app", true, true, false},
                      {"ecommerce_purchase", "app", true, true, false},
                      {"_iap", "auto", true, false, false},
                      {"in_app_purchase", "app", true, false, false},
                      {"level_up", "app", false, false, false},
                      {"_xa", "auto", false, false, true},
                      {"level_up", "am", false, false, true}};
  for (const Row& row : rows) {
    auto e = event(row.name, {}, row.origin);
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(APMLifetimeValueRecorder::isPurchaseEvent(*e), row.purchase) << row.name;
    EXPECT_EQ(APMLifetimeValueRecorder::isEcommercePurchaseEvent(*e), row.ecommerce) << row.name;
    EXPECT_EQ(APMIsAdEvent(*e), row.ad) << row.name;
  }
}

TEST_F(LifetimeValueTest, AmountsAndRefusals) {
  struct Row {
    const char* name;
    APMParameters params;
    bool result;
    int64_t code;  // 0: none expected
    std::optional<int64_t> usd;
  };
  // The first rows trace as follows. Lower-case "usd" gives 9990000, and the refund of 9.99 brings
  // it to 0. The int64 "_iap" value adds 1500000 as is, and "_iap" 2.9 is truncated to 2, giving
  // 1500002. An int64 purchase of 2 adds 2000000 (3500002), and 1.0000004 rounds to 1000000
  // (4500002). Every refused row then leaves 4500002, and the final 9.9999999 adds 10000000.
  const Row rows[] = {
      {"purchase",
       {{"currency", APMValue("usd")}, {"value", APMValue(9.99)}},
       true,
       22006,
       9990000},
      {"refund", {{"currency", APMValue("USD")}, {"value", APMValue(9.99)}}, true, 22006, 0},
      {"_iap",
       {{"currency", APMValue("USD")}, {"value", APMValue(int64_t{1500000})}},
       true,
       0,
       1500000},
      {"_iap", {{"currency", APMValue("USD")}, {"value", APMValue(2.9)}}, true, 0, 1500002},
      {"purchase",
       {{"currency", APMValue("USD")}, {"value", APMValue(int64_t{2})}},
       true,
       0,
       3500002},
      {"purchase",
       {{"currency", APMValue("USD")}, {"value", APMValue(1.0000004)}},
       true,
       0,
       4500002},  // rounded to whole millionths
      {"purchase",
       {{"currency", APMValue("USDX")}, {"value", APMValue(1.0)}},
       true,
       22000,
       4500002},
      {"purchase",
       {{"currency", APMValue(int64_t{840})}, {"value", APMValue(1.0)}},
       true,
       22000,
       4500002},
      {"purchase", {{"currency", APMValue("U$D")}, {"value", APMValue(1.0)}}, true, 22000, 4500002},
      {"purchase", {{"currency", APMValue("USD")}, {"value", APMValue("1")}}, true, 22001, 4500002},
      {"purchase", {{"currency", APMValue("USD")}}, true, 22001, 4500002},
      {"purchase",
       {{"currency", APMValue("USD")}, {"value", APMValue(1e13)}},
       false,
       22002,
       4500002},
      {"purchase",
       {{"currency", APMValue("USD")}, {"value", APMValue(NAN)}},
       false,
       22002,
       4500002},
      {"refund",
       {{"currency", APMValue("USD")}, {"value", APMValue(INT64_MIN)}},
       false,
       22002,
       4500002},
      {"_iap",
       {{"currency", APMValue("USD")}, {"value", APMValue(INFINITY)}},
       false,
       22002,
       4500002},
      {"_iap",
       {{"currency", APMValue("USD")}, {"value", APMValue(INT64_MAX)}},
       false,
       22002,
       4500002},  // the sum would leave the range
      {"level_up", {{"currency", APMValue("USD")}, {"value", APMValue(1.0)}}, true, 0, 4500002},
      // 9999999.9 millionths round to 10,000,000, not down to 9,999,999.
      {"purchase",
       {{"currency", APMValue("USD")}, {"value", APMValue(9.9999999)}},
       true,
       0,
       14500002},
  };
  for (const Row& row : rows) {
    // Clearing the monitor for each row means each expected code must come from that row's own
    // call.
    monitor_.clear();
    EXPECT_EQ(record(row.name, row.params), row.result) << row.name;
    if (row.code) {
      EXPECT_TRUE(monitor_.logged(row.code)) << row.name << " " << row.code;
    }
    // Also checked on refused rows, showing that a refusal leaves the stored total unchanged.
    EXPECT_EQ(total("USD"), row.usd) << row.name;
  }
}

TEST_F(LifetimeValueTest, ANewCurrencyBeyondTheLimitReplacesTheLeastRecentlyUpdated) {
  for (const char* currency : {"USD", "EUR", "GBP", "JPY"}) {
    ASSERT_TRUE(record("purchase", {{"currency", APMValue(currency)}, {"value", APMValue(1.0)}}));
    // The records are separated by advance(1), so the order in which currencies were last updated
    // follows the loop order.
    advance(1);
  }
  // Updating a stored currency deletes nothing and makes it the most recent.
  ASSERT_TRUE(record("purchase", {{"currency", APMValue("USD")}, {"value", APMValue(1.0)}}));
  advance(1);
  EXPECT_EQ(database_->allLifetimeValueUserAttributes(nullptr)->size(), 4u);
  // CHF is a fifth currency, so EUR, the oldest once USD was refreshed, is deleted before CHF is
  // stored.
  ASSERT_TRUE(record("purchase", {{"currency", APMValue("CHF")}, {"value", APMValue(1.0)}}));
  EXPECT_FALSE(total("EUR"));
  EXPECT_EQ(total("USD"), 2000000);
  EXPECT_EQ(total("CHF"), 1000000);
  EXPECT_EQ(database_->allLifetimeValueUserAttributes(nullptr)->size(), 4u);

  APMAudienceLimits limits;
  limits.maxTrackedCurrencies = 1;
  APMAudienceLimits::setForTesting(limits);
  advance(1);
  // With the limit at 1 and four currencies stored, only GBP, now the oldest, is removed before
  // SEK is added, so four remain.
  ASSERT_TRUE(record("purchase", {{"currency", APMValue("SEK")}, {"value", APMValue(1.0)}}));
  // One at the limit: the oldest goes, the others stay (the limit only ever removes one).
  EXPECT_EQ(database_->allLifetimeValueUserAttributes(nullptr)->size(), 4u);
  EXPECT_FALSE(total("GBP"));
}

}  // namespace
