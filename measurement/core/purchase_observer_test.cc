// The entry object's payment-queue observer: purchases the store announces reach the controller's
// duplicate filter and the in-app purchase reporter while collection is on, and nothing is
// filtered or reported while it is off.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/data/in_app_purchase_reporter.h"
#include "platform/foundation/decimal_number.h"
#include "platform/storekit/scripted_store.h"
#include "testing/scoped_main_bundle.h"
#include "testing/temp_dir.h"

namespace core_testing {
namespace {

namespace sk = platform::storekit;

// Fixture that clears the shared purchase reporter, the product cache and the default payment
// queue both before and after each test, so no observer or cached product carries over. It
// registers one consumable in a scripted store. The store is held in an optional so the destructor
// can destroy it before the queue is reset.
class PurchaseObserverTest : public CoreTest {
 protected:
  PurchaseObserverTest() {
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    // Records only the names of "_iap" and "_iapx" events as they are handled, so purchases_ lists
    // purchase events in order and skips every other event the configured core emits.
    APMMeasurement::setEventHandlingObserverForTesting([this](const APMEvent& event) {
      if (event.name() == "_iap" || event.name() == "_iapx") purchases_.push_back(event.name());
    });
    store_.emplace(sk::ScriptedStore::Options{});
    sk::SKProduct coins;
    coins.productIdentifier = "coins";
    coins.localizedTitle = "Coins";
    coins.price = platform::DecimalNumber::fromString("0.99");
    coins.priceLocale = {"en_US", "USD"};
    store_->addProduct(coins, sk::ProductType::kConsumable);
  }
  ~PurchaseObserverTest() override {
    store_.reset();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
  }

  testing_support::TempDir bundle_{"purchase-bundle"};
  // Declared after bundle_ so that the temporary directory exists when the main bundle is built
  // from its path; members are destroyed in reverse order, so the bundle scope ends before the
  // directory is removed.
  testing_support::ScopedMainBundle mainBundle_{platform::BundleInfo(
      bundle_.path(), {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)}})};
  std::optional<sk::ScriptedStore> store_;
  std::vector<std::string> purchases_;
};

TEST_F(PurchaseObserverTest, PurchasesAreReportedOnlyWhileCollectionIsOn) {
  configure();
  runtime_->runUntilIdle();
  // Configuring must leave exactly one observer on the default queue before any purchase is made.
  EXPECT_EQ(sk::SKPaymentQueue::defaultQueue()->observerCount(), 1u);

  store_->purchase("coins");
  runtime_->runUntilIdle();
  EXPECT_EQ(purchases_, std::vector<std::string>{"_iap"});

  purchases_.clear();
  // purchases_ is cleared first, so the emptiness check below covers only the purchase made after
  // collection is turned off.
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  store_->purchase("coins");
  runtime_->runUntilIdle();
  EXPECT_TRUE(purchases_.empty());
}

}  // namespace
}  // namespace core_testing
