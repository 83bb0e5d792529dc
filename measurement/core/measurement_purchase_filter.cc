// The filter that keeps a purchase from being reported twice: each purchased transaction's
// fingerprint is stored once, and a transaction whose fingerprint is already stored is dropped.
#include <utility>

#include "measurement/core/measurement.h"
#include "measurement/data/in_app_purchase_reporter.h"
#include "measurement/foundation/monitor.h"
#include "measurement/storage/measurement_database.h"
#include "platform/dispatch/queue.h"
#include "platform/storekit/payment_queue.h"

// Removes repeated purchases from a batch of payment transactions on the worker queue, then hands
// the survivors to a callback. The block holds only a weak reference, so if the measurement object
// is gone before it runs, the callback is never called. Null transactions and transactions that
// are not purchased are dropped silently. Purchases whose fingerprint is empty, or whose insert
// fails, are kept and logged. Purchases whose fingerprint is already stored are dropped. The kept
// list keeps the input order and is delivered asynchronously on the global queue.
void APMMeasurement::filterPurchaseTransactions(
    PaymentTransactions transactions, std::function<void(PaymentTransactions kept)> callback) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3935", [weak,
                                                                   transactions =
                                                                       std::move(transactions),
                                                                   callback = std::move(callback)] {
    auto self = weak.lock();
    if (self == nullptr) return;
    PaymentTransactions kept;
    for (const auto& transaction : transactions) {
      if (transaction == nullptr || transaction->transactionState() !=
                                        platform::storekit::SKPaymentTransactionState::kPurchased) {
        continue;
      }
      const std::string& productID = transaction->payment().productIdentifier;
      const std::string fingerprint =
          APMInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
      if (fingerprint.empty()) {
        APMLog(2, 23139,
               "Purchase has nil or empty fingerprint. Purchase will not be checked for "
               "duplicates. Product ID",
               productID);
        kept.push_back(transaction);
        continue;
      }
      platform::Error error;
      // The insert gives true when the fingerprint is newly stored, false when it is already
      // present, and empty on failure. A null database_ also gives empty, so it takes the failure
      // branch and logs a default error.
      std::optional<bool> firstSeen =
          self->database_
              ? self->database_->insertIfNotDuplicatePurchaseFingerprint(fingerprint, &error)
              : std::nullopt;
      if (!firstSeen) {
        APMLog(1, 23140,
               "Failed to save purchase fingerprint. Purchase will not be checked for "
               "duplicates. Product ID, error",
               productID, error);
        // Keeping the transaction on failure means a failed save never drops a purchase.
        kept.push_back(transaction);
      } else if (*firstSeen) {
        kept.push_back(transaction);
      } else {
        APMLog(4, 23141, "Purchase is a duplicate and will not be reported. Product ID", productID);
      }
    }
    // Even with no callback, the fingerprints above have already been inserted.
    if (!callback) return;
    // kept is moved into the block, and the callback runs on the global queue, not the worker
    // queue.
    platform::dispatch::globalQueue()->async(
        [callback, kept = std::move(kept)] { callback(kept); });
  });
}
