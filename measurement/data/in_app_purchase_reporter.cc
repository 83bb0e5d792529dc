/*
 * Reports completed in-app purchases as internal events. Transactions come in two ways: from the
 * payment-queue callback, reported with store-kit version "1", or as explicit fields through
 * reportTransactionWithProductID, reported with "2". Each way reads the purchase records from the
 * app's receipt and makes sure the product is in the shared product cache, fetching any missing
 * ones through a products request that keeps itself alive until answered. Then, on the global
 * queue, it builds parameters by classifying the transaction against the receipt records and logs
 * _iap, _iapx, _assr or _assc. The cache's two collections are touched only on its serial queue,
 * and the shared cache and reporter are created under one process mutex.
 */
#include "measurement/data/in_app_purchase_reporter.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/foundation/formatters.h"
#include "platform/storekit/receipt.h"

namespace sk = platform::storekit;

namespace {

// Power of ten for amounts: a price of 0.99 becomes 990000.
constexpr int64_t kMicros = 6;  // amounts are in millionths of the currency unit

// Message codes.
constexpr int64_t kTransactionNil = 21014;
constexpr int64_t kTransactionIdentifierNil = 21015;
constexpr int64_t kTransactionIdentifierEmpty = 21016;
constexpr int64_t kTransactionIdentifierZeroes = 21017;
constexpr int64_t kCannotRequestProducts = 21027;
constexpr int64_t kParsedReceipt = 21028;

// Every message of the classification is verbose.
constexpr int64_t kClassificationLevel = 8;

// Built once on first use and never freed; the POSIX locale and GMT zone keep the text independent
// of the device's settings, which the receipt dates compared with it rely on.
const platform::DateFormatter& iapDateFormatter() {
  static const platform::DateFormatter* formatter = [] {
    platform::DateFormatOptions options;
    options.pattern = "yyyy-MM-dd'T'HH:mm:ssZZZZZ";
    options.locale = "en_US_POSIX";
    options.time_zone = "GMT";
    return new platform::DateFormatter(*platform::DateFormatter::create(options));
  }();
  return *formatter;
}

// An unreadable date gives nullopt, which std::optional orders before every value; the record sort
// below relies on that.
std::optional<platform::WallTime> dateFromIA5String(const std::string& text) {
  absl::StatusOr<platform::WallTime> date = iapDateFormatter().parse(text);
  if (!date.ok()) return std::nullopt;
  return *date;
}

// Multiplies before scaling: 0.99 with quantity 3 gives 2.97, then 2970000.
int64_t micros(const platform::DecimalNumber& amount, int64_t quantity = 1) {
  return amount.multiplyingBy(quantity).multiplyingByPowerOf10(kMicros).int64Value();
}

// True only for a key that is present and holds the int64 1; the event naming below tests its
// flags this way.
bool isOne(const APMParameters& parameters, const char* key) {
  auto it = parameters.find(key);
  return it != parameters.end() && it->second.isInt64() && it->second.int64Value() == 1;
}

void logNoProducts(const std::optional<platform::Error>& error) {
  if (error) {
    APMLog(1, kCannotRequestProducts, "Cannot request product information. Error", *error);
  } else {
    APMLog(1, kCannotRequestProducts, "Cannot request product information. Error");
  }
}

// Constant-initialized, so the shared getters can lock it from any static initializer; it guards
// creation and reset of the shared cache and reporter.
ABSL_CONST_INIT platform::dispatch::ProcessMutex sharedMutexHolder;
ABSL_CONST_INIT absl::Mutex& sharedMutex = sharedMutexHolder.get();

}  // namespace

// --- Products requests ---

void APMProductsRequest::requestProductsWithProductIdentifiers(
    std::set<std::string> productIdentifiers, platform::dispatch::QueuePtr queue,
    CompletionHandler completionHandler) {
  // A missing queue or handler ends here silently, and the handler is never called.
  if (!queue || !completionHandler) return;
  std::shared_ptr<sk::SKProductsRequest> request =
      sk::SKProductsRequest::make(std::move(productIdentifiers));
  // When the request cannot be made, the error still arrives asynchronously on the given queue,
  // with no products, as an answer would.
  if (!request) {
    platform::Error error = apm_errorWithCode(1, "Invalid product identifiers.");
    queue->async([handler = std::move(completionHandler), error] { handler({}, {}, error); });
    return;
  }
  // The request keeps itself alive through self_ until clearInstance drops it; all fields are set
  // under the lock before the delegate is set and the request started, so an early callback finds
  // the handler.
  std::shared_ptr<APMProductsRequest> self(new APMProductsRequest);
  {
    absl::MutexLock lock(&self->mu_);
    self->productsRequest_ = request;
    self->completionHandler_ = std::move(completionHandler);
    self->queue_ = std::move(queue);
    self->self_ = self;
  }
  request->setDelegate(self);
  request->start();
}

// Hands out the handler and queue once; a later response or failure finds no handler and returns
// false, so only the first answer is delivered. keep is declared before the lock, so the lock is
// released before keep drops what may be the last reference to this object.
bool APMProductsRequest::clearInstance(CompletionHandler* handler,
                                       platform::dispatch::QueuePtr* queue) {
  std::shared_ptr<APMProductsRequest> keep;
  absl::MutexLock lock(&mu_);
  if (!completionHandler_) return false;
  *handler = std::move(completionHandler_);
  *queue = std::move(queue_);
  completionHandler_ = nullptr;
  productsRequest_.reset();
  keep = std::move(self_);  // released after the lock
  return true;
}

void APMProductsRequest::productsRequestDidReceiveResponse(
    const std::shared_ptr<sk::SKProductsRequest>&, const sk::SKProductsResponse& response) {
  CompletionHandler handler;
  platform::dispatch::QueuePtr queue;
  if (!clearInstance(&handler, &queue)) return;
  APMProductDictionary products;
  // Null products and empty identifiers are skipped; a repeated identifier keeps the last product.
  for (const sk::SKProductPtr& product : response.products) {
    if (product && !product->productIdentifier.empty())
      products[product->productIdentifier] = product;
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(),
                                response.invalidProductIdentifiers.end());
  queue->async([handler = std::move(handler), products = std::move(products),
                invalid = std::move(invalid)] { handler(products, invalid, std::nullopt); });
}

void APMProductsRequest::requestDidFailWithError(const std::shared_ptr<sk::SKProductsRequest>&,
                                                 const platform::Error& error) {
  CompletionHandler handler;
  platform::dispatch::QueuePtr queue;
  if (!clearInstance(&handler, &queue)) return;
  queue->async([handler = std::move(handler), error] { handler({}, {}, error); });
}

// --- Product cache ---

namespace {
// Heap holders that are never freed; reached only under sharedMutex.
std::shared_ptr<APMInAppPurchaseProductCache>& sharedCache() {
  static auto* instance = new std::shared_ptr<APMInAppPurchaseProductCache>;
  return *instance;
}
std::shared_ptr<APMInAppPurchaseTransactionReporter>& sharedTransactionReporter() {
  static auto* instance = new std::shared_ptr<APMInAppPurchaseTransactionReporter>;
  return *instance;
}
}  // namespace

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  absl::MutexLock lock(&sharedMutex);
  // Made lazily on first use, and again after a test reset.
  if (!sharedCache()) sharedCache() = std::make_shared<APMInAppPurchaseProductCache>();
  return sharedCache();
}

void APMInAppPurchaseProductCache::resetSharedInstanceForTesting() {
  absl::MutexLock lock(&sharedMutex);
  sharedCache().reset();
}

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : lockQueue_(platform::dispatch::makeSerialQueue("APMInAppPurchaseProductCacheQueue")) {}

sk::SKProductPtr APMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& identifier) {
  sk::SKProductPtr product;
  // A synchronous hop onto the serial queue; every access to the two collections goes through
  // lockQueue_.
  lockQueue_->sync([&] {
    auto it = validProducts_.find(identifier);
    if (it != validProducts_.end()) product = it->second;
  });
  return product;
}

size_t APMInAppPurchaseProductCache::validProductCount() {
  size_t count = 0;
  lockQueue_->sync([&] { count = validProducts_.size(); });
  return count;
}

size_t APMInAppPurchaseProductCache::invalidProductIdentifierCount() {
  size_t count = 0;
  lockQueue_->sync([&] { count = invalidProductIdentifiers_.size(); });
  return count;
}

void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    std::set<std::string> productIdentifiers, platform::dispatch::QueuePtr queue,
    APMProductsRequest::CompletionHandler handler) {
  if (!queue || !handler) return;
  // The cache lives as long as an answer is pending.
  std::shared_ptr<APMInAppPurchaseProductCache> self = shared_from_this();
  // The request is answered on lockQueue_, so this merge runs serialized with the readers.
  auto update = [this, self, queue, handler = std::move(handler)](
                    const APMProductDictionary& products, const std::set<std::string>& invalid,
                    const std::optional<platform::Error>& error) {
    // Runs on lockQueue_.
    for (const auto& [identifier, product] : products) {
      // A product that answers as valid loses any earlier invalid mark, and the reverse below, so
      // an identifier is never in both.
      validProducts_[identifier] = product;
      invalidProductIdentifiers_.erase(identifier);
    }
    for (const std::string& identifier : invalid) {
      validProducts_.erase(identifier);
      invalidProductIdentifiers_.insert(identifier);
    }
    // Over the limit, the cache keeps only this answer, dropping everything learned before.
    if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxEntries) {
      validProducts_ = products;
      invalidProductIdentifiers_ = invalid;
    }
    // The caller gets this answer's products and invalid identifiers, not the whole cache.
    queue->async([handler, products, invalid, error] { handler(products, invalid, error); });
  };
  APMProductsRequest::requestProductsWithProductIdentifiers(std::move(productIdentifiers),
                                                            lockQueue_, std::move(update));
}

// --- Reporter ---

std::shared_ptr<APMInAppPurchaseTransactionReporter>
APMInAppPurchaseTransactionReporter::sharedInstance() {
  absl::MutexLock lock(&sharedMutex);
  if (!sharedTransactionReporter())
    sharedTransactionReporter() = std::make_shared<APMInAppPurchaseTransactionReporter>();
  return sharedTransactionReporter();
}

void APMInAppPurchaseTransactionReporter::resetSharedInstanceForTesting() {
  absl::MutexLock lock(&sharedMutex);
  sharedTransactionReporter().reset();
}

std::optional<std::string> APMInAppPurchaseTransactionReporter::ia5StringFromDate(
    std::optional<platform::WallTime> date) {
  if (!date) return std::nullopt;
  return iapDateFormatter().format(*date);
}

// Only purchased transactions get a fingerprint; every other case gives "".
std::string APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const std::shared_ptr<const sk::SKPaymentTransaction>& transaction) {
  if (!transaction) {
    APMLog(2, kTransactionNil, "Transaction is nil");
    return "";
  }
  if (transaction->transactionState() != sk::SKPaymentTransactionState::kPurchased) return "";
  std::optional<platform::Error> error = transaction->error();
  int64_t code = error ? error->code() : 0;
  std::optional<std::string> identifier = transaction->transactionIdentifier();
  if (!identifier) {
    APMLog(2, kTransactionIdentifierNil, "Transaction identifier is nil. Code", code);
    return "";
  }
  if (identifier->empty()) {
    APMLog(2, kTransactionIdentifierEmpty, "Transaction identifier is empty. Code", code);
    return "";
  }
  // Matches identifiers made only of '0' and '-', such as "000-000"; the empty identifier would
  // match too, which is why it is tested first and logged under its own code.
  if (identifier->find_first_not_of("0-") == std::string::npos) {
    APMLog(2, kTransactionIdentifierZeroes, "Transaction identifier is only zeroes. Code", code);
    return "";
  }
  return apm_MD5String(*identifier);
}

std::vector<APMInAppPurchaseItem>
APMInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  // An unreadable or empty receipt gives an empty list, without a log.
  absl::StatusOr<std::vector<sk::ReceiptInAppPurchase>> records =
      sk::readReceipt(sk::appStoreReceiptPath());
  std::vector<APMInAppPurchaseItem> items;
  if (!records.ok() || records->empty()) return items;
  for (const sk::ReceiptInAppPurchase& r : *records) {
    APMInAppPurchaseItem item;
    item.freeTrial = r.isTrialPeriod;
    item.introductoryOffer = r.isInIntroOfferPeriod;
    item.productID = r.productID;
    item.transactionID = r.transactionID;
    item.originalTransactionID = r.originalTransactionID;
    // The numeric order line becomes a decimal string, the form purchaseID appends.
    if (r.webOrderLineItemID) item.webOrderLineItemID = std::to_string(*r.webOrderLineItemID);
    item.purchaseDateIA5String = r.purchaseDate;
    item.originalPurchaseDateIA5String = r.originalPurchaseDate;
    item.subscriptionExpirationDateIA5String = r.subscriptionExpirationDate;
    item.cancellationDateIA5String = r.cancellationDate;
    item.purchaseType = r.type;
    items.push_back(std::move(item));
  }
  APMLog(7, kParsedReceipt, "Parsed purchase items from receipt");
  return items;
}

// The purchase id: the original transaction id, then the order line (when asked for and
// present), then the product id, as UTF-8 bytes; the low 64 bits of their MD5. -1 without an
// original transaction id or a product id.
int64_t APMInAppPurchaseTransactionReporter::purchaseID(const APMInAppPurchaseItem& item,
                                                        bool withOrderLine) {
  // With withOrderLine false, original "1000" and product "gold" hash the bytes "1000gold"; with
  // order line "42" and withOrderLine true, "100042gold".
  if (item.originalTransactionID.empty() || item.productID.empty()) return -1;
  std::string bytes = item.originalTransactionID;
  if (withOrderLine && item.webOrderLineItemID) bytes += *item.webOrderLineItemID;
  bytes += item.productID;
  return apm_64LSBMD5(bytes);
}

void APMInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::shared_ptr<sk::SKPaymentQueue>&,
    const std::vector<sk::SKPaymentTransactionPtr>& transactions) {
  std::vector<sk::SKPaymentTransactionPtr> purchased;
  std::set<std::string> missing;
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const sk::SKPaymentTransactionPtr& t : transactions) {
    // Only purchased transactions with a product identifier are reported.
    if (!t || t->transactionState() != sk::SKPaymentTransactionState::kPurchased) continue;
    const std::string& productID = t->payment().productIdentifier;
    if (productID.empty()) continue;
    purchased.push_back(t);
    // Uncached products are collected so a single request fetches them all.
    if (!cache->cachedProductForProductIdentifier(productID)) missing.insert(productID);
  }
  if (purchased.empty()) return;
  // A weak reference, so a report due after the reporter is reset does nothing.
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  platform::dispatch::QueuePtr global = platform::dispatch::globalQueue();
  if (missing.empty()) {
    global->async([weak, purchased] {
      if (auto self = weak.lock()) self->reportTransactionsFromArray(purchased);
    });
    return;
  }
  cache->requestProductsWithProductIdentifiers(
      std::move(missing), global,
      [weak, purchased](const APMProductDictionary& products, const std::set<std::string>&,
                        const std::optional<platform::Error>& error) {
        // An error with no products drops the whole batch; an error with some products still
        // reports, and transactions whose product did not arrive are dropped later when their
        // parameters cannot be built.
        if (error && products.empty()) {
          logNoProducts(error);
          return;
        }
        if (auto self = weak.lock()) self->reportTransactionsFromArray(purchased);
      });
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<sk::SKPaymentTransactionPtr>& transactions) {
  // The receipt is read once for the whole batch.
  std::vector<APMInAppPurchaseItem> items = parsePurchasedItemsFromReceipt();
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const sk::SKPaymentTransactionPtr& t : transactions) {
    std::shared_ptr<const sk::SKPaymentTransaction> original = t->originalTransaction();
    std::string originalID;
    if (original) originalID = original->transactionIdentifier().value_or("");
    // A product missing from the cache arrives as null, which parametersForTransactionWithProduct
    // refuses; no environment is passed, so the sandbox decision falls to APMAEU::isASRS.
    reportTransactionWithProduct(
        cache->cachedProductForProductIdentifier(t->payment().productIdentifier),
        t->payment().quantity, t->transactionIdentifier().value_or(""), originalID,
        t->transactionDate(), std::nullopt, "1", items);
  }
}

void APMInAppPurchaseTransactionReporter::reportTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const std::optional<std::string>& webOrderLineItemID,
    int64_t productType, bool isFreeTrial, bool isIntroductoryOffer, int64_t paymentQuantity,
    platform::WallTime purchaseDate, platform::WallTime originalPurchaseDate,
    std::optional<platform::WallTime> subscriptionExpirationDate,
    std::optional<platform::WallTime> cancellationDate, std::optional<std::string> environment,
    bool /*isVerified*/) {
  // When the receipt has no record with this transaction ID, one is made from the given fields and
  // put first, so the classification still finds the purchase.
  std::vector<APMInAppPurchaseItem> items = parsePurchasedItemsFromReceipt();
  bool recorded = std::any_of(items.begin(), items.end(), [&](const APMInAppPurchaseItem& item) {
    return item.transactionID == transactionID;
  });
  if (!recorded) {
    APMInAppPurchaseItem item;
    item.freeTrial = isFreeTrial;
    item.introductoryOffer = isIntroductoryOffer;
    item.productID = productID;
    item.transactionID = transactionID;
    item.originalTransactionID = originalTransactionID;
    item.webOrderLineItemID = webOrderLineItemID;
    // The dates here are present, so ia5StringFromDate always returns a value to dereference.
    item.purchaseDateIA5String = *ia5StringFromDate(purchaseDate);
    item.originalPurchaseDateIA5String = *ia5StringFromDate(originalPurchaseDate);
    item.subscriptionExpirationDateIA5String = ia5StringFromDate(subscriptionExpirationDate);
    item.cancellationDateIA5String = ia5StringFromDate(cancellationDate);
    item.purchaseType = productType;
    items.insert(items.begin(), std::move(item));
  }
  // The records keep whole seconds: so must the date they are compared with.
  std::optional<platform::WallTime> date = dateFromIA5String(*ia5StringFromDate(purchaseDate));

  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  // Captures copies, so the report can run after this call has returned.
  auto report = [weak, paymentQuantity, transactionID, originalTransactionID, date, environment,
                 items](const sk::SKProductPtr& product) {
    if (auto self = weak.lock()) {
      self->reportTransactionWithProduct(product, paymentQuantity, transactionID,
                                         originalTransactionID, date, environment, "2", items);
    }
  };
  platform::dispatch::QueuePtr global = platform::dispatch::globalQueue();
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  // A cached product is reported on the global queue without a fetch.
  if (sk::SKProductPtr product = cache->cachedProductForProductIdentifier(productID)) {
    global->async([report, product] { report(product); });
    return;
  }
  cache->requestProductsWithProductIdentifiers(
      {productID}, global,
      [report, productID](const APMProductDictionary& products, const std::set<std::string>&,
                          const std::optional<platform::Error>& error) {
        // A fetch that returns no such product is logged, with its error when there is one, and
        // nothing is reported.
        auto it = products.find(productID);
        if (it == products.end()) {
          logNoProducts(error);
          return;
        }
        report(it->second);
      });
}

// Builds the event parameters from the product and classifies the transaction against the receipt
// records: q is the payment quantity, t the transaction ID, o the original transaction ID and d
// the transaction date. Returns nullopt when a required key is missing.
std::optional<APMParameters>
APMInAppPurchaseTransactionReporter::parametersForTransactionWithProduct(
    const sk::SKProductPtr& product, int64_t q, const std::string& t, const std::string& o,
    std::optional<platform::WallTime> d, const std::vector<APMInAppPurchaseItem>& items) const {
  if (!product) {
    APMLog(kClassificationLevel, 40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    APMLog(kClassificationLevel, 40027,
           "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  APMParameters p;
  const std::string& productID = product->productIdentifier;
  p.insert_or_assign("product_id", APMValue(productID));
  // Price 0.99 with q 2 gives price 990000 and value 1980000; with q 0 neither value nor quantity
  // is set.
  if (product->price) {
    p.insert_or_assign("price", APMValue(micros(*product->price)));
    if (q != 0) {
      p.insert_or_assign("value", APMValue(micros(*product->price, q)));
      p.insert_or_assign("quantity", APMValue(q));
    }
  }
  if (product->priceLocale.currencyCode && !product->priceLocale.currencyCode->empty())
    p.insert_or_assign("currency", APMValue(*product->priceLocale.currencyCode));
  if (!product->localizedTitle.empty())
    p.insert_or_assign("product_name", APMValue(product->localizedTitle));
  // Only logged; an empty ID still goes on to classification.
  if (t.empty()) APMLog(kClassificationLevel, 40003, "Transaction ID cannot be nil or empty.");

  // Sets a flag parameter to 1; reportTransactionWithProduct reads these with isOne.
  auto one = [&p](const char* key) { p.insert_or_assign(key, APMValue(int64_t{1})); };
  bool freeTrial = false;
  bool introductoryOffer = false;
  // A lambda run at once, so every early return ends the classification but still reaches the
  // discount step below.
  [&] {
    // The product's records, oldest first (records whose date cannot be read sort first).
    std::vector<const APMInAppPurchaseItem*> records;
    for (const APMInAppPurchaseItem& item : items)
      if (item.productID == productID) records.push_back(&item);
    // Stable sort by purchase date, so records.back() is the latest one.
    std::stable_sort(records.begin(), records.end(), [](const auto* a, const auto* b) {
      return dateFromIA5String(a->purchaseDateIA5String) <
             dateFromIA5String(b->purchaseDateIA5String);
    });
    if (records.empty()) {
      APMLog(kClassificationLevel, 40020,
             "Transaction missing in receipt will be reported as invalid");
      one("invalid");
      return;
    }
    const APMInAppPurchaseItem& record = *records.back();
    // Per the logs, 0 is non-consumable, 1 consumable and 2 a non-renewing subscription; a missing
    // type becomes -1.
    const int64_t type = record.purchaseType.value_or(-1);
    // True only when both IDs are present and differ, as for a restore or repurchase.
    const bool differ = !t.empty() && !o.empty() && t != o;
    if (type == 0 && differ) {
      APMLog(kClassificationLevel, 40005,
             "Restore/repurchase of non-consumable item will be reported as invalid");
      one("invalid");
      return;
    }
    const bool subscription = type == 2 || type == 3 || record.webOrderLineItemID.has_value();
    if (!subscription) {
      // A non-subscription gets _did only when its latest record is an original purchase; a
      // mismatched record gets no _did and no invalid flag.
      if (record.transactionID == record.originalTransactionID) {
        if (type == 1) {
          APMLog(kClassificationLevel, 40021, "Transaction of consumable item will be reported");
        } else if (type == 0) {
          APMLog(kClassificationLevel, 40022,
                 "Transaction of non-consumable item will be reported");
        }
        p.insert_or_assign("_did", APMValue(purchaseID(record, false)));
      } else {
        APMLog(kClassificationLevel, 40007,
               "Transaction with mismatched transaction ID and original transaction ID will be "
               "reported as consumable");
      }
      return;
    }
    std::vector<size_t> matching;
    for (size_t i = 0; i < records.size(); ++i) {
      // Matches receipt dates in whole seconds; with no date d, nothing matches and the
      // transaction is marked invalid.
      if (d && dateFromIA5String(records[i]->purchaseDateIA5String) == d) matching.push_back(i);
    }
    if (matching.empty()) {
      APMLog(kClassificationLevel, 40023,
             "Subscription transaction missing in receipt will be reported as invalid");
      one("invalid");
      one("subscription");
      return;
    }
    if (matching.size() > 1) {
      APMLog(kClassificationLevel, 40024,
             "Subscription transaction with duplicate transaction date will be reported as invalid",
             static_cast<int64_t>(matching.size()));
      one("invalid");
      one("subscription");
      return;
    }
    const size_t index = matching.front();
    const APMInAppPurchaseItem& m = *records[index];
    if (type == 2) {
      one("subscription");
      p.insert_or_assign("_did", APMValue(purchaseID(m, false)));
      APMLog(kClassificationLevel, 40025,
             "Transaction of non-renewing subscription will be reported");
      return;
    }
    // Auto-renewable.
    auto renewalMark = [&] {
      if (m.transactionID == m.originalTransactionID) return;
      if (index > 0 && records[index - 1]->freeTrial) {
        one("sub_convert");
      } else {
        one("sub_renew");
      }
    };
    // Only the original purchase of an auto-renewable subscription gets the subscription flag.
    if (m.transactionID == m.originalTransactionID) one("subscription");
    // Includes the order line in the hash, so each renewal period has its own _did.
    p.insert_or_assign("_did", APMValue(purchaseID(m, true)));
    if (!m.freeTrial && !m.introductoryOffer) {
      APMLog(kClassificationLevel, 40008,
             "Transaction of auto-renewable subscription will be reported");
      renewalMark();
      return;
    }
    if (m.freeTrial) {
      freeTrial = true;
      one("free_trial");
      // A free-trial record reached through a repurchase is invalid, though free_trial is already
      // set.
      if (differ) {
        APMLog(kClassificationLevel, 40011,
               "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
        one("invalid");
        return;
      }
      APMLog(kClassificationLevel, 40009,
             "Transaction of free-trial auto-renewable subscription will be reported");
    }
    if (m.introductoryOffer) {
      introductoryOffer = true;
      one("price_is_discounted");
      renewalMark();
      APMLog(kClassificationLevel, 40018, "Transaction of introductory offer will be reported");
    }
    APMLog(kClassificationLevel, 40010,
           "Transaction of auto-renewable subscription renewal will be reported");
  }();

  // Discounts.
  auto applyFreeTrial = [&p, &one] {
    if (auto price = p.find("price"); price != p.end())
      p.insert_or_assign("original_price", price->second);
    one("price_is_discounted");
    p.insert_or_assign("price", APMValue(int64_t{0}));
    p.insert_or_assign("value", APMValue(int64_t{0}));
  };
  // A free trial makes price and value 0 and keeps the list price as original_price; an
  // introductory price replaces price and, for a nonzero q, value.
  if (freeTrial) {
    applyFreeTrial();
  } else if (introductoryOffer && product->introductoryPrice) {
    const sk::SKProductDiscount& discount = *product->introductoryPrice;
    if (discount.paymentMode == sk::SKProductDiscountPaymentMode::kFreeTrial) {
      applyFreeTrial();
    } else if (discount.price) {
      if (auto price = p.find("price"); price != p.end())
        p.insert_or_assign("original_price", price->second);
      p.insert_or_assign("price", APMValue(micros(*discount.price)));
      if (q != 0) p.insert_or_assign("value", APMValue(micros(*discount.price, q)));
    }
  }

  // Without a product price or currency, or with q 0 outside a free trial (value missing), nothing
  // is reported.
  for (const char* required : {"price", "value", "currency", "product_id"}) {
    if (p.find(required) == p.end()) return std::nullopt;
  }
  return p;
}

void APMInAppPurchaseTransactionReporter::reportTransactionWithProduct(
    const sk::SKProductPtr& product, int64_t paymentQuantity, const std::string& transactionID,
    const std::string& originalTransactionID, std::optional<platform::WallTime> transactionDate,
    const std::optional<std::string>& environment, const std::string& storeKitVersion,
    const std::vector<APMInAppPurchaseItem>& purchaseItems) {
  std::optional<APMParameters> built =
      parametersForTransactionWithProduct(product, paymentQuantity, transactionID,
                                          originalTransactionID, transactionDate, purchaseItems);
  // Nothing is logged when the parameters cannot be built.
  if (!built) return;
  APMParameters parameters = std::move(*built);
  bool sandbox;
  // Environment names compare case-insensitively; without one, the decision comes from
  // APMAEU::isASRS.
  if (environment) {
    std::string lower = absl::AsciiStrToLower(*environment);
    sandbox = lower == "sandbox" || lower == "xcode";
  } else {
    sandbox = APMAEU::isASRS();
  }
  std::string name = "_iap";
  // The invalid flag becomes the _iapx event name and is not sent as a parameter; only valid
  // version "2" transactions get validated.
  if (isOne(parameters, "invalid")) {
    parameters.erase("invalid");
    if (sandbox) parameters.insert_or_assign("sandbox", APMValue(int64_t{1}));
    name = "_iapx";
  } else if (storeKitVersion == "2") {
    parameters.insert_or_assign("validated", APMValue(int64_t{1}));
    if (sandbox) parameters.insert_or_assign("sandbox", APMValue(int64_t{1}));
  }
  // Checked after the invalid test, so either renewal mark sets the name last.
  if (isOne(parameters, "sub_renew")) {
    parameters.erase("sub_renew");
    name = "_assr";
  }
  if (isOne(parameters, "sub_convert")) {
    parameters.erase("sub_convert");
    name = "_assc";
  }
  // Records which path reported the purchase: "1" for the queue callback, "2" for explicit fields.
  parameters.insert_or_assign("_skv", APMValue(storeKitVersion));
  APMReporterHooks::logInternalEvent("auto", name, parameters);
}
