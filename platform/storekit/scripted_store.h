// A scripted fake of the store, for tests and for running the vault on a machine without one.
//
// While a ScriptedStore lives it is the store behind SKPaymentQueue::defaultQueue() and every
// SKProductsRequest. It sells the products of its catalogue, answers products requests on a serial
// queue of its own ("StoreKit"), turns payments into purchased transactions (or fails or defers
// them, as scripted), records every purchase in the app's receipt file (receipt.h), and keeps the
// history of transactions of the second store interface (transaction.h). Observers of the payment
// queue hear of changes on the main queue; under the manual runtime everything happens when the
// test drains the queues.
//
// A test can also make purchases happen without a payment, as when a subscription renews or a
// purchase approved elsewhere arrives: purchase() and renew() record them and announce them as
// purchased transactions.
//
// Make and drop it on the test's thread, with the test's runtime installed.
#ifndef PLATFORM_STOREKIT_SCRIPTED_STORE_H_
#define PLATFORM_STOREKIT_SCRIPTED_STORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products_request.h"
#include "platform/storekit/receipt.h"
#include "platform/storekit/transaction.h"

namespace platform::storekit {

class ScriptedStore {
 public:
  struct Options {
    AppStoreEnvironment environment = AppStoreEnvironment::kSandbox;
    // The bundle whose StoreKit folder holds the receipt; empty for the main bundle's.
    std::filesystem::path bundlePath;
    // Whether transactions of the second interface carry their offer and environment (systems
    // before those were added do not).
    bool reportsOffers = true;
    bool reportsEnvironment = true;
    // Transaction and order-line numbers continue after this many earlier sales, so that
    // several stores in one test never hand out the same numbers.
    uint64_t earlierSales = 0;
  };
  // What happens to payments the app adds.
  enum class PaymentOutcome { kPurchase, kCancel, kDefer };

  struct PurchaseOptions {
    int64_t quantity = 1;
    // The purchase time; the runtime clock's now when absent.
    std::optional<WallTime> date;
    bool freeTrial = false;
    bool introductoryOffer = false;
    // Whether the receipt records it (a purchase missing from the receipt when false).
    bool recordInReceipt = true;
  };
  struct Purchase {
    SKPaymentTransactionPtr transaction;  // first interface, purchased
    Transaction transaction2;             // second interface
    ReceiptInAppPurchase record;          // as in the receipt
  };

  ScriptedStore();
  explicit ScriptedStore(Options options);
  ~ScriptedStore();
  ScriptedStore(const ScriptedStore&) = delete;
  ScriptedStore& operator=(const ScriptedStore&) = delete;

  // Sells `product` as `type`; a product added again replaces the earlier entry.
  void addProduct(SKProduct product, ProductType type);

  // Products requests fail with `error` from now on (nullopt: they are answered again).
  void setProductsRequestError(std::optional<Error> error);
  size_t productsRequestCount() const;
  std::set<std::string> productsRequestIdentifiers(size_t index) const;

  void setCanMakePayments(bool can);
  void setPaymentOutcome(PaymentOutcome outcome);

  // A purchase of a product of the catalogue, announced as a purchased transaction (nullopt for an
  // unknown product). An auto-renewable subscription bought this way starts a new subscription.
  std::optional<Purchase> purchase(const std::string& productID, PurchaseOptions options);
  std::optional<Purchase> purchase(const std::string& productID);
  // The next period of the latest subscription to `productID` (nullopt when there is none): a new
  // transaction with the first one's original ID and a new order line.
  std::optional<Purchase> renew(const std::string& productID, PurchaseOptions options);
  std::optional<Purchase> renew(const std::string& productID);

  // Everything bought, in order, in the second interface's form.
  std::vector<Transaction> transactionHistory() const;
  std::filesystem::path receiptPath() const;

 private:
  struct State;
  class Backend;
  std::shared_ptr<State> state_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_SCRIPTED_STORE_H_
