// The entry object's part in purchases: it observes the store's default payment queue and hands
// the new purchases, through the controller's duplicate filter, to the in-app purchase reporter;
// transactions of the store's second interface, which the app logs itself, go to the reporter
// directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/data/in_app_purchase_reporter.h"

namespace {

namespace sk = platform::storekit;

// Forwards each store callback to the static entry point, so the observer carries no state of its
// own.
class APMPaymentQueueObserver : public sk::SKPaymentTransactionObserver {
 public:
  void paymentQueueUpdatedTransactions(
      const std::shared_ptr<sk::SKPaymentQueue>& queue,
      const std::vector<sk::SKPaymentTransactionPtr>& transactions) override {
    APMAnalytics::paymentQueueUpdatedTransactions(queue, transactions);
  }
};

std::shared_ptr<APMPaymentQueueObserver> paymentQueueObserver() {
  // The heap-held pointer is never destroyed, so every call returns the same observer and it stays
  // valid during static destruction.
  static auto* observer =
      new std::shared_ptr<APMPaymentQueueObserver>(std::make_shared<APMPaymentQueueObserver>());
  return *observer;
}

}  // namespace

// paymentQueueObserver hands back one instance on every call, so each registration passes the same
// object to the default queue.
void APMAnalytics::addPaymentQueueObserver() {
  // Adding it again keeps one entry.
  sk::SKPaymentQueue::defaultQueue()->addTransactionObserver(paymentQueueObserver());
}

void APMAnalytics::paymentQueueUpdatedTransactions(
    const std::shared_ptr<sk::SKPaymentQueue>& queue,
    const std::vector<sk::SKPaymentTransactionPtr>& transactions) {
  // The copy gives the queued block its own vector, which stays valid after the caller's vector is
  // gone.
  std::vector<sk::SKPaymentTransactionPtr> copied = transactions;
  queueOperationWithBlock([queue, copied = std::move(copied)] {
    // The enabled flag and the controller are checked when the queued block runs, not when the
    // store made the callback.
    if (!isAnalyticsEnabled()) return;
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    if (controller == nullptr) return;
    // Only the transactions that the controller's filter keeps reach the reporter, together with
    // the queue that reported them.
    controller->filterPurchaseTransactions(
        copied, [queue](std::vector<sk::SKPaymentTransactionPtr> kept) {
          APMInAppPurchaseTransactionReporter::sharedInstance()
              ->paymentQueueUpdatedFilteredTransactions(queue, kept);
        });
  });
}

void APMAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const std::optional<std::string>& webOrderLineItemID,
    int64_t productType, bool isFreeTrial, bool isIntroductoryOffer, int64_t paymentQuantity,
    platform::WallTime purchaseDate, platform::WallTime originalPurchaseDate,
    std::optional<platform::WallTime> subscriptionExpirationDate,
    std::optional<platform::WallTime> cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  // Unlike queue updates, these transactions skip the enabled check, the queuing and the
  // controller's filter, and reach the reporter with every field unchanged.
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate,
      subscriptionExpirationDate, cancellationDate, environment, isVerified);
}
