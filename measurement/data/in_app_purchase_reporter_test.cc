/*
 * Drives the in-app purchase reporter end to end through a scripted store and a manual dispatch
 * runtime. Each test starts from SetUp, which resets the shared reporter, product cache and
 * payment queue, pins the wall clock, captures every logged event into events_ and stocks the
 * store with products. A forwarding observer hands the payment queue's transactions straight to
 * the reporter, so a purchase on the store becomes a report once the runtime is drained with
 * runUntilIdle. The tests then compare event names and parameters, monitor codes, product-cache
 * counts and the store's products-request count.
 */
#include "measurement/data/in_app_purchase_reporter.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/storekit/scripted_store.h"
#include "testing/scoped_main_bundle.h"
#include "testing/temp_dir.h"

namespace iap_test {
namespace {

namespace sk = platform::storekit;
using std::chrono::seconds;

// One call captured from the event logger; the logger's optional fourth argument is not kept.
struct Logged {
  std::string origin, name;
  APMParameters parameters;
};

// Hands every transaction the payment queue announces to the reporter, as the controller does
// after its duplicate filter.
class ForwardingObserver : public sk::SKPaymentTransactionObserver {
 public:
  // Forwards with no filtering, so every transaction the scripted store announces reaches the
  // reporter in the same batch it came in.
  void paymentQueueUpdatedTransactions(
      const std::shared_ptr<sk::SKPaymentQueue>& queue,
      const std::vector<sk::SKPaymentTransactionPtr>& transactions) override {
    APMInAppPurchaseTransactionReporter::sharedInstance()->paymentQueueUpdatedFilteredTransactions(
        queue, transactions);
  }
};

// The title is derived from the identifier, so "coins" yields the expected product_name "Title of
// coins". With no price the field stays unset, which is how "free" gets no price. The locale is
// always en_US, which gives currency "USD".
sk::SKProduct product(std::string id, std::optional<const char*> price) {
  sk::SKProduct p;
  p.productIdentifier = std::move(id);
  p.localizedTitle = "Title of " + p.productIdentifier;
  if (price) p.price = platform::DecimalNumber::fromString(*price);
  p.priceLocale = {"en_US", "USD"};
  return p;
}

// A fixed wall time that SetUp puts on the manual clock; purchase options and direct reports build
// their dates from it, and kDay spaces renewals in whole days of seconds.
const platform::WallTime kStart{seconds(1'765'587'600)};
constexpr int64_t kDay = 86400;  // 2025-12-13T01:00:00Z

class InAppPurchaseReporterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Resets come first so each test, and each table case that calls SetUp itself, starts with an
  // empty product cache and a fresh payment queue. Products: coins consumable at 0.99, free with
  // no price, pro non-consumable, monthly auto-renewable with a free trial, yearly with a
  // pay-as-you-go introductory price of 1.99, and season non-renewing.
  void SetUp() override {
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    runtime_->manualClock()->setWallTime(kStart);
    APMReporterHooks::setEventLogger([this](const std::string& origin, const std::string& name,
                                            const APMParameters& parameters,
                                            std::optional<double>) {
      events_.push_back({origin, name, parameters});
    });
    // Held in an optional so that a repeated SetUp replaces the previous store instead of adding
    // to it.
    store_.emplace(sk::ScriptedStore::Options{});
    store_->addProduct(product("coins", "0.99"), sk::ProductType::kConsumable);
    store_->addProduct(product("free", std::nullopt), sk::ProductType::kConsumable);
    store_->addProduct(product("pro", "9.99"), sk::ProductType::kNonConsumable);
    sk::SKProduct monthly = product("monthly", "4.99");
    monthly.subscriptionPeriod = sk::SKProductSubscriptionPeriod{};
    sk::SKProductDiscount trial;
    trial.paymentMode = sk::SKProductDiscountPaymentMode::kFreeTrial;
    monthly.introductoryPrice = trial;
    store_->addProduct(monthly, sk::ProductType::kAutoRenewable);
    sk::SKProduct yearly = product("yearly", "39.99");
    sk::SKProductDiscount intro;
    intro.price = platform::DecimalNumber::fromString("1.99");
    intro.paymentMode = sk::SKProductDiscountPaymentMode::kPayAsYouGo;
    yearly.introductoryPrice = intro;
    store_->addProduct(yearly, sk::ProductType::kAutoRenewable);
    store_->addProduct(product("season", "2.49"), sk::ProductType::kNonRenewable);
    sk::SKPaymentQueue::defaultQueue()->addTransactionObserver(observer_);
  }
  // The table tests call this between cases and the framework calls it again at the end, so every
  // step here is run more than once per test.
  void TearDown() override {
    APMReporterHooks::reset();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
  }

  // Used in failure messages and in assertions on the order of event names.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Logged& e : events_) out.push_back(e.name);
    return out;
  }

  // A temporary directory serves as the main bundle; the table test deletes its StoreKit folder
  // between cases so files from one case's purchases do not carry over.
  testing_support::TempDir bundle_{"iap-bundle"};
  testing_support::ScopedMainBundle mainBundle_{platform::BundleInfo(bundle_.path(), {})};
  // Collects the monitor codes, levels and messages the reporter logs, for the checks below.
  APMScopedMonitor monitor_;
  std::optional<sk::ScriptedStore> store_;
  std::shared_ptr<ForwardingObserver> observer_ = std::make_shared<ForwardingObserver>();
  std::vector<Logged> events_;
};

APMValue I(int64_t v) { return APMValue(v); }
APMValue S(const char* v) { return APMValue(v); }

// What each kind of purchase reports, from the store's payment queue (store-kit version "1").
TEST_F(InAppPurchaseReporterTest, PurchaseParameterTable) {
  using Options = sk::ScriptedStore::PurchaseOptions;
  // Each case scripts purchases and lists the events expected, in order; only the keys named in
  // has and absent are checked, others may hold anything.
  struct Case {
    const char* what;
    std::function<void(sk::ScriptedStore&)> purchases;
    struct Event {
      std::string name;
      APMParameters has;                // parameters that must hold these values
      std::vector<std::string> absent;  // parameters that must not be there
    };
    std::vector<Event> events;
  };
  // Prices are reported in millionths: 0.99 becomes 990000, and value is price times quantity, 2 ×
  // 990000 = 1980000. A product with no price and a quantity of zero both log nothing. A free
  // trial reports price and value 0 and keeps the list price in original_price, 4990000.
  const Case cases[] = {
      {"consumable",
       [](sk::ScriptedStore& s) { s.purchase("coins", Options{.quantity = 2}); },
       {{"_iap",
         {{"product_id", S("coins")},
          {"price", I(990000)},
          {"value", I(1980000)},
          {"quantity", I(2)},
          {"currency", S("USD")},
          {"product_name", S("Title of coins")},
          {"_skv", S("1")}},
         {"validated", "invalid", "subscription", "sandbox"}}}},
      {"product without a price", [](sk::ScriptedStore& s) { s.purchase("free"); }, {}},
      {"quantity zero",
       [](sk::ScriptedStore& s) { s.purchase("coins", Options{.quantity = 0}); },
       {}},
      {"non-consumable",
       [](sk::ScriptedStore& s) { s.purchase("pro"); },
       {{"_iap", {{"price", I(9990000)}, {"value", I(9990000)}}, {"subscription"}}}},
      {"free-trial start",
       [](sk::ScriptedStore& s) { s.purchase("monthly", Options{.freeTrial = true}); },
       {{"_iap",
         {{"free_trial", I(1)},
          {"price_is_discounted", I(1)},
          {"price", I(0)},
          {"value", I(0)},
          {"original_price", I(4990000)},
          {"subscription", I(1)}},
         {"sub_convert", "sub_renew"}}}},
      {"first paid period after a trial, then a renewal",
       [](sk::ScriptedStore& s) {
         // A trial start, then paid periods at day 7 and day 37: the first paid period after the
         // trial is logged as _assc and the next as _assr, neither carrying subscription.
         s.purchase("monthly", Options{.date = kStart, .freeTrial = true});
         s.renew("monthly", Options{.date = kStart + seconds(7 * kDay)});
         s.renew("monthly", Options{.date = kStart + seconds(37 * kDay)});
       },
       {{"_iap", {{"free_trial", I(1)}}, {}},
        {"_assc",
         {{"price", I(4990000)}, {"value", I(4990000)}},
         {"subscription", "free_trial", "sub_convert", "sub_renew"}},
        {"_assr", {{"price", I(4990000)}}, {"subscription", "sub_convert", "sub_renew"}}}},
      {"introductory price",
       [](sk::ScriptedStore& s) { s.purchase("yearly", Options{.introductoryOffer = true}); },
       {{"_iap",
         {{"price_is_discounted", I(1)},
          {"price", I(1990000)},
          {"value", I(1990000)},
          {"original_price", I(39990000)},
          {"subscription", I(1)}},
         {"free_trial"}}}},
      {"non-renewing subscription",
       [](sk::ScriptedStore& s) { s.purchase("season"); },
       {{"_iap", {{"subscription", I(1)}, {"price", I(2490000)}}, {}}}},
      {"missing from the receipt",
       [](sk::ScriptedStore& s) {
         // pro is in the receipt and logs _iap without sandbox; coins is left out of the receipt
         // and logs _iapx with sandbox 1 and neither validated nor invalid.
         s.purchase("pro");
         s.purchase("coins", Options{.recordInReceipt = false});
       },
       {{"_iap", {{"product_id", S("pro")}}, {"sandbox"}},
        {"_iapx",
         {{"product_id", S("coins")}, {"sandbox", I(1)}, {"price", I(990000)}},
         {"invalid", "validated"}}}},
      {"subscription period missing from the receipt",
       [](sk::ScriptedStore& s) {
         // The first period is recorded and logs _iap; the renewal 30 days later is not recorded
         // and logs _iapx, still marked as a subscription.
         s.purchase("monthly", Options{.date = kStart});
         s.renew("monthly", Options{.date = kStart + seconds(30 * kDay), .recordInReceipt = false});
       },
       {{"_iap", {{"subscription", I(1)}}, {}}, {"_iapx", {{"subscription", I(1)}}, {"invalid"}}}},
  };
  // A full teardown and setup per case gives each one a fresh reporter, cache, queue and store;
  // draining the runtime lets product requests and reporting finish before events are counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    events_.clear();
    std::filesystem::remove_all(bundle_.path() / "StoreKit");
    SetUp();
    c.purchases(*store_);
    runtime_->runUntilIdle();
    // On a count mismatch the logged names are printed to show which events arrived.
    ASSERT_EQ(events_.size(), c.events.size()) << testing::PrintToString(names());
    for (size_t i = 0; i < events_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events_[i].origin, "auto");
      EXPECT_EQ(events_[i].name, c.events[i].name);
      for (const auto& [key, value] : c.events[i].has) {
        auto it = events_[i].parameters.find(key);
        ASSERT_NE(it, events_[i].parameters.end()) << key;
        EXPECT_EQ(it->second, value) << key << " = " << it->second.description();
      }
      for (const std::string& key : c.events[i].absent) {
        EXPECT_EQ(events_[i].parameters.count(key), 0u) << key;
      }
    }
  }
}

// The 60-second advance gives the second coins purchase a later date than the first. The
// subscription's id also takes in its order line, since monthly carries a webOrderLineItemID and
// coins does not. Two product requests follow: coins and monthly once each.
TEST_F(InAppPurchaseReporterTest, RepeatedPurchasesHaveTheirOwnPurchaseIDs) {
  // Each purchase is reported soon after it is made, before the next one.
  auto first = store_->purchase("coins");
  runtime_->runUntilIdle();
  runtime_->advance(seconds(60));
  store_->purchase("coins");
  runtime_->runUntilIdle();
  auto sub = store_->purchase("monthly");
  runtime_->runUntilIdle();
  ASSERT_EQ(names(), (std::vector<std::string>{"_iap", "_iap", "_iap"}));
  const APMValue& a = events_[0].parameters.at("_did");
  const APMValue& b = events_[1].parameters.at("_did");
  EXPECT_NE(a, b);
  // The id is the low 64 bits of the MD5 of original id + (order line) + product id.
  EXPECT_EQ(a, APMValue(apm_64LSBMD5(first->record.originalTransactionID + "coins")));
  EXPECT_EQ(events_[2].parameters.at("_did"),
            APMValue(apm_64LSBMD5(sub->record.originalTransactionID +
                                  std::to_string(*sub->record.webOrderLineItemID) + "monthly")));
  EXPECT_TRUE(monitor_.logged(21028));  // records read from the receipt
  EXPECT_TRUE(monitor_.logged(40021));  // consumable
  EXPECT_TRUE(monitor_.logged(40008));  // auto-renewable
  // Products were asked for once each: later purchases found them in the cache.
  EXPECT_EQ(store_->productsRequestCount(), 2u);
}

// With the products request failing, the purchase logs nothing and monitor code 21027 is recorded
// at level 1.
TEST_F(InAppPurchaseReporterTest, ProductsThatCannotBeFetchedReportNothing) {
  store_->setProductsRequestError(platform::Error(sk::SKErrorDomain, sk::SKErrorUnknown));
  store_->purchase("coins");
  runtime_->runUntilIdle();
  EXPECT_TRUE(events_.empty());
  auto record = monitor_.find(21027);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->level, 1);
  EXPECT_EQ(record->message, "Cannot request product information. Error");

  // The second interface's road logs the same for a product the store does not know.
  store_->setProductsRequestError(std::nullopt);
  monitor_.clear();
  // Second road: product "gone", transaction and original id "5", no order line, product type 1,
  // no trial or offer, quantity 1, production environment, verified. The store does not know
  // "gone", so again nothing is logged and 21027 is recorded.
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(
      "gone", "5", "5", std::nullopt, 1, false, false, 1, kStart, kStart, std::nullopt,
      std::nullopt, "Production", true);
  runtime_->runUntilIdle();
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(monitor_.logged(21027));
}

// Transactions of the second interface (store-kit version "2"), with or without a receipt record.
TEST_F(InAppPurchaseReporterTest, SecondInterfaceTransactionsAreValidatedAndMarkedSandbox) {
  // Each case gives the environment text, whether the purchase is recorded in the receipt, the
  // expected name and whether sandbox is expected. Both "Sandbox" and "xcode" give sandbox 1 and
  // "Production" none; even with no receipt record the event stays _iap with validated 1.
  auto reporter = APMInAppPurchaseTransactionReporter::sharedInstance();
  struct Case {
    const char* what;
    std::optional<std::string> environment;
    bool inReceipt;
    std::string name;
    std::optional<int64_t> sandbox;
  };
  const Case cases[] = {
      {"sandbox, recorded", "Sandbox", true, "_iap", 1},
      {"xcode, recorded", "xcode", true, "_iap", 1},
      {"production, recorded", "Production", true, "_iap", std::nullopt},
      {"production, not in the receipt", "Production", false, "_iap", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A day's advance per case gives each purchase a later date than those of earlier cases.
    runtime_->advance(seconds(86400));
    events_.clear();
    auto bought = store_->purchase("monthly", {.recordInReceipt = c.inReceipt});
    runtime_->runUntilIdle();
    // The purchase has already been reported once through the payment queue; that event is dropped
    // so only the direct report is counted.
    events_.clear();  // the payment queue's report of the same purchase
    // transaction2 is the second interface's view of the same purchase; its numeric ids are passed
    // as decimal text and product type 3 means auto-renewable.
    const sk::Transaction& t = bought->transaction2;
    // A purchase time with milliseconds still matches the record's whole second.
    reporter->reportTransactionWithProductID(
        t.productID, std::to_string(t.id), std::to_string(t.originalID),
        std::to_string(*t.webOrderLineItemID), 3, false, false, 1,
        t.purchaseDate + std::chrono::milliseconds(400), t.originalPurchaseDate, t.expirationDate,
        std::nullopt, c.environment, true);
    runtime_->runUntilIdle();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].name, c.name);
    const APMParameters& p = events_[0].parameters;
    EXPECT_EQ(p.at("validated"), I(1));
    EXPECT_EQ(p.at("_skv"), S("2"));
    EXPECT_EQ(p.at("subscription"), I(1));
    EXPECT_EQ(p.count("sandbox") > 0, c.sandbox.has_value());
  }
  // A transaction the receipt lacks and whose date matches nothing else is built from the
  // arguments: a renewal after a trial reported this way is a conversion.
  events_.clear();
  // The trial starts at kStart + 100 s; the direct report that follows uses the trial's
  // transaction id as the original id, order line "42" and date kStart + 200 s, and comes out as a
  // conversion.
  auto trial = store_->purchase("monthly", {.date = kStart + seconds(100), .freeTrial = true});
  runtime_->runUntilIdle();
  events_.clear();
  reporter->reportTransactionWithProductID(
      "monthly", "77", trial->record.transactionID, "42", 3, false, false, 1, kStart + seconds(200),
      kStart + seconds(100), std::nullopt, std::nullopt, "Production", true);
  runtime_->runUntilIdle();
  ASSERT_EQ(names(), std::vector<std::string>{"_assc"});
}

// 60 valid products plus 40 unknown identifiers make 100 entries, exactly kMaxEntries, so nothing
// is dropped. Moving unknown0 to the valid side leaves the total at 100 (61 + 39). Adding coins
// and pro takes the total past the limit, so only that answer remains: 2 valid, 0 invalid, and p1
// is gone.
TEST_F(InAppPurchaseReporterTest, ProductCacheKeepsOnlyTheLatestAnswerBeyondAHundredEntries) {
  auto cache = std::make_shared<APMInAppPurchaseProductCache>();
  auto queue = platform::dispatch::makeSerialQueue("caller");
  int answers = 0;
  auto handler = [&answers](const APMProductDictionary&, const std::set<std::string>&,
                            const std::optional<platform::Error>&) { ++answers; };
  // 60 valid products and 40 unknown identifiers: 100 entries, all kept.
  std::set<std::string> first;
  for (int i = 0; i < 60; ++i) {
    store_->addProduct(product(absl::StrCat("p", i), "1"), sk::ProductType::kConsumable);
    first.insert(absl::StrCat("p", i));
  }
  for (int i = 0; i < 40; ++i) first.insert("unknown" + std::to_string(i));
  cache->requestProductsWithProductIdentifiers(first, queue, handler);
  runtime_->runUntilIdle();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(cache->validProductCount(), 60u);
  EXPECT_EQ(cache->invalidProductIdentifierCount(), 40u);
  // An identifier once unknown and now sold moves from one side to the other.
  store_->addProduct(product("unknown0", "1"), sk::ProductType::kConsumable);
  cache->requestProductsWithProductIdentifiers({"unknown0"}, queue, handler);
  runtime_->runUntilIdle();
  EXPECT_EQ(cache->validProductCount(), 61u);
  EXPECT_EQ(cache->invalidProductIdentifierCount(), 39u);
  EXPECT_NE(cache->cachedProductForProductIdentifier("unknown0"), nullptr);
  // One more entry makes 101: only this answer stays.
  cache->requestProductsWithProductIdentifiers({"coins", "pro"}, queue, handler);
  runtime_->runUntilIdle();
  EXPECT_EQ(answers, 3);
  EXPECT_EQ(cache->validProductCount(), 2u);
  EXPECT_EQ(cache->invalidProductIdentifierCount(), 0u);
  EXPECT_EQ(cache->cachedProductForProductIdentifier("p1"), nullptr);

  // Requests that cannot be made answer error 1; without a queue or handler nothing happens.
  std::optional<platform::Error> error;
  // An empty identifier set never reaches the store; the handler still gets error 1, but only when
  // the queue runs.
  APMProductsRequest::requestProductsWithProductIdentifiers(
      {}, queue,
      [&error](const APMProductDictionary&, const std::set<std::string>&,
               const std::optional<platform::Error>& e) { error = e; });
  EXPECT_FALSE(error) << "the answer is asynchronous";
  runtime_->runUntilIdle();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Invalid product identifiers.");
  // A missing queue or a missing handler makes no request: answers stays 3 and the store has seen
  // only the three cache requests.
  cache->requestProductsWithProductIdentifiers({"coins"}, nullptr, handler);
  APMProductsRequest::requestProductsWithProductIdentifiers({"coins"}, queue, nullptr);
  runtime_->runUntilIdle();
  EXPECT_EQ(answers, 3);
  EXPECT_EQ(store_->productsRequestCount(), 3u);
}

TEST_F(InAppPurchaseReporterTest, TransactionFingerprintTable) {
  using State = sk::SKPaymentTransactionState;
  // code is the monitor code expected at level 2, or nullopt when nothing may be logged at all.
  struct Case {
    const char* what;
    std::shared_ptr<sk::SKPaymentTransaction> transaction;
    std::string fingerprint;
    std::optional<int64_t> code;
  };
  // Builds a coins transaction with quantity 1 in the given state, with or without an identifier.
  auto make = [](State state, std::optional<std::string> id) {
    return std::make_shared<sk::SKPaymentTransaction>(sk::SKPayment{"coins", 1, ""}, state, id);
  };
  const Case cases[] = {
      {"none", nullptr, "", 21014},
      {"purchasing", make(State::kPurchasing, std::nullopt), "", std::nullopt},
      {"restored", make(State::kRestored, "1000"), "", std::nullopt},
      {"no identifier", make(State::kPurchased, std::nullopt), "", 21015},
      {"empty identifier", make(State::kPurchased, ""), "", 21016},
      {"only zeroes and dashes", make(State::kPurchased, "000-0"), "", 21017},
      {"purchased", make(State::kPurchased, "1000"), apm_MD5String("1000"), std::nullopt},
  };
  // A missing transaction, a missing or empty identifier and an identifier of only zeroes and
  // dashes each log their own code and give "". Purchasing and restored states give "" silently,
  // and only a purchased "1000" gives its MD5 in hexadecimal, 32 characters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    monitor_.clear();
    EXPECT_EQ(APMInAppPurchaseTransactionReporter::transactionFingerprint(c.transaction),
              c.fingerprint);
    if (c.code) {
      auto record = monitor_.find(*c.code);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->level, 2);
    } else {
      EXPECT_TRUE(monitor_.codes().empty());
    }
  }
  EXPECT_EQ(apm_MD5String("1000").size(), 32u);
}

}  // namespace
}  // namespace iap_test
