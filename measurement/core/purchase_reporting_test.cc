// Purchases from the store reach the controller as automatic "_iap" events: the controller's
// duplicate filter lets each purchased transaction through once, and the purchase reporter prices
// and classifies it against the receipt.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/data/in_app_purchase_reporter.h"
#include "platform/foundation/bundle_info.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/scripted_store.h"
#include "testing/temp_dir.h"

namespace core_testing {
namespace {

namespace sk = platform::storekit;

// Sets the main bundle directly and clears it with nullopt in the destructor. Its store reports a
// production environment, which the test checks as the absence of a "sandbox" parameter.
class PurchaseReportingTest : public CoreTest {
 protected:
  PurchaseReportingTest() {
    platform::BundleInfo::setMain(platform::BundleInfo(
        bundle_.path(), {{platform::kBundleIdentifierKey, platform::Value("com.example.vault")}}));
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    store_.emplace(sk::ScriptedStore::Options{.environment = sk::AppStoreEnvironment::kProduction});
    sk::SKProduct coins;
    coins.productIdentifier = "coins";
    coins.localizedTitle = "Coins";
    // 199 scaled by 10^-2 is 1.99 EUR, which the report gives in millionths as 1990000.
    coins.price = platform::DecimalNumber(199, -2);
    coins.priceLocale = {"de_DE", "EUR"};
    store_->addProduct(coins, sk::ProductType::kConsumable);
  }
  ~PurchaseReportingTest() override {
    store_.reset();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    platform::BundleInfo::setMain(std::nullopt);
  }

  // What the payment-queue observer does with an update: filter, then report.
  void deliver(const std::vector<sk::SKPaymentTransactionPtr>& transactions) {
    // The filter calls back with only the transactions it kept, and only those reach the reporter
    // together with the default queue. Running until idle lets any queued work finish before
    // deliver returns.
    APMMeasurement::sharedInstance()->filterPurchaseTransactions(
        transactions, [](std::vector<sk::SKPaymentTransactionPtr> kept) {
          APMInAppPurchaseTransactionReporter::sharedInstance()
              ->paymentQueueUpdatedFilteredTransactions(sk::SKPaymentQueue::defaultQueue(), kept);
        });
    runtime_->runUntilIdle();
  }
  std::vector<std::shared_ptr<APMEvent>> purchases() const {
    std::vector<std::shared_ptr<APMEvent>> out;
    for (const auto& e : events_) {
      // rfind with position 0 is a prefix test: it keeps "_iap", "_iapx" and any other name that
      // starts with "_iap".
      if (e->name().rfind("_iap", 0) == 0) out.push_back(e);
    }
    return out;
  }

  testing_support::TempDir bundle_{"purchase-bundle"};
  std::optional<sk::ScriptedStore> store_;
};

TEST_F(PurchaseReportingTest, EachPurchaseIsReportedOnceWithItsPriceInMillionths) {
  listen();
  configure();
  // Three units at 1.99: the value is price times quantity, 1990000 × 3 = 5970000.
  auto first = store_->purchase("coins", {.quantity = 3});
  ASSERT_TRUE(first);
  // Both deliveries carry the same transaction. The filter lets the first through and drops the
  // second, so three deliveries must yield two events.
  deliver({first->transaction});
  deliver({first->transaction});  // delivered again, as after a restart before it was finished
  // The clock moves a minute before the second purchase, so it is made at a different time from
  // the first.
  runtime_->advance(std::chrono::minutes(1));
  auto second = store_->purchase("coins");
  deliver({second->transaction});

  std::vector<std::shared_ptr<APMEvent>> events = purchases();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->name(), "_iap");
  EXPECT_EQ(events[0]->origin(), "auto");
  const APMParameters& p = events[0]->parameters();
  EXPECT_EQ(p.at("price"), APMValue(int64_t{1990000}));
  EXPECT_EQ(p.at("value"), APMValue(int64_t{5970000}));
  EXPECT_EQ(p.at("quantity"), APMValue(int64_t{3}));
  EXPECT_EQ(p.at("currency"), APMValue("EUR"));
  EXPECT_EQ(p.at("product_name"), APMValue("Coins"));
  EXPECT_EQ(p.at("_skv"), APMValue("1"));
  EXPECT_EQ(p.count("sandbox"), 0u) << "production receipt";
  // The two purchases must carry different "_did" values, so each event is tied to its own
  // transaction.
  EXPECT_NE(events[0]->parameters().at("_did"), events[1]->parameters().at("_did"));
  EXPECT_TRUE(monitor_.logged(23141)) << "the second delivery was a duplicate";
}

}  // namespace
}  // namespace core_testing
