// Reporting of the app's in-app purchases as automatic events ("_iap" and its variants).
//
// Purchases come from two roads: the store's payment queue (transactions of the first store
// interface, after the controller filtered out those already reported) and the public call that
// logs a transaction of the second store interface. Either way the reporter finds the product
// (price, currency, title) in the product cache or asks the store for it, reads the app's purchase
// records from the store receipt, classifies the transaction against them (consumable,
// non-consumable, subscription start, trial, introductory offer, renewal, or invalid) and logs the
// event through APMReporterHooks with origin "auto".
//
// The purchase records of one batch are read once and handed along by value to the work that
// builds that batch's events, so batches on different threads never share them.
#ifndef MEASUREMENT_DATA_IN_APP_PURCHASE_REPORTER_H_
#define MEASUREMENT_DATA_IN_APP_PURCHASE_REPORTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/value.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products_request.h"

// One purchase record of the app.
struct APMInAppPurchaseItem {
  bool freeTrial = false;
  bool introductoryOffer = false;
  std::string productID;
  std::string transactionID;
  std::string originalTransactionID;
  // The subscription's order line as decimal text (the public transaction call hands it over as
  // text); absent for other purchases.
  std::optional<std::string> webOrderLineItemID;
  // Dates as text in the form "yyyy-MM-dd'T'HH:mm:ssZZZZZ" (GMT).
  std::string purchaseDateIA5String;
  std::string originalPurchaseDateIA5String;
  std::optional<std::string> subscriptionExpirationDateIA5String;
  std::optional<std::string> cancellationDateIA5String;
  // 0 non-consumable, 1 consumable, 2 non-renewing subscription, 3 auto-renewable subscription;
  // absent when unknown.
  std::optional<int64_t> purchaseType;
};

using APMProductDictionary = std::map<std::string, platform::storekit::SKProductPtr>;

// One products request to the store. The handler runs once, asynchronously on the given queue,
// with the products by identifier and the identifiers the store does not know, or with an error.
class APMProductsRequest : public platform::storekit::SKProductsRequestDelegate,
                           public std::enable_shared_from_this<APMProductsRequest> {
 public:
  using CompletionHandler = std::function<void(
      const APMProductDictionary& products, const std::set<std::string>& invalidProductIdentifiers,
      const std::optional<platform::Error>& error)>;

  // Nothing happens without a queue or a handler. When the store request cannot be made, the
  // handler gets error 1 "Invalid product identifiers.".
  static void requestProductsWithProductIdentifiers(std::set<std::string> productIdentifiers,
                                                    platform::dispatch::QueuePtr queue,
                                                    CompletionHandler completionHandler);

  void productsRequestDidReceiveResponse(
      const std::shared_ptr<platform::storekit::SKProductsRequest>& request,
      const platform::storekit::SKProductsResponse& response) override;
  void requestDidFailWithError(
      const std::shared_ptr<platform::storekit::SKProductsRequest>& request,
      const platform::Error& error) override;

 private:
  APMProductsRequest() = default;
  // Takes the handler and queue once, dropping the store request and this object's hold on itself.
  bool clearInstance(CompletionHandler* handler, platform::dispatch::QueuePtr* queue);

  absl::Mutex mu_;
  std::shared_ptr<platform::storekit::SKProductsRequest> productsRequest_ ABSL_GUARDED_BY(mu_);
  CompletionHandler completionHandler_ ABSL_GUARDED_BY(mu_);
  platform::dispatch::QueuePtr queue_ ABSL_GUARDED_BY(mu_);
  // Keeps the request alive until the store answers (the store request holds it only weakly).
  std::shared_ptr<APMProductsRequest> self_ ABSL_GUARDED_BY(mu_);
};

// The products the store described so far, and the identifiers it did not know. Every access runs
// on the cache's serial queue.
class APMInAppPurchaseProductCache
    : public std::enable_shared_from_this<APMInAppPurchaseProductCache> {
 public:
  // Entries kept at most (valid products and invalid identifiers together) before an answer
  // replaces them all.
  static constexpr size_t kMaxEntries = 100;

  static std::shared_ptr<APMInAppPurchaseProductCache> sharedInstance();
  static void resetSharedInstanceForTesting();

  // Made with std::make_shared (an answer keeps the cache alive).
  APMInAppPurchaseProductCache();

  platform::storekit::SKProductPtr cachedProductForProductIdentifier(const std::string& identifier);
  // Asks the store; the answer updates the cache, then the handler runs on `queue`.
  void requestProductsWithProductIdentifiers(std::set<std::string> productIdentifiers,
                                             platform::dispatch::QueuePtr queue,
                                             APMProductsRequest::CompletionHandler handler);

  size_t validProductCount();
  size_t invalidProductIdentifierCount();

 private:
  platform::dispatch::QueuePtr lockQueue_;
  // Only touched on lockQueue_.
  APMProductDictionary validProducts_;
  std::set<std::string> invalidProductIdentifiers_;
};

class APMInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<APMInAppPurchaseTransactionReporter> {
 public:
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> sharedInstance();
  static void resetSharedInstanceForTesting();

  // Transactions of the first store interface that the controller let through: the purchased ones
  // with a product identifier are reported (store-kit version "1").
  void paymentQueueUpdatedFilteredTransactions(
      const std::shared_ptr<platform::storekit::SKPaymentQueue>& queue,
      const std::vector<platform::storekit::SKPaymentTransactionPtr>& transactions);
  void reportTransactionsFromArray(
      const std::vector<platform::storekit::SKPaymentTransactionPtr>& transactions);

  // A transaction of the second store interface (store-kit version "2"), every argument as the
  // public transaction-logging call received it.
  void reportTransactionWithProductID(const std::string& productID,
                                      const std::string& transactionID,
                                      const std::string& originalTransactionID,
                                      const std::optional<std::string>& webOrderLineItemID,
                                      int64_t productType, bool isFreeTrial,
                                      bool isIntroductoryOffer, int64_t paymentQuantity,
                                      platform::WallTime purchaseDate,
                                      platform::WallTime originalPurchaseDate,
                                      std::optional<platform::WallTime> subscriptionExpirationDate,
                                      std::optional<platform::WallTime> cancellationDate,
                                      std::optional<std::string> environment, bool isVerified);

  // Builds the parameters against `purchaseItems` and logs the event; nothing when the
  // parameters cannot be built.
  void reportTransactionWithProduct(const platform::storekit::SKProductPtr& product,
                                    int64_t paymentQuantity, const std::string& transactionID,
                                    const std::string& originalTransactionID,
                                    std::optional<platform::WallTime> transactionDate,
                                    const std::optional<std::string>& environment,
                                    const std::string& storeKitVersion,
                                    const std::vector<APMInAppPurchaseItem>& purchaseItems);

  // The event parameters of a transaction (before the event is named), or nullopt when nothing
  // is to be reported.
  std::optional<APMParameters> parametersForTransactionWithProduct(
      const platform::storekit::SKProductPtr& product, int64_t paymentQuantity,
      const std::string& transactionID, const std::string& originalTransactionID,
      std::optional<platform::WallTime> transactionDate,
      const std::vector<APMInAppPurchaseItem>& purchaseItems) const;

  // The hexadecimal MD5 of a purchased transaction's identifier; "" for anything else.
  static std::string transactionFingerprint(
      const std::shared_ptr<const platform::storekit::SKPaymentTransaction>& transaction);

  // The purchase records of the app's store receipt; none when it is missing or empty.
  static std::vector<APMInAppPurchaseItem> parsePurchasedItemsFromReceipt();
  static std::optional<std::string> ia5StringFromDate(std::optional<platform::WallTime> date);
  // The purchase id ("_did"): see the source.
  static int64_t purchaseID(const APMInAppPurchaseItem& item, bool withOrderLine);
};

#endif  // MEASUREMENT_DATA_IN_APP_PURCHASE_REPORTER_H_
