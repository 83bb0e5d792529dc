// Purchase reports from both roads at once, on real threads: the product cache, the products
// requests and the per-batch purchase records are used from several global-queue threads.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "measurement/data/in_app_purchase_reporter.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/storekit/scripted_store.h"
#include "testing/scoped_main_bundle.h"
#include "testing/temp_dir.h"

namespace iap_threads_test {
namespace {

namespace sk = platform::storekit;

class InAppPurchaseReporterThreadsTest : public platform::dispatch::ThreadedRuntimeFixture {
 protected:
  void SetUp() override {
    // Both shared singletons are reset so purchases reported by earlier tests don't carry over
    // into the counts here.
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
    // The logger runs on whichever worker thread reports, so it takes mu_ before touching the
    // counters; it records every event name and counts the events that carry a "validated"
    // parameter.
    APMReporterHooks::setEventLogger([this](const std::string&, const std::string& name,
                                            const APMParameters& parameters,
                                            std::optional<double>) {
      absl::MutexLock lock(&mu_);
      names_.push_back(name);
      if (parameters.count("validated")) ++validated_;
    });
  }
  void TearDown() override {
    // The hooks are reset first because the logger captures this and must not be reachable once
    // the fixture is torn down.
    APMReporterHooks::reset();
    APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting();
    APMInAppPurchaseProductCache::resetSharedInstanceForTesting();
  }

  // Made here, on the test's thread, before any worker logs.
  APMScopedMonitor monitor_;
  // Declared before mainBundle_, which reads its path; members are initialized in declaration
  // order.
  testing_support::TempDir bundle_{"iap-threads"};
  testing_support::ScopedMainBundle mainBundle_{platform::BundleInfo(bundle_.path(), {})};
  absl::Mutex mu_;
  std::vector<std::string> names_ ABSL_GUARDED_BY(mu_);
  int validated_ ABSL_GUARDED_BY(mu_) = 0;
};

TEST_F(InAppPurchaseReporterThreadsTest, BothRoadsReportEveryPurchaseOnce) {
  constexpr int kProducts = 12;
  sk::ScriptedStore store;
  std::vector<sk::ScriptedStore::Purchase> purchases;
  // Each purchase is dated one minute after the previous one, counting from this fixed start.
  const platform::WallTime start{std::chrono::seconds(1'765'587'600)};
  for (int i = 0; i < kProducts; ++i) {
    sk::SKProduct product;
    product.productIdentifier = "item" + std::to_string(i);
    product.price = platform::DecimalNumber(100 + i, -2);
    product.priceLocale = {"en_US", "EUR"};
    store.addProduct(product, sk::ProductType::kConsumable);
    // The optional returned by purchase is dereferenced directly, so the scripted store must
    // accept every product added above.
    purchases.push_back(
        *store.purchase(product.productIdentifier, {.date = start + std::chrono::minutes(i)}));
  }
  auto reporter = APMInAppPurchaseTransactionReporter::sharedInstance();
  for (const auto& purchase : purchases) {
    // Each purchase is sent down both paths as separate global-queue tasks, so the two reports of
    // one purchase can run at the same time on different threads.
    platform::dispatch::globalQueue()->async([reporter, purchase] {
      reporter->paymentQueueUpdatedFilteredTransactions(sk::SKPaymentQueue::defaultQueue(),
                                                        {purchase.transaction});
    });
    platform::dispatch::globalQueue()->async([reporter, purchase] {
      // This path uses the purchase's transaction2 and passes its IDs as decimal strings.
      const sk::Transaction& t = purchase.transaction2;
      reporter->reportTransactionWithProductID(t.productID, std::to_string(t.id),
                                               std::to_string(t.originalID), std::nullopt, 1, false,
                                               false, 1, t.purchaseDate, t.originalPurchaseDate,
                                               std::nullopt, std::nullopt, "Sandbox", true);
    });
  }
  // AwaitWithTimeout releases mu_ while it waits, letting the logger run, and returns false if
  // fewer than 2 * kProducts (24) names arrive within the hang limit.
  absl::MutexLock lock(&mu_);
  auto done = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return names_.size() == 2 * kProducts; };
  ASSERT_TRUE(mu_.AwaitWithTimeout(absl::Condition(&done),
                                   absl::FromChrono(platform::dispatch::kTestHangLimit)));
  // Of the 24 logged events, exactly 12 must carry "validated", and every one must be named
  // "_iap".
  EXPECT_EQ(validated_, kProducts);
  for (const std::string& name : names_) EXPECT_EQ(name, "_iap");
}

}  // namespace
}  // namespace iap_threads_test
