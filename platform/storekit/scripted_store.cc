/*
 * Scripted store for tests. A shared State keeps the catalogue, scripted outcomes, receipt records
 * and transaction history under one mutex. A Backend installed as the current store answers
 * product requests, payments and restores asynchronously on a serial "StoreKit" queue. Every
 * purchase, from a payment or from purchase()/renew(), goes through State::record, which numbers
 * it, works out dates, offer and expiry, appends it to the history, optionally rewrites the
 * receipt and marks its transaction purchased. Queued blocks hold the State by shared_ptr, so it
 * outlives the ScriptedStore while work is pending.
 */
#include "platform/storekit/scripted_store.h"

#include <chrono>
#include <map>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/log.h"
#include "platform/storekit/store.h"

namespace platform::storekit {

namespace {

// Transaction and order-line numbers look like the store's: 16 digits, counting up.
constexpr uint64_t kFirstTransactionID = 2000000000000001;
constexpr uint64_t kFirstWebOrderLineItemID = 1000000000000001;

int64_t receiptType(ProductType type) {
  switch (type) {
    case ProductType::kNonConsumable:
      return ReceiptInAppPurchase::kNonConsumable;
    case ProductType::kConsumable:
      return ReceiptInAppPurchase::kConsumable;
    case ProductType::kNonRenewable:
      return ReceiptInAppPurchase::kNonRenewingSubscription;
    case ProductType::kAutoRenewable:
      return ReceiptInAppPurchase::kAutoRenewableSubscription;
  }
  return ReceiptInAppPurchase::kConsumable;
}

// The store counts a month as 30 days and a year as 365.
std::chrono::seconds periodLength(const SKProductSubscriptionPeriod& period, int64_t count = 1) {
  // The starting value of 30 days applies to any unit outside the switch.
  int64_t days = 30;
  switch (period.unit) {
    case SKProductPeriodUnit::kDay:
      days = 1;
      break;
    case SKProductPeriodUnit::kWeek:
      days = 7;
      break;
    case SKProductPeriodUnit::kMonth:
      days = 30;
      break;
    case SKProductPeriodUnit::kYear:
      days = 365;
      break;
  }
  // E.g. 3 months counted twice: 30 × 86400 × 3 × 2 = 15,552,000 seconds, which is 180 days.
  return std::chrono::seconds(days * 86400 * period.numberOfUnits * count);
}

TransactionOffer::PaymentMode offerMode(SKProductDiscountPaymentMode mode) {
  switch (mode) {
    case SKProductDiscountPaymentMode::kFreeTrial:
      return TransactionOffer::PaymentMode::kFreeTrial;
    case SKProductDiscountPaymentMode::kPayUpFront:
      return TransactionOffer::PaymentMode::kPayUpFront;
    case SKProductDiscountPaymentMode::kPayAsYouGo:
      return TransactionOffer::PaymentMode::kPayAsYouGo;
  }
  return TransactionOffer::PaymentMode::kPayAsYouGo;
}

}  // namespace

struct ScriptedStore::State {
  struct Entry {
    SKProductPtr product;
    ProductType type;
  };

  explicit State(Options o) : options(std::move(o)) {
    // An empty path means the main bundle, so the receipt lands where appStoreReceiptPath() looks
    // for it.
    if (options.bundlePath.empty()) options.bundlePath = BundleInfo::main().bundlePath();
    queue = dispatch::makeSerialQueue("StoreKit");
  }

  // Production writes "receipt"; every other environment writes "sandboxReceipt".
  std::filesystem::path receiptPath() const {
    return options.bundlePath / "StoreKit" /
           (options.environment == AppStoreEnvironment::kProduction ? kReceiptFileName
                                                                    : kSandboxReceiptFileName);
  }

  // Records one purchase; `transaction` becomes its first-interface transaction (a new one when
  // null). nullopt for an unknown product or a renewal without a subscription.
  std::optional<Purchase> record(const std::string& productID, const PurchaseOptions& how,
                                 bool renewal, SKPaymentTransactionPtr transaction) {
    // The whole record, including the receipt rewrite and setPurchased, runs under the lock.
    // Concurrent purchases are therefore numbered and written in one order.
    absl::MutexLock lock(&mu);
    auto it = catalog.find(productID);
    if (it == catalog.end()) return std::nullopt;
    const SKProduct& product = *it->second.product;
    const ProductType type = it->second.type;
    const ReceiptInAppPurchase* previous = nullptr;
    if (renewal) {
      // The last auto-renewable record of the product wins. Only purchases written to the receipt
      // are searched, so a subscription bought with recordInReceipt off cannot be renewed.
      for (const ReceiptInAppPurchase& r : records) {
        if (r.productID == productID && r.type == ReceiptInAppPurchase::kAutoRenewableSubscription)
          previous = &r;
      }
      if (!previous) return std::nullopt;
    }
    // The store keeps times to the second, in the receipt and on the transactions alike.
    WallTime date = std::chrono::floor<std::chrono::seconds>(
        how.date.value_or(dispatch::runtimeClock()->now()));

    Transaction t2;
    // Restores draw ids from this same counter, so every transaction id is distinct.
    t2.id = nextTransactionID++;
    t2.productID = productID;
    t2.productType = type;
    t2.purchasedQuantity = how.quantity;
    t2.purchaseDate = date;
    t2.originalID = t2.id;
    t2.originalPurchaseDate = date;
    ReceiptInAppPurchase r;
    if (previous) {
      // The previous record's original id is the first purchase of the chain. Every renewal
      // therefore points at the first purchase: buy A, renew as B (original A), renew as C
      // (original A).
      uint64_t original = std::stoull(previous->originalTransactionID);
      t2.originalID = original;
      // The original purchase date comes from the history. If no entry matches, the renewal's own
      // date stays.
      for (const Transaction& earlier : history) {
        if (earlier.id == original) t2.originalPurchaseDate = earlier.purchaseDate;
      }
    }
    // Only auto-renewables get an order-line number and an expiration date.
    if (type == ProductType::kAutoRenewable) {
      t2.webOrderLineItemID = nextWebOrderLineItemID++;
      SKProductSubscriptionPeriod period =
          product.subscriptionPeriod.value_or(SKProductSubscriptionPeriod{});
      std::chrono::seconds length = periodLength(period);
      // The introductory offer replaces the first period: e.g. a one-week trial with
      // numberOfPeriods 1 expires 7 days after `date`. Renewals that set either flag get the same
      // treatment.
      if ((how.freeTrial || how.introductoryOffer) && product.introductoryPrice) {
        length = periodLength(product.introductoryPrice->subscriptionPeriod,
                              product.introductoryPrice->numberOfPeriods);
      }
      t2.expirationDate = date + length;
    }
    if (how.freeTrial || how.introductoryOffer) {
      TransactionOffer offer;
      offer.type = TransactionOffer::Type::kIntroductory;
      // freeTrial forces the free-trial mode. Otherwise the product's introductory mode is used,
      // or pay-as-you-go when the product has none.
      offer.paymentMode =
          how.freeTrial
              ? TransactionOffer::PaymentMode::kFreeTrial
              : offerMode(product.introductoryPrice ? product.introductoryPrice->paymentMode
                                                    : SKProductDiscountPaymentMode::kPayAsYouGo);
      if (options.reportsOffers) t2.offer = offer;
    }
    // The environment is attached only when the options ask for it, as the offer is above.
    if (options.reportsEnvironment) t2.environment = options.environment;

    r.productID = productID;
    r.transactionID = std::to_string(t2.id);
    r.originalTransactionID = std::to_string(t2.originalID);
    if (t2.webOrderLineItemID) r.webOrderLineItemID = static_cast<int64_t>(*t2.webOrderLineItemID);
    r.quantity = how.quantity;
    r.type = receiptType(type);
    // `date` is already floored, so the receipt text and the transaction's date agree to the
    // second.
    r.purchaseDate = receiptDateString(date);
    r.originalPurchaseDate = receiptDateString(t2.originalPurchaseDate);
    if (t2.expirationDate) r.subscriptionExpirationDate = receiptDateString(*t2.expirationDate);
    r.isTrialPeriod = how.freeTrial;
    r.isInIntroOfferPeriod = how.introductoryOffer;

    // The history receives every purchase, while the receipt receives only those with
    // recordInReceipt; restores read the history.
    history.push_back(t2);
    if (how.recordInReceipt) {
      records.push_back(r);
      // The whole file is rewritten each time. A failed write is only logged, and the purchase
      // still counts.
      absl::Status written = writeReceipt(receiptPath(), records);
      if (!written.ok())
        log(LogLevel::kError, "Cannot write the store receipt: " + written.ToString());
    }
    if (!transaction) {
      // A purchase the test makes directly has no payment behind it, so a new transaction is built
      // with an empty applicationUsername.
      transaction = std::make_shared<SKPaymentTransaction>(SKPayment{productID, how.quantity, ""},
                                                           SKPaymentTransactionState::kPurchasing);
    }
    transaction->setPurchased(r.transactionID, date);
    return Purchase{transaction, t2, r};
  }

  Options options;
  dispatch::QueuePtr queue;
  mutable absl::Mutex mu;
  std::map<std::string, Entry> catalog ABSL_GUARDED_BY(mu);
  std::optional<Error> requestError ABSL_GUARDED_BY(mu);
  std::vector<std::set<std::string>> requests ABSL_GUARDED_BY(mu);
  bool canMakePayments ABSL_GUARDED_BY(mu) = true;
  PaymentOutcome outcome ABSL_GUARDED_BY(mu) = PaymentOutcome::kPurchase;
  // (options is set before these.)
  uint64_t nextTransactionID ABSL_GUARDED_BY(mu) = kFirstTransactionID + options.earlierSales;
  uint64_t nextWebOrderLineItemID ABSL_GUARDED_BY(mu) =
      kFirstWebOrderLineItemID + options.earlierSales;
  std::vector<ReceiptInAppPurchase> records ABSL_GUARDED_BY(mu);
  std::vector<Transaction> history ABSL_GUARDED_BY(mu);
};

class ScriptedStore::Backend : public Store {
 public:
  explicit Backend(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool canMakePayments() override {
    absl::MutexLock lock(&state_->mu);
    return state_->canMakePayments;
  }

  void startProductsRequest(std::shared_ptr<SKProductsRequest> request) override {
    {
      absl::MutexLock lock(&state_->mu);
      // The request is logged on the caller's thread, so productsRequestCount() includes it before
      // the answer arrives.
      state_->requests.push_back(request->productIdentifiers());
    }
    std::shared_ptr<State> state = state_;
    // The block's copy of `request` keeps it alive until it is answered.
    state_->queue->async([state, request] {
      std::optional<Error> error;
      SKProductsResponse response;
      {
        absl::MutexLock lock(&state->mu);
        error = state->requestError;
        // Identifiers come from a set, so the invalid list is in sorted order. When an error is
        // scripted, this response is discarded.
        for (const std::string& id : request->productIdentifiers()) {
          auto it = state->catalog.find(id);
          if (it == state->catalog.end()) {
            response.invalidProductIdentifiers.push_back(id);
          } else {
            response.products.push_back(it->second.product);
          }
        }
      }
      // Delivery happens outside the lock on the StoreKit queue; a cancelled request ignores it.
      if (error) {
        request->deliverError(*error);
      } else {
        request->deliverResponse(response);
      }
    });
  }

  void processPayment(std::shared_ptr<SKPaymentQueue> queue,
                      SKPaymentTransactionPtr transaction) override {
    std::shared_ptr<State> state = state_;
    state_->queue->async([state, queue, transaction] {
      PaymentOutcome outcome;
      bool allowed;
      {
        // Outcome and permission are copied out, and the lock is released before record(), which
        // takes the same mutex again.
        absl::MutexLock lock(&state->mu);
        outcome = state->outcome;
        allowed = state->canMakePayments;
      }
      // Refusing payments wins over any scripted outcome.
      if (!allowed) {
        transaction->setFailed(Error::withDescription(SKErrorDomain, SKErrorPaymentNotAllowed,
                                                      "This user may not make payments."));
      } else if (outcome == PaymentOutcome::kCancel) {
        transaction->setFailed(
            Error::withDescription(SKErrorDomain, SKErrorPaymentCancelled, "Cancelled."));
      } else if (outcome == PaymentOutcome::kDefer) {
        // A deferred payment records no purchase and no receipt entry.
        transaction->setState(SKPaymentTransactionState::kDeferred);
      } else {
        PurchaseOptions options;
        options.quantity = transaction->payment().quantity;
        const std::string& productID = transaction->payment().productIdentifier;
        bool renewal = false;
        {
          // Paying again for a running subscription is its next period, as the store does it.
          absl::MutexLock lock(&state->mu);
          // Paying again counts as a renewal only for an auto-renewable that already has a receipt
          // record.
          auto it = state->catalog.find(productID);
          renewal = it != state->catalog.end() && it->second.type == ProductType::kAutoRenewable;
          if (renewal) {
            renewal = false;
            for (const ReceiptInAppPurchase& r : state->records)
              if (r.productID == productID) renewal = true;
          }
        }
        // When record() finds no product, the transaction fails as not available.
        if (!state->record(productID, options, renewal, transaction)) {
          transaction->setFailed(Error::withDescription(
              SKErrorDomain, SKErrorStoreProductNotAvailable, "The product is not available."));
        }
      }
      // Every path announces the transaction exactly once, whatever state it ended in.
      queue->updateTransactions({transaction});
    });
  }

  void restoreCompletedTransactions(std::shared_ptr<SKPaymentQueue> queue) override {
    std::shared_ptr<State> state = state_;
    state_->queue->async([state, queue] {
      std::vector<SKPaymentTransactionPtr> restored;
      {
        absl::MutexLock lock(&state->mu);
        // One timestamp is taken for all transactions restored in this batch.
        WallTime now = std::chrono::floor<std::chrono::seconds>(dispatch::runtimeClock()->now());
        for (const Transaction& t : state->history) {
          // Consumables are skipped. Every other history entry, renewals included, yields a
          // restored transaction whose original is rebuilt as purchased, with the historical id
          // and date.
          if (t.productType == ProductType::kConsumable) continue;
          auto original = std::make_shared<const SKPaymentTransaction>(
              SKPayment{t.productID, t.purchasedQuantity, ""},
              SKPaymentTransactionState::kPurchased, std::to_string(t.id), t.purchaseDate);
          restored.push_back(std::make_shared<SKPaymentTransaction>(
              SKPayment{t.productID, t.purchasedQuantity, ""}, SKPaymentTransactionState::kRestored,
              std::to_string(state->nextTransactionID++), now, original));
        }
      }
      // When nothing is restored, observers hear only that the restore finished.
      if (!restored.empty()) queue->updateTransactions(restored);
      // A restore here always reports success.
      queue->finishRestore(std::nullopt);
    });
  }

 private:
  std::shared_ptr<State> state_;
};

ScriptedStore::ScriptedStore() : ScriptedStore(Options{}) {}

ScriptedStore::ScriptedStore(Options options)
    : state_(std::make_shared<State>(std::move(options))),
      backend_(std::make_shared<Backend>(state_)) {
  // Constructing the store replaces whatever store was current.
  setCurrentStore(backend_);
}

ScriptedStore::~ScriptedStore() {
  // The store is uninstalled only if it is still the current one, so a store made later stays in
  // place.
  if (currentStore() == backend_) setCurrentStore(nullptr);
}

void ScriptedStore::addProduct(SKProduct product, ProductType type) {
  absl::MutexLock lock(&state_->mu);
  std::string id = product.productIdentifier;
  // Adding an identifier that is already present replaces its entry.
  state_->catalog[id] = State::Entry{std::make_shared<const SKProduct>(std::move(product)), type};
}

void ScriptedStore::setProductsRequestError(std::optional<Error> error) {
  absl::MutexLock lock(&state_->mu);
  state_->requestError = std::move(error);
}

size_t ScriptedStore::productsRequestCount() const {
  absl::MutexLock lock(&state_->mu);
  return state_->requests.size();
}

std::set<std::string> ScriptedStore::productsRequestIdentifiers(size_t index) const {
  absl::MutexLock lock(&state_->mu);
  // An index past the end yields an empty set.
  return index < state_->requests.size() ? state_->requests[index] : std::set<std::string>{};
}

void ScriptedStore::setCanMakePayments(bool can) {
  absl::MutexLock lock(&state_->mu);
  state_->canMakePayments = can;
}

void ScriptedStore::setPaymentOutcome(PaymentOutcome outcome) {
  absl::MutexLock lock(&state_->mu);
  state_->outcome = outcome;
}

std::optional<ScriptedStore::Purchase> ScriptedStore::purchase(const std::string& productID,
                                                               PurchaseOptions options) {
  auto made = state_->record(productID, options, /*renewal=*/false, nullptr);
  // A direct purchase is announced on the default queue from the caller's thread, and its record
  // is also returned to the test.
  if (made) SKPaymentQueue::defaultQueue()->updateTransactions({made->transaction});
  return made;
}

std::optional<ScriptedStore::Purchase> ScriptedStore::renew(const std::string& productID,
                                                            PurchaseOptions options) {
  // With no earlier auto-renewable receipt record for the product, nothing is recorded or
  // announced and nullopt is returned.
  auto made = state_->record(productID, options, /*renewal=*/true, nullptr);
  if (made) SKPaymentQueue::defaultQueue()->updateTransactions({made->transaction});
  return made;
}

std::optional<ScriptedStore::Purchase> ScriptedStore::purchase(const std::string& productID) {
  return purchase(productID, PurchaseOptions());
}

std::optional<ScriptedStore::Purchase> ScriptedStore::renew(const std::string& productID) {
  return renew(productID, PurchaseOptions());
}

std::vector<Transaction> ScriptedStore::transactionHistory() const {
  absl::MutexLock lock(&state_->mu);
  return state_->history;
}

std::filesystem::path ScriptedStore::receiptPath() const { return state_->receiptPath(); }

}  // namespace platform::storekit
