/*
 * Implements payment transactions and the payment queue. Each transaction keeps its changing
 * fields behind its own mutex, so they can be set and read from different threads. The queue keeps
 * the unfinished transactions and weak references to its observers, and posts every change to the
 * main queue, where each observer still alive is called. addPayment records a purchasing
 * transaction and announces it. Only after that announcement does it hand the transaction to the
 * current store, or fail it when there is none. Stores report back through updateTransactions and
 * finishRestore.
 */
#include "platform/storekit/payment_queue.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/storekit/store.h"

namespace platform::storekit {

SKPaymentTransaction::SKPaymentTransaction(
    SKPayment payment, SKPaymentTransactionState state,
    std::optional<std::string> transactionIdentifier, std::optional<WallTime> transactionDate,
    std::shared_ptr<const SKPaymentTransaction> originalTransaction, std::optional<Error> error)
    : payment_(std::move(payment)),
      state_(state),
      identifier_(std::move(transactionIdentifier)),
      date_(transactionDate),
      original_(std::move(originalTransaction)),
      error_(std::move(error)) {}

SKPaymentTransactionState SKPaymentTransaction::transactionState() const {
  absl::MutexLock lock(&mu_);
  return state_;
}

std::optional<std::string> SKPaymentTransaction::transactionIdentifier() const {
  absl::MutexLock lock(&mu_);
  return identifier_;
}

std::optional<WallTime> SKPaymentTransaction::transactionDate() const {
  absl::MutexLock lock(&mu_);
  return date_;
}

std::shared_ptr<const SKPaymentTransaction> SKPaymentTransaction::originalTransaction() const {
  absl::MutexLock lock(&mu_);
  return original_;
}

std::optional<Error> SKPaymentTransaction::error() const {
  absl::MutexLock lock(&mu_);
  return error_;
}

// State, identifier and date change under one lock, so a reader never sees kPurchased without its
// identifier.
void SKPaymentTransaction::setPurchased(std::string transactionIdentifier, WallTime date) {
  absl::MutexLock lock(&mu_);
  state_ = SKPaymentTransactionState::kPurchased;
  identifier_ = std::move(transactionIdentifier);
  date_ = date;
}

// Likewise, kFailed and its error appear together.
void SKPaymentTransaction::setFailed(Error error) {
  absl::MutexLock lock(&mu_);
  state_ = SKPaymentTransactionState::kFailed;
  error_ = std::move(error);
}

void SKPaymentTransaction::setState(SKPaymentTransactionState state) {
  absl::MutexLock lock(&mu_);
  state_ = state;
}

std::shared_ptr<SKPaymentQueue> SKPaymentQueue::defaultQueue() {
  // The holder is never deleted, so every call returns the same queue for the whole process. It is
  // owned by a shared_ptr, which shared_from_this needs.
  static auto* queue = new std::shared_ptr<SKPaymentQueue>(new SKPaymentQueue);
  return *queue;
}

// False when there is no current store.
bool SKPaymentQueue::canMakePayments() {
  std::shared_ptr<Store> store = currentStore();
  return store && store->canMakePayments();
}

// A null observer is ignored, and so is one whose address is already listed.
void SKPaymentQueue::addTransactionObserver(
    const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  if (!observer) return;
  absl::MutexLock lock(&mu_);
  // Entries of observers that went away without removing themselves must not hide a new observer
  // made at the same address.
  for (size_t i = observers_.size(); i-- > 0;) {
    if (observers_[i].expired()) {
      observers_.erase(observers_.begin() + static_cast<std::ptrdiff_t>(i));
      observerKeys_.erase(observerKeys_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (std::find(observerKeys_.begin(), observerKeys_.end(), observer.get()) != observerKeys_.end())
    return;
  observers_.push_back(observer);
  observerKeys_.push_back(observer.get());
}

// Matching is by address only, so this works even after the observer has expired. An unknown
// address changes nothing.
void SKPaymentQueue::removeTransactionObserver(const SKPaymentTransactionObserver* observer) {
  absl::MutexLock lock(&mu_);
  for (size_t i = 0; i < observerKeys_.size(); ++i) {
    if (observerKeys_[i] == observer) {
      observerKeys_.erase(observerKeys_.begin() + static_cast<std::ptrdiff_t>(i));
      observers_.erase(observers_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

size_t SKPaymentQueue::observerCount() const { return liveObservers().size(); }

// Strong references are taken under the lock, and the callers invoke observers after it is
// released. Because absl::Mutex is not reentrant, a callback that adds or removes observers would
// otherwise deadlock.
std::vector<std::shared_ptr<SKPaymentTransactionObserver>> SKPaymentQueue::liveObservers() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::shared_ptr<SKPaymentTransactionObserver>> live;
  for (const auto& weak : observers_) {
    if (auto observer = weak.lock()) live.push_back(std::move(observer));
  }
  return live;
}

// Observers first see the transaction in kPurchasing. processPayment starts only after that
// announcement has run; without a store, the transaction is failed and announced a second time.
// The store is the one that was current at the call.
void SKPaymentQueue::addPayment(const SKPayment& payment) {
  auto transaction =
      std::make_shared<SKPaymentTransaction>(payment, SKPaymentTransactionState::kPurchasing);
  std::shared_ptr<Store> store = currentStore();
  auto self = shared_from_this();
  if (!store) {
    updateTransactions({transaction}, [self, transaction] {
      transaction->setFailed(
          Error::withDescription(SKErrorDomain, SKErrorUnknown, "Cannot connect to the store."));
      self->updateTransactions({transaction});
    });
    return;
  }
  updateTransactions({transaction},
                     [store, self, transaction] { store->processPayment(self, transaction); });
}

// Without a store, observers get the restore-failed callback on the main queue.
void SKPaymentQueue::restoreCompletedTransactions() {
  std::shared_ptr<Store> store = currentStore();
  if (!store) {
    finishRestore(
        Error::withDescription(SKErrorDomain, SKErrorUnknown, "Cannot connect to the store."));
    return;
  }
  store->restoreCompletedTransactions(shared_from_this());
}

void SKPaymentQueue::finishTransaction(const SKPaymentTransactionPtr& transaction) {
  // Purchasing transactions cannot be finished. Transactions not in the list are ignored, and no
  // removal is announced for them.
  if (!transaction || transaction->transactionState() == SKPaymentTransactionState::kPurchasing) {
    return;
  }
  {
    absl::MutexLock lock(&mu_);
    auto it = std::find(transactions_.begin(), transactions_.end(), transaction);
    if (it == transactions_.end()) return;
    transactions_.erase(it);
  }
  auto self = shared_from_this();
  dispatch::mainQueue()->async([self, transaction] {
    for (const auto& observer : self->liveObservers())
      observer->paymentQueueRemovedTransactions(self, {transaction});
  });
}

std::vector<SKPaymentTransactionPtr> SKPaymentQueue::transactions() const {
  absl::MutexLock lock(&mu_);
  return transactions_;
}

// Transactions already listed keep their place and are not added twice, but all of those passed in
// are announced. The announced callback runs after every observer has been called.
void SKPaymentQueue::updateTransactions(const std::vector<SKPaymentTransactionPtr>& transactions,
                                        std::function<void()> announced) {
  {
    absl::MutexLock lock(&mu_);
    for (const auto& transaction : transactions) {
      if (std::find(transactions_.begin(), transactions_.end(), transaction) ==
          transactions_.end()) {
        transactions_.push_back(transaction);
      }
    }
  }
  auto self = shared_from_this();
  dispatch::mainQueue()->async([self, transactions, announced = std::move(announced)] {
    for (const auto& observer : self->liveObservers())
      observer->paymentQueueUpdatedTransactions(self, transactions);
    if (announced) announced();
  });
}

void SKPaymentQueue::finishRestore(std::optional<Error> error) {
  auto self = shared_from_this();
  // Each live observer gets exactly one of the two callbacks, chosen by whether an error is
  // present.
  dispatch::mainQueue()->async([self, error = std::move(error)] {
    for (const auto& observer : self->liveObservers()) {
      if (error) {
        observer->paymentQueueRestoreCompletedTransactionsFailedWithError(self, *error);
      } else {
        observer->paymentQueueRestoreCompletedTransactionsFinished(self);
      }
    }
  });
}

// Clears everything without announcing anything to observers.
void SKPaymentQueue::resetForTesting() {
  absl::MutexLock lock(&mu_);
  observers_.clear();
  observerKeys_.clear();
  transactions_.clear();
}

}  // namespace platform::storekit
