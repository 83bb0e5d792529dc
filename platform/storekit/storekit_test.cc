/*
 * Tests the storekit layer against ScriptedStore under the manual dispatch runtime, where nothing
 * queued happens until the test calls runUntilIdle. The fixture clears the default payment queue
 * and installs a store whose receipt lives in a temporary folder. It stocks a consumable, a
 * monthly auto-renewable subscription with a one-week free trial and a non-consumable, then
 * registers a recording observer. Products requests, payments, scripted outcomes, renewals,
 * restores and observer bookkeeping are checked through what the observer and delegates recorded.
 * The receipt reader and writer are also tested alone, against malformed files and the size bound.
 */
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/property_list.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products_request.h"
#include "platform/storekit/receipt.h"
#include "platform/storekit/scripted_store.h"
#include "platform/storekit/transaction.h"
#include "testing/temp_dir.h"

namespace platform::storekit {
namespace {

using std::chrono::seconds;

// Builds a catalogue entry priced in US dollars from a decimal string, so "0.99" becomes
// DecimalNumber(99, -2) as the first test expects.
SKProduct product(std::string id, const char* price) {
  SKProduct p;
  p.productIdentifier = std::move(id);
  p.localizedTitle = "Title of " + p.productIdentifier;
  p.price = DecimalNumber::fromString(price);
  p.priceLocale = {"en_US", "USD"};
  return p;
}

// Records every call of the payment queue, with the state the transaction had at that moment.
class RecordingObserver : public SKPaymentTransactionObserver {
 public:
  struct Update {
    SKPaymentTransactionPtr transaction;
    SKPaymentTransactionState state;
  };
  void paymentQueueUpdatedTransactions(const std::shared_ptr<SKPaymentQueue>&,
                                       const std::vector<SKPaymentTransactionPtr>& ts) override {
    // The state is copied at call time because the same transaction object moves on later; keeping
    // only the pointer would show its final state for every update.
    for (const auto& t : ts) updates.push_back({t, t->transactionState()});
  }
  void paymentQueueRemovedTransactions(const std::shared_ptr<SKPaymentQueue>&,
                                       const std::vector<SKPaymentTransactionPtr>& ts) override {
    removed.insert(removed.end(), ts.begin(), ts.end());
  }
  void paymentQueueRestoreCompletedTransactionsFinished(
      const std::shared_ptr<SKPaymentQueue>&) override {
    ++restoresFinished;
  }
  std::vector<Update> updates;
  std::vector<SKPaymentTransactionPtr> removed;
  int restoresFinished = 0;
};

class RecordingDelegate : public SKProductsRequestDelegate {
 public:
  void productsRequestDidReceiveResponse(const std::shared_ptr<SKProductsRequest>&,
                                         const SKProductsResponse& r) override {
    // Each call overwrites the last, so only the latest response or error is kept; finished counts
    // completions separately.
    response = r;
  }
  void requestDidFailWithError(const std::shared_ptr<SKProductsRequest>&, const Error& e) override {
    error = e;
  }
  void requestDidFinish(const std::shared_ptr<SKProductsRequest>&) override { ++finished; }
  std::optional<SKProductsResponse> response;
  std::optional<Error> error;
  int finished = 0;
};

class StoreKitTest : public dispatch::ManualRuntimeFixture {
 protected:
  StoreKitTest() {
    // Clears transactions and observers that an earlier test left on the shared default queue; the
    // destructor does the same, so the next test starts empty.
    SKPaymentQueue::defaultQueue()->resetForTesting();
    ScriptedStore::Options options;
    options.bundlePath = dir_.path();
    // Held in an optional so tests can drop the store with reset() to see storeless behaviour, or
    // replace it with emplace() and other options.
    store_.emplace(options);
    store_->addProduct(product("coins", "0.99"), ProductType::kConsumable);
    SKProduct monthly = product("monthly", "4.99");
    monthly.subscriptionPeriod = SKProductSubscriptionPeriod{1, SKProductPeriodUnit::kMonth};
    SKProductDiscount trial;
    trial.paymentMode = SKProductDiscountPaymentMode::kFreeTrial;
    trial.subscriptionPeriod = {1, SKProductPeriodUnit::kWeek};
    // This one-week free trial is what makes a freeTrial purchase expire after seven days in the
    // renewal test.
    monthly.introductoryPrice = trial;
    store_->addProduct(monthly, ProductType::kAutoRenewable);
    store_->addProduct(product("pro", "9.99"), ProductType::kNonConsumable);
    // Registered here, so every test sees the default queue's updates in observer_ without adding
    // it again.
    SKPaymentQueue::defaultQueue()->addTransactionObserver(observer_);
  }
  ~StoreKitTest() override { SKPaymentQueue::defaultQueue()->resetForTesting(); }

  testing_support::TempDir dir_;
  std::optional<ScriptedStore> store_;
  // Held by shared_ptr for the whole test because the queue keeps observers only weakly, as
  // ObserversAreHeldWeaklyAndCountedOnce shows.
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(StoreKitTest, ProductsRequestSplitsKnownAndUnknownIdentifiersOnTheStoreQueue) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = SKProductsRequest::make({"coins", "nope", "pro"});
  ASSERT_NE(request, nullptr);
  request->setDelegate(delegate);
  request->start();
  // Checked before draining: start() must not answer inline, since the store answers on its own
  // queue.
  EXPECT_FALSE(delegate->response) << "answers arrive later, on the store's queue";
  runtime_->runUntilIdle();
  ASSERT_TRUE(delegate->response);
  ASSERT_EQ(delegate->response->products.size(), 2u);
  EXPECT_EQ(delegate->response->products[0]->productIdentifier, "coins");
  EXPECT_EQ(delegate->response->products[0]->price, DecimalNumber(99, -2));
  EXPECT_EQ(delegate->response->products[0]->priceLocale.currencyCode, "USD");
  // "nope" is not in the catalogue, so of the three identifiers two come back as products and it
  // alone is listed as invalid.
  EXPECT_EQ(delegate->response->invalidProductIdentifiers, std::vector<std::string>{"nope"});
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_EQ(store_->productsRequestCount(), 1u);
  // The store records each request's identifiers as a set, so their order and any duplicates are
  // not kept.
  EXPECT_EQ(store_->productsRequestIdentifiers(0), (std::set<std::string>{"coins", "nope", "pro"}));

  // Failures, cancelled requests and requests that cannot be made.
  store_->setProductsRequestError(Error(SKErrorDomain, SKErrorUnknown));
  // From here on every request fails with the error just set; the second request is cancelled
  // before the queues are drained, so its delegate must hear nothing at all.
  auto failing = std::make_shared<RecordingDelegate>();
  request = SKProductsRequest::make({"coins"});
  request->setDelegate(failing);
  request->start();
  auto cancelled = std::make_shared<RecordingDelegate>();
  auto other = SKProductsRequest::make({"coins"});
  other->setDelegate(cancelled);
  other->start();
  other->cancel();
  runtime_->runUntilIdle();
  ASSERT_TRUE(failing->error);
  EXPECT_EQ(failing->error->code(), SKErrorUnknown);
  // A failed request reaches only requestDidFailWithError; requestDidFinish follows successful
  // answers alone.
  EXPECT_EQ(failing->finished, 0);
  EXPECT_FALSE(cancelled->response || cancelled->error);
  // make refuses an empty identifier set, or one holding an empty identifier, and returns nullptr
  // rather than a request.
  EXPECT_EQ(SKProductsRequest::make({}), nullptr);
  EXPECT_EQ(SKProductsRequest::make({"coins", ""}), nullptr);

  // Dropping the store uninstalls it; a request then fails with an error in SKErrorDomain, as on a
  // device without a store account.
  store_.reset();
  auto storeless = std::make_shared<RecordingDelegate>();
  request = SKProductsRequest::make({"coins"});
  request->setDelegate(storeless);
  request->start();
  runtime_->runUntilIdle();
  ASSERT_TRUE(storeless->error);
  EXPECT_EQ(storeless->error->domain(), SKErrorDomain);
}

TEST_F(StoreKitTest, PaymentBecomesAPurchasedTransactionRecordedInTheReceipt) {
  // 1'765'587'600'250 ms lies 250 ms past a whole second; the transaction date checked below drops
  // that part, giving 1'765'587'600 s.
  runtime_->manualClock()->setWallTime(WallTime(std::chrono::milliseconds(1'765'587'600'250)));
  auto queue = SKPaymentQueue::defaultQueue();
  queue->addPayment(SKPayment{"coins", 3, ""});
  runtime_->runUntilIdle();
  // Two updates for one payment: first purchasing when it is added, then purchased once the store
  // has processed it.
  ASSERT_EQ(observer_->updates.size(), 2u);
  EXPECT_EQ(observer_->updates[0].state, SKPaymentTransactionState::kPurchasing);
  EXPECT_EQ(observer_->updates[1].state, SKPaymentTransactionState::kPurchased);
  SKPaymentTransactionPtr t = observer_->updates[1].transaction;
  EXPECT_EQ(t, observer_->updates[0].transaction) << "one transaction object changes state";
  EXPECT_EQ(t->transactionIdentifier(), "2000000000000001");
  EXPECT_EQ(t->transactionDate(), WallTime(seconds(1'765'587'600))) << "whole seconds";
  EXPECT_EQ(t->payment().quantity, 3);
  // The purchased transaction stays in the queue until finishTransaction removes it.
  EXPECT_EQ(queue->transactions().size(), 1u);

  // A sandbox store keeps its receipt at StoreKit/sandboxReceipt under the bundle folder; the
  // production store in the renewal test uses StoreKit/receipt.
  EXPECT_EQ(store_->receiptPath(), dir_.path() / "StoreKit" / "sandboxReceipt");
  auto records = readReceipt(store_->receiptPath());
  ASSERT_TRUE(records.ok()) << records.status();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].productID, "coins");
  EXPECT_EQ((*records)[0].transactionID, "2000000000000001");
  // A first purchase is its own original, so both IDs agree.
  EXPECT_EQ((*records)[0].originalTransactionID, "2000000000000001");
  EXPECT_EQ((*records)[0].type, ReceiptInAppPurchase::kConsumable);
  EXPECT_EQ((*records)[0].quantity, 3);
  EXPECT_EQ((*records)[0].purchaseDate, "2025-12-13T01:00:00Z");

  // Finishing is asynchronous too: the transaction leaves the queue, and the observer hears of it,
  // only after the queues are drained.
  queue->finishTransaction(t);
  runtime_->runUntilIdle();
  EXPECT_TRUE(queue->transactions().empty());
  EXPECT_EQ(observer_->removed, std::vector<SKPaymentTransactionPtr>{t});
}

TEST_F(StoreKitTest, ScriptedOutcomesOfPayments) {
  struct Case {
    ScriptedStore::PaymentOutcome outcome;
    bool canPay;
    const char* product;
    SKPaymentTransactionState state;
    std::optional<int64_t> code;
  };
  // Each case pairs a scripted outcome and payment permission with the expected final state and
  // error code; a product outside the catalogue fails even when paying is allowed.
  const Case cases[] = {
      {ScriptedStore::PaymentOutcome::kCancel, true, "coins", SKPaymentTransactionState::kFailed,
       SKErrorPaymentCancelled},
      {ScriptedStore::PaymentOutcome::kDefer, true, "coins", SKPaymentTransactionState::kDeferred,
       std::nullopt},
      {ScriptedStore::PaymentOutcome::kPurchase, false, "coins", SKPaymentTransactionState::kFailed,
       SKErrorPaymentNotAllowed},
      {ScriptedStore::PaymentOutcome::kPurchase, true, "unknown",
       SKPaymentTransactionState::kFailed, SKErrorStoreProductNotAvailable},
  };
  for (const Case& c : cases) {
    // Cleared for each case so updates[1] is this payment's final update; store settings carry
    // over between cases, so each case sets both.
    observer_->updates.clear();
    store_->setPaymentOutcome(c.outcome);
    store_->setCanMakePayments(c.canPay);
    EXPECT_EQ(SKPaymentQueue::canMakePayments(), c.canPay);
    SKPaymentQueue::defaultQueue()->addPayment(SKPayment{c.product, 1, ""});
    runtime_->runUntilIdle();
    ASSERT_EQ(observer_->updates.size(), 2u);
    SKPaymentTransactionPtr t = observer_->updates[1].transaction;
    EXPECT_EQ(observer_->updates[1].state, c.state);
    // None of these outcomes is a sale, so no transaction gets an identifier.
    EXPECT_FALSE(t->transactionIdentifier());
    EXPECT_EQ(t->error().has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(t->error()->code(), *c.code);
    }
  }
  // No case ends in a purchase, so the receipt is never written and reading it fails.
  EXPECT_FALSE(readReceipt(store_->receiptPath()).ok()) << "nothing was bought";
}

TEST_F(StoreKitTest, SubscriptionRenewalsKeepTheOriginalAndAddOrderLines) {
  WallTime start = WallTime(seconds(1'765'587'600));
  // Bought directly, without a payment; the explicit date makes the expiration dates below follow
  // from start.
  auto first = store_->purchase("monthly", {.date = start, .freeTrial = true});
  ASSERT_TRUE(first);
  // Renewed as the trial week ends, at start + 7 days.
  auto second = store_->renew("monthly", {.date = start + seconds(7 * 86400)});
  ASSERT_TRUE(second);
  // coins is a consumable with no subscription to renew and unknown is outside the catalogue, so
  // both give nullopt.
  EXPECT_FALSE(store_->renew("coins"));
  EXPECT_FALSE(store_->purchase("unknown"));

  const Transaction& a = first->transaction2;
  const Transaction& b = second->transaction2;
  EXPECT_EQ(a.originalID, a.id);
  EXPECT_EQ(b.originalID, a.id);
  EXPECT_NE(b.id, a.id);
  ASSERT_TRUE(a.webOrderLineItemID && b.webOrderLineItemID);
  EXPECT_NE(*a.webOrderLineItemID, *b.webOrderLineItemID);
  EXPECT_EQ(a.expirationDate, start + seconds(7 * 86400)) << "the trial's week";
  // The renewal starts on day 7 and runs one month, counted here as 30 days, which gives 7 + 30 =
  // 37 days after start.
  EXPECT_EQ(b.expirationDate, start + seconds(37 * 86400)) << "then a month";
  EXPECT_EQ(b.originalPurchaseDate, start);
  ASSERT_TRUE(a.offer);
  EXPECT_EQ(a.offer->paymentMode, TransactionOffer::PaymentMode::kFreeTrial);
  // Only the trial purchase carries an offer; the renewal has none.
  EXPECT_FALSE(b.offer);
  EXPECT_EQ(a.environment, AppStoreEnvironment::kSandbox);
  EXPECT_EQ(a.productType, ProductType::kAutoRenewable);
  EXPECT_STREQ(rawValue(*a.environment), "Sandbox");

  auto records = readReceipt(store_->receiptPath());
  ASSERT_TRUE(records.ok()) << records.status();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_TRUE((*records)[0].isTrialPeriod);
  // The receipt's second record names the first as its original, matching originalID in the second
  // interface.
  EXPECT_EQ((*records)[1].originalTransactionID, (*records)[0].transactionID);
  EXPECT_EQ((*records)[1].subscriptionExpirationDate, "2026-01-19T01:00:00Z");
  EXPECT_EQ(records->at(0), first->record);
  EXPECT_EQ(store_->transactionHistory().size(), 2u);

  // Both are announced as purchased transactions on the main queue.
  runtime_->runUntilIdle();
  // purchase() and renew() announce their transactions on the main queue, so the observer hears of
  // them only now, in the order they were made.
  ASSERT_EQ(observer_->updates.size(), 2u);
  EXPECT_EQ(observer_->updates[1].transaction->transactionIdentifier(), std::to_string(b.id));

  // An older system reports neither offer nor environment; a purchase may miss the receipt.
  ScriptedStore::Options older;
  older.bundlePath = dir_.path() / "older";
  older.environment = AppStoreEnvironment::kProduction;
  older.reportsOffers = false;
  older.reportsEnvironment = false;
  // emplace destroys the first store before building the new one, so only one is installed at a
  // time; the new store's catalogue is empty until monthly is added again.
  store_.emplace(older);
  store_->addProduct(product("monthly", "4.99"), ProductType::kAutoRenewable);
  // Left out of the receipt, and with reportsOffers off the free trial puts no offer on the
  // transaction.
  auto old = store_->purchase("monthly", {.freeTrial = true, .recordInReceipt = false});
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->transaction2.offer);
  EXPECT_FALSE(old->transaction2.environment);
  EXPECT_EQ(store_->receiptPath(), dir_.path() / "older" / "StoreKit" / "receipt");
  // Nothing was recorded, so this store's receipt file does not exist at all.
  EXPECT_EQ(readReceipt(store_->receiptPath()).status().code(), absl::StatusCode::kNotFound);
}

TEST_F(StoreKitTest, RestoreDeliversEarlierNonConsumablesWithTheirOriginal) {
  auto pro = store_->purchase("pro");
  // A consumable, which the restore below must not deliver.
  store_->purchase("coins");
  runtime_->runUntilIdle();
  // The updates of both direct purchases are drained and cleared, so only the restore's updates
  // remain.
  observer_->updates.clear();
  SKPaymentQueue::defaultQueue()->restoreCompletedTransactions();
  runtime_->runUntilIdle();
  ASSERT_EQ(observer_->updates.size(), 1u);
  SKPaymentTransactionPtr restored = observer_->updates[0].transaction;
  EXPECT_EQ(observer_->updates[0].state, SKPaymentTransactionState::kRestored);
  ASSERT_NE(restored->originalTransaction(), nullptr);
  EXPECT_EQ(restored->originalTransaction()->transactionIdentifier(),
            pro->transaction->transactionIdentifier());
  // The restored transaction gets an identifier of its own, while originalTransaction still leads
  // back to the earlier purchase.
  EXPECT_NE(restored->transactionIdentifier(), pro->transaction->transactionIdentifier());
  EXPECT_EQ(observer_->restoresFinished, 1);
}

TEST_F(StoreKitTest, ObserversAreHeldWeaklyAndCountedOnce) {
  auto queue = SKPaymentQueue::defaultQueue();
  // The fixture already added this observer, so adding it again leaves the count at one.
  queue->addTransactionObserver(observer_);
  EXPECT_EQ(queue->observerCount(), 1u);
  {
    auto passing = std::make_shared<RecordingObserver>();
    queue->addTransactionObserver(passing);
    EXPECT_EQ(queue->observerCount(), 2u);
  }
  // The queue holds observers weakly, so once passing goes out of scope it no longer counts.
  EXPECT_EQ(queue->observerCount(), 1u);
  store_->purchase("coins");
  runtime_->runUntilIdle();
  // A direct purchase is announced only as purchased: one update, with no purchasing step before
  // it.
  EXPECT_EQ(observer_->updates.size(), 1u);
  queue->removeTransactionObserver(observer_.get());
  store_->purchase("coins");
  runtime_->runUntilIdle();
  // After removal the observer hears nothing of the second purchase.
  EXPECT_EQ(observer_->updates.size(), 1u);
}

TEST(ReceiptTest, RefusesFilesThatAreNotReceipts) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::optional<Value> plist;  // nullopt: raw bytes below
    const char* bytes;
  };
  // The smallest record the reader takes: product, transaction and purchase date.
  Value::Dictionary good{
      {"product_id", "p"}, {"transaction_id", "1"}, {"purchase_date", "2026-01-01T00:00:00Z"}};
  auto withRecord = [](Value::Dictionary record) {
    return Value(Value::Dictionary{{"in_app", Value(Value::Array{Value(std::move(record))})}});
  };
  Value::Dictionary noProduct = good;
  noProduct.erase("product_id");
  Value::Dictionary textQuantity = good;
  textQuantity["quantity"] = "2";
  Value::Dictionary numericType = good;
  numericType["type"] = 1.0;
  // Each case is a file the reader must refuse: not a property list at all, a wrong shape at the
  // root or in in_app, a record without product_id, or a field of the wrong type.
  const Case cases[] = {
      {"not a property list", std::nullopt, "hello"},
      {"no list", Value(Value::Dictionary{{"in_app", 1}}), nullptr},
      {"root is a list", Value(Value::Array{}), nullptr},
      {"record without product", withRecord(noProduct), nullptr},
      {"quantity as text", withRecord(textQuantity), nullptr},
      {"type as a double", withRecord(numericType), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path path = dir / "receipt";
    if (c.plist) {
      ASSERT_TRUE(writePropertyListFile(path, *c.plist, PropertyListFormat::kXml).ok());
    } else {
      ASSERT_TRUE(writeFileAtomically(path, c.bytes).ok());
    }
    EXPECT_EQ(readReceipt(path).status().code(), absl::StatusCode::kInvalidArgument);
  }
  std::filesystem::path path = dir / "good";
  ASSERT_TRUE(writePropertyListFile(path, withRecord(good), PropertyListFormat::kXml).ok());
  auto records = readReceipt(path);
  ASSERT_TRUE(records.ok()) << records.status();
  // Fields left out take defaults: quantity 1 and no type.
  EXPECT_EQ((*records)[0].quantity, 1);
  EXPECT_FALSE((*records)[0].type);
}

// One purchase of a consumable as the store records it.
ReceiptInAppPurchase consumablePurchase(int64_t i) {
  ReceiptInAppPurchase p;
  p.productID = "com.example.coins";
  // Offsetting by i keeps the thousand records' numbers distinct.
  p.transactionID = std::to_string(1000000000 + i);
  p.originalTransactionID = p.transactionID;
  p.webOrderLineItemID = 2000000000 + i;
  p.type = ReceiptInAppPurchase::kConsumable;
  p.purchaseDate = "2026-12-13T01:05:00Z";
  p.originalPurchaseDate = p.purchaseDate;
  return p;
}

// The records of a receipt file of exactly `bytes` (some MiB) at `path`: a thousand purchases, the
// first one's product named at length to make up the rest.
std::vector<ReceiptInAppPurchase> receiptFilling(const std::filesystem::path& path, size_t bytes) {
  std::vector<ReceiptInAppPurchase> records;
  for (int64_t i = 0; i < 1000; ++i) records.push_back(consumablePurchase(i));
  // From 64 KiB on, one more character of the name is one more byte of the file.
  records[0].productID += std::string(size_t{1} << 16, 'x');
  EXPECT_TRUE(writeReceipt(path, records).ok());
  // Grows the first name by the bytes the file still lacks; for example, a file of 8,000,000 bytes
  // aimed at 8,388,608 gains 388,608 characters.
  records[0].productID.resize(
      records[0].productID.size() + bytes - std::filesystem::file_size(path), 'x');
  // Written again at the exact size, so the caller finds the file at `bytes`.
  EXPECT_TRUE(writeReceipt(path, records).ok());
  return records;
}

// The store never writes a receipt its readers would refuse: the largest receipt is written and
// read back whole, one byte more is refused when written and leaves the receipt as it was, and a
// file past the bound put there by something else is refused by the reader.
TEST(ReceiptTest, ReceiptsAreTakenUpToTheirBoundAndRefusedPastIt) {
  testing_support::TempDir dir;
  const std::filesystem::path path = dir / "receipt";
  std::vector<ReceiptInAppPurchase> records = receiptFilling(path, kMaxReceiptFileBytes);
  ASSERT_EQ(std::filesystem::file_size(path), kMaxReceiptFileBytes);
  absl::StatusOr<std::vector<ReceiptInAppPurchase>> read = readReceipt(path);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_TRUE(*read == records);

  // The 16 MiB read limit is above the 8 MiB bound, so the whole receipt is kept for the
  // comparison after the refused write.
  const std::string earlier = *readFile(path, size_t{16} << 20);
  records[0].productID += "x";
  // One more character puts the file one byte past the bound, so the writer refuses and names both
  // sizes.
  const absl::Status refused = writeReceipt(path, records);
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.message(),
            absl::StrCat(path.string(), ": the property list takes ", kMaxReceiptFileBytes + 1,
                         " bytes, more than the ", kMaxReceiptFileBytes,
                         " its file may hold; nothing was written"));
  // The refused write left the earlier bytes exactly as they were.
  EXPECT_TRUE(*readFile(path, size_t{16} << 20) == earlier);

  // A receipt of twice these purchases, as text: readable but for its size.
  Value::Array planted;
  for (const ReceiptInAppPurchase& r : records) {
    const Value record(Value::Dictionary{{"product_id", r.productID},
                                         {"transaction_id", r.transactionID},
                                         {"purchase_date", r.purchaseDate}});
    // Each record goes in twice, so the first record's long name alone appears twice and carries
    // the file past the bound.
    planted.insert(planted.end(), {record, record});
  }
  const std::filesystem::path large = dir / "large";
  ASSERT_TRUE(writePropertyListFile(large, Value(Value::Dictionary{{"in_app", planted}}),
                                    PropertyListFormat::kXml)
                  .ok());
  ASSERT_GT(std::filesystem::file_size(large), kMaxReceiptFileBytes);
  // The contents are well formed, yet the reader refuses the file with InvalidArgument and a
  // message that speaks only of its size.
  const absl::Status unread = readReceipt(large).status();
  EXPECT_EQ(unread.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(unread.message(), absl::StrCat("receipt larger than 8388608 bytes: ", large.string()));
}

}  // namespace
}  // namespace platform::storekit
