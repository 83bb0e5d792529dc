// Transactions of the store's second interface logged from several app threads at once, with the
// library running on real threads: each reaches the controller once as an automatic purchase.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "measurement/core/core_test_support.h"
#include "measurement/core/storekit_transaction.h"
#include "measurement/data/in_app_purchase_reporter.h"
#include "platform/foundation/decimal_number.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/scripted_store.h"
#include "testing/scoped_main_bundle.h"
#include "testing/temp_dir.h"

namespace core_testing {
namespace {

namespace sk = platform::storekit;

// Runs the library on real threads. The shared purchase reporter, product cache and payment queue
// are reset on both construction and destruction, so no earlier test's state leaks in or out.
class StoreKitTransactionThreadsTest
    : public CoreFixture<platform::dispatch::ThreadedRuntimeFixture> {
 protected:
  StoreKitTransactionThreadsTest() {
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
  }
  ~StoreKitTransactionThreadsTest() override {
    sk::SKPaymentQueue::defaultQueue()->resetForTesting();
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
  }

  // The temporary directory is declared before the main-bundle member, so it exists when that
  // member is built from its path.
  testing_support::TempDir bundle_{"store-threads"};
  testing_support::ScopedMainBundle mainBundle_{platform::BundleInfo(
      bundle_.path(), {{platform::kBundleIdentifierKey, platform::Value("com.example.vault")}})};
};

// 4 threads log 6 transactions each, 24 in all, and each must arrive exactly once.
TEST_F(StoreKitTransactionThreadsTest, TransactionsLoggedAtOnceArriveOnceEach) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  absl::Mutex mu;
  std::map<std::string, int> arrived;  // product -> count
  int total = 0;
  absl::Notification allArrived;
  // Only purchase events with store-kit version "2" are counted. The observer's version "1" copies
  // of the same purchases are ignored.
  APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    // The payment-queue observer reports the same purchases (store-kit version "1") beside them.
    auto version = event->parameters().find("_skv");
    if (event->name() != "_iap" || version == event->parameters().end() ||
        version->second.description() != "2") {
      return;
    }
    absl::MutexLock lock(&mu);
    ++arrived[*event->parameters().at("product_id").stringValue()];
    // The notification fires when the 24th event arrives. A duplicate would give one product a
    // count of 2 and leave another missing, and the checks below catch both.
    if (++total == kThreads * kPerThread) allArrived.Notify();
  });
  VUROptions options;
  options.duruziAppID = "1:1:ios:threads";
  ASSERT_TRUE(VURApp::configureWithOptions(options));

  sk::ScriptedStore store({.environment = sk::AppStoreEnvironment::kProduction});
  std::vector<std::vector<sk::Transaction>> perThread(kThreads);
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    sk::SKProduct product;
    product.productIdentifier = "item" + std::to_string(i);
    product.price = platform::DecimalNumber(100 + i, -2);
    product.priceLocale = {"en_US", "EUR"};
    store.addProduct(product, sk::ProductType::kConsumable);
    // Products are dealt round-robin: thread 0 gets item0, item4 and so on up to item20, and
    // thread 3 gets item3 up to item23.
    perThread[i % kThreads].push_back(store.purchase(product.productIdentifier)->transaction2);
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is captured by value, so each thread keeps its own index after the loop
    // moves on.
    threads.emplace_back([&perThread, t] {
      for (const sk::Transaction& transaction : perThread[t]) logStoreKitTransaction(transaction);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(allArrived.WaitForNotificationWithTimeout(absl::Seconds(30)));

  // Let the last hand-offs finish before the state is reset.
  for (int round = 0; round < 2; ++round) {
    // Two rounds of empty syncs on the worker queue and the analytics queue drain work that either
    // queue hands to the other, before the destructor resets shared state.
    APMMeasurement::sharedInstance()->scheduler().dispatchSyncOnWorkerQueueBlockID(
        "APMMeasurement:test", [] {});
    APMAnalytics::queue()->sync([] {});
  }
  absl::MutexLock lock(&mu);
  // There must be 24 distinct products, each with a count of 1.
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& [product, count] : arrived) EXPECT_EQ(count, 1) << product;
}

}  // namespace
}  // namespace core_testing
