// Purchases that the app reads from the store's second interface and hands to the library with
// logStoreKitTransaction: each arrives at the collector as an automatic purchase event carrying
// what the transaction said (product type, offer, environment, order line). The store is the
// scripted fake; the collector is a real server on 127.0.0.1 whose uploads are read with the
// independent protocol-buffer reader.
#include "measurement/core/storekit_transaction.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/collector_test_support.h"
#include "measurement/data/in_app_purchase_reporter.h"
#include "platform/foundation/decimal_number.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/scripted_store.h"
#include "testing/temp_dir.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
namespace sk = platform::storekit;
using testing_support::Reply;

sk::SKProduct product(std::string id, const char* price) {
  sk::SKProduct p;
  p.productIdentifier = std::move(id);
  p.localizedTitle = "Title of " + p.productIdentifier;
  p.price = platform::DecimalNumber::fromString(price);
  p.priceLocale = {"de_DE", "EUR"};
  return p;
}

bool isPurchaseEvent(const std::string& name) {
  return name == "_iap" || name == "_iapx" || name == "_assc" || name == "_assr";
}

class StoreKitTransactionTest : public CollectorTest {
 protected:
  StoreKitTransactionTest() {
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    collector_->setReply("/a", Reply(204));
  }
  ~StoreKitTransactionTest() override {
    store_.reset();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
  }

  // A store of its own in a fresh app bundle (so no receipt of an earlier store is left to say
  // "sandbox"), selling the test's catalogue. Its transaction numbers follow the earlier stores':
  // a subscription whose purchase id was reported once is not reported again.
  sk::ScriptedStore& openStore(sk::ScriptedStore::Options options) {
    store_.reset();
    options.earlierSales = 100 * storesOpened_++;
    bundle_ = std::make_unique<testing_support::TempDir>("store-bundle");
    platform::BundleInfo::setMain(platform::BundleInfo(
        bundle_->path(), {{platform::kBundleIdentifierKey, platform::Value(kCollectorBundleID)},
                          {platform::kBundleShortVersionKey, platform::Value("1.0")}}));
    store_.emplace(options);
    store_->addProduct(product("coins", "1.99"), sk::ProductType::kConsumable);
    store_->addProduct(product("pro", "9.99"), sk::ProductType::kNonConsumable);
    store_->addProduct(product("pass", "2.49"), sk::ProductType::kNonRenewable);
    sk::SKProduct monthly = product("monthly", "4.99");
    monthly.subscriptionPeriod = sk::SKProductSubscriptionPeriod{};
    sk::SKProductDiscount trial;
    trial.paymentMode = sk::SKProductDiscountPaymentMode::kFreeTrial;
    monthly.introductoryPrice = trial;
    store_->addProduct(monthly, sk::ProductType::kAutoRenewable);
    sk::SKProduct yearly = product("yearly", "39.99");
    yearly.subscriptionPeriod = sk::SKProductSubscriptionPeriod{};
    sk::SKProductDiscount intro;
    intro.price = platform::DecimalNumber::fromString("1.99");
    intro.paymentMode = sk::SKProductDiscountPaymentMode::kPayAsYouGo;
    yearly.introductoryPrice = intro;
    store_->addProduct(yearly, sk::ProductType::kAutoRenewable);
    return *store_;
  }
  // The app of these tests reads its purchases from the second interface only: the entry object's
  // payment-queue observer (the first interface's road) is taken off once the library started.
  void startLibrary() {
    configure();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
  }
  // The purchase events uploaded from the `from`th upload on.
  std::vector<SeenEvent> uploadedPurchases(size_t from) const {
    std::vector<SeenEvent> found;
    for (const auto& bundle : uploadedBundles(from)) {
      for (auto& e : eventsOf(bundle)) {
        if (isPurchaseEvent(e.name)) found.push_back(std::move(e));
      }
    }
    return found;
  }

  std::unique_ptr<testing_support::TempDir> bundle_;
  std::optional<sk::ScriptedStore> store_;
  uint64_t storesOpened_ = 0;
};

TEST_F(StoreKitTransactionTest, EachTransactionArrivesAsAPurchaseEventWithWhatItSaid) {
  using Purchase = sk::ScriptedStore::PurchaseOptions;
  struct Case {
    const char* what;
    sk::ScriptedStore::Options store;
    std::string productID;
    Purchase purchase;
    bool renewal;  // log the renewal that follows the purchase instead of the purchase
    // The offer the store reports instead of the one it made (the fake makes only introductory
    // ones).
    std::optional<sk::TransactionOffer> offer;
    std::string name;
    std::map<std::string, SeenValue> has;  // parameters that must hold these values
    std::vector<std::string> absent;       // parameters that must not be there
    int64_t code;                          // the classification the reporter logged
  };
  const sk::ScriptedStore::Options sandbox{.environment = sk::AppStoreEnvironment::kSandbox};
  const sk::ScriptedStore::Options production{.environment = sk::AppStoreEnvironment::kProduction};
  const sk::ScriptedStore::Options xcode{.environment = sk::AppStoreEnvironment::kXcode};
  const sk::ScriptedStore::Options olderSystem{.environment = sk::AppStoreEnvironment::kSandbox,
                                               .reportsOffers = false,
                                               .reportsEnvironment = false};
  const sk::ScriptedStore::Options productionWithoutEnvironment{
      .environment = sk::AppStoreEnvironment::kProduction, .reportsEnvironment = false};
  // Purchases the receipt does not (yet) hold are classified by what the call says: product
  // type, offer and order line.
  const Purchase notInReceipt{.recordInReceipt = false};
  const std::vector<Case> cases = {
      {"consumable bought in the sandbox",
       sandbox,
       "coins",
       {.quantity = 2, .recordInReceipt = false},
       false,
       std::nullopt,
       "_iap",
       {{"product_id", std::string("coins")},
        {"product_name", std::string("Title of coins")},
        {"currency", std::string("EUR")},
        {"price", int64_t{1990000}},
        {"value", int64_t{3980000}},
        {"quantity", int64_t{2}},
        {"_skv", std::string("2")},
        {"validated", int64_t{1}},
        {"sandbox", int64_t{1}}},
       {"subscription", "free_trial"},
       40021},
      {"non-consumable in production",
       production,
       "pro",
       notInReceipt,
       false,
       std::nullopt,
       "_iap",
       {{"price", int64_t{9990000}}, {"validated", int64_t{1}}},
       {"sandbox", "subscription"},
       40022},
      {"non-renewing subscription",
       production,
       "pass",
       notInReceipt,
       false,
       std::nullopt,
       "_iap",
       {{"subscription", int64_t{1}}, {"price", int64_t{2490000}}},
       {"sandbox"},
       40025},
      {"auto-renewable bought with a free trial",
       production,
       "monthly",
       {.freeTrial = true, .recordInReceipt = false},
       false,
       std::nullopt,
       "_iap",
       {{"subscription", int64_t{1}},
        {"free_trial", int64_t{1}},
        {"price_is_discounted", int64_t{1}},
        {"price", int64_t{0}},
        {"value", int64_t{0}},
        {"original_price", int64_t{4990000}}},
       {},
       40009},
      {"free trial on a system that does not report offers",
       olderSystem,
       "monthly",
       {.freeTrial = true, .recordInReceipt = false},
       false,
       std::nullopt,
       "_iap",
       {{"subscription", int64_t{1}}, {"price", int64_t{4990000}}},
       {"free_trial", "price_is_discounted"},
       40008},
      {"introductory price",
       production,
       "yearly",
       {.introductoryOffer = true, .recordInReceipt = false},
       false,
       std::nullopt,
       "_iap",
       {{"subscription", int64_t{1}},
        {"price_is_discounted", int64_t{1}},
        {"price", int64_t{1990000}},
        {"original_price", int64_t{39990000}}},
       {"free_trial"},
       40018},
      {"renewal after a free trial",
       production,
       "monthly",
       {.freeTrial = true},
       true,
       std::nullopt,
       "_assc",
       {{"price", int64_t{4990000}}, {"_skv", std::string("2")}},
       {"free_trial", "sandbox"},
       40008},
      {"environment of a developer's build",
       xcode,
       "coins",
       {},
       false,
       std::nullopt,
       "_iap",
       {{"sandbox", int64_t{1}}},
       {},
       40021},
      {"production on a system that does not report the environment",
       productionWithoutEnvironment,
       "coins",
       {},
       false,
       std::nullopt,
       "_iap",
       {{"validated", int64_t{1}}},
       {"sandbox"},
       40021},
      {"promotional offer",
       production,
       "yearly",
       notInReceipt,
       false,
       sk::TransactionOffer{.type = sk::TransactionOffer::Type::kPromotional,
                            .paymentMode = sk::TransactionOffer::PaymentMode::kPayAsYouGo},
       "_iap",
       {{"subscription", int64_t{1}}, {"price", int64_t{39990000}}},
       {"free_trial", "price_is_discounted", "original_price"},
       40008},
  };

  startLibrary();
  ASSERT_TRUE(runFor(2h, [&] { return !uploads().empty() && queueAndRawEventsEmpty(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sk::ScriptedStore& store = openStore(c.store);
    monitor_.clear();
    runtime_->advance(1min);
    auto bought = store.purchase(c.productID, c.purchase);
    ASSERT_TRUE(bought.has_value());
    runtime_->advance(1min);
    if (c.renewal) {
      bought = store.renew(c.productID);
      ASSERT_TRUE(bought.has_value());
    }
    runtime_->runUntilIdle();
    const size_t before = uploads().size();

    sk::Transaction transaction = bought->transaction2;
    if (c.offer) transaction.offer = c.offer;
    logStoreKitTransaction(transaction);
    ASSERT_TRUE(
        runFor(3h, [&] { return !uploadedPurchases(before).empty() && queueAndRawEventsEmpty(); }));

    std::vector<SeenEvent> events = uploadedPurchases(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.name);
    for (const auto& [key, value] : c.has) {
      auto it = events[0].parameters.find(key);
      ASSERT_NE(it, events[0].parameters.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
    for (const std::string& key : c.absent) EXPECT_EQ(events[0].parameters.count(key), 0u) << key;
    EXPECT_TRUE(monitor_.logged(c.code));
  }
}

// The call is not refused before the library starts (the event waits for the start) and is kept
// by the pipeline's own rule: nothing is collected while collection is off.
TEST_F(StoreKitTransactionTest, CollectionOffKeepsNothingAndEarlyTransactionsWaitForTheStart) {
  sk::ScriptedStore& store = openStore({.environment = sk::AppStoreEnvironment::kProduction});
  auto early = store.purchase("coins");
  runtime_->runUntilIdle();
  logStoreKitTransaction(early->transaction2);
  runtime_->runUntilIdle();
  EXPECT_TRUE(uploads().empty());

  startLibrary();
  ASSERT_TRUE(
      runFor(2h, [&] { return !uploadedPurchases(0).empty() && queueAndRawEventsEmpty(); }));
  EXPECT_EQ(uploadedPurchases(0).size(), 1u);

  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  const size_t before = uploads().size();
  runtime_->advance(1min);
  auto whileOff = store.purchase("pro");
  runtime_->runUntilIdle();
  logStoreKitTransaction(whileOff->transaction2);
  runFor(3h, [] { return false; });
  EXPECT_TRUE(uploadedPurchases(before).empty());
  storage_test::RawDatabase raw(APMMeasurement::sharedInstance()->database()->databasePath());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM raw_events"), "0");

  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  runtime_->runUntilIdle();
  auto afterOn = store.purchase("pass");
  runtime_->runUntilIdle();
  logStoreKitTransaction(afterOn->transaction2);
  ASSERT_TRUE(runFor(3h, [&] { return !uploadedPurchases(before).empty(); }));
  std::vector<SeenEvent> events = uploadedPurchases(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(events[0].parameters.at("product_id")), "pass");
}

}  // namespace
}  // namespace core_testing
