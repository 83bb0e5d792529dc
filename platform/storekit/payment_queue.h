// The store's payment queue (SKPaymentQueue): the app adds payments, the store turns each into a
// transaction and tells the queue's transaction observers every time transactions change state,
// until the app finishes them. Purchases made earlier and not finished, and subscription renewals,
// are delivered the same way (as purchased transactions) when they happen.
//
// The queue forwards payments to the store behind it, the scripted fake of scripted_store.h (no
// store runs on this machine). Without one, payments fail with SKErrorUnknown and
// canMakePayments() is false.
//
// Observers are held weakly, as on the platform; an observer removes itself when it goes away.
// Their calls arrive on the main queue, one batch of changed transactions at a time.
#ifndef PLATFORM_STOREKIT_PAYMENT_QUEUE_H_
#define PLATFORM_STOREKIT_PAYMENT_QUEUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"

namespace platform::storekit {

struct SKPayment {
  std::string productIdentifier;
  int64_t quantity = 1;
  std::string applicationUsername;
};

enum class SKPaymentTransactionState : int64_t {
  kPurchasing = 0,
  kPurchased = 1,
  kFailed = 2,
  kRestored = 3,
  kDeferred = 4,
};

// One transaction of the first store interface. The store changes its state; everyone else reads
// it (from any thread).
class SKPaymentTransaction {
 public:
  SKPaymentTransaction(SKPayment payment, SKPaymentTransactionState state,
                       std::optional<std::string> transactionIdentifier = std::nullopt,
                       std::optional<WallTime> transactionDate = std::nullopt,
                       std::shared_ptr<const SKPaymentTransaction> originalTransaction = nullptr,
                       std::optional<Error> error = std::nullopt);

  const SKPayment& payment() const { return payment_; }
  SKPaymentTransactionState transactionState() const;
  // Set once the transaction is purchased or restored.
  std::optional<std::string> transactionIdentifier() const;
  std::optional<WallTime> transactionDate() const;
  // The purchase a restored transaction restores (nullptr otherwise).
  std::shared_ptr<const SKPaymentTransaction> originalTransaction() const;
  // Set when the transaction failed.
  std::optional<Error> error() const;

  // Used by the store.
  void setPurchased(std::string transactionIdentifier, WallTime date);
  void setFailed(Error error);
  void setState(SKPaymentTransactionState state);

 private:
  const SKPayment payment_;
  mutable absl::Mutex mu_;
  SKPaymentTransactionState state_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> identifier_ ABSL_GUARDED_BY(mu_);
  std::optional<WallTime> date_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const SKPaymentTransaction> original_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> error_ ABSL_GUARDED_BY(mu_);
};
using SKPaymentTransactionPtr = std::shared_ptr<SKPaymentTransaction>;

class SKPaymentQueue;

class SKPaymentTransactionObserver {
 public:
  virtual ~SKPaymentTransactionObserver() = default;
  virtual void paymentQueueUpdatedTransactions(
      const std::shared_ptr<SKPaymentQueue>& queue,
      const std::vector<SKPaymentTransactionPtr>& transactions) = 0;
  virtual void paymentQueueRemovedTransactions(
      const std::shared_ptr<SKPaymentQueue>& /*queue*/,
      const std::vector<SKPaymentTransactionPtr>& /*transactions*/) {}
  virtual void paymentQueueRestoreCompletedTransactionsFinished(
      const std::shared_ptr<SKPaymentQueue>& /*queue*/) {}
  virtual void paymentQueueRestoreCompletedTransactionsFailedWithError(
      const std::shared_ptr<SKPaymentQueue>& /*queue*/, const Error& /*error*/) {}
};

class SKPaymentQueue : public std::enable_shared_from_this<SKPaymentQueue> {
 public:
  // The one queue of the process.
  static std::shared_ptr<SKPaymentQueue> defaultQueue();
  // Whether the store lets this user pay.
  static bool canMakePayments();

  // Adding an observer twice keeps one entry.
  void addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);
  // Takes the observer's address, so it also works from the observer's destructor.
  void removeTransactionObserver(const SKPaymentTransactionObserver* observer);
  size_t observerCount() const;

  // Hands the payment to the store; the new transaction (state purchasing) is announced at once.
  void addPayment(const SKPayment& payment);
  // Asks the store to deliver every non-consumable and subscription bought earlier again, as
  // restored transactions, then tells the observers it is done.
  void restoreCompletedTransactions();
  // The app is done with a transaction that is no longer purchasing: it leaves the queue, and the
  // observers hear of it as removed. Finishing a purchasing transaction does nothing.
  void finishTransaction(const SKPaymentTransactionPtr& transaction);
  // The transactions not finished yet.
  std::vector<SKPaymentTransactionPtr> transactions() const;

  // Used by the store: adds new transactions to the queue (if not there yet) and announces the
  // given ones as updated, then runs `announced` (on the main queue, after the observers);
  // announces the end of a restore.
  void updateTransactions(const std::vector<SKPaymentTransactionPtr>& transactions,
                          std::function<void()> announced = nullptr);
  void finishRestore(std::optional<Error> error);
  // Forgets every transaction and observer (tests).
  void resetForTesting();

 private:
  SKPaymentQueue() = default;
  std::vector<std::shared_ptr<SKPaymentTransactionObserver>> liveObservers() const;

  mutable absl::Mutex mu_;
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_ ABSL_GUARDED_BY(mu_);
  std::vector<const SKPaymentTransactionObserver*> observerKeys_ ABSL_GUARDED_BY(mu_);
  std::vector<SKPaymentTransactionPtr> transactions_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_PAYMENT_QUEUE_H_
