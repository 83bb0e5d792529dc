// The store behind the payment queue and the products requests. No store runs on this machine, so
// the only one is the scripted fake (scripted_store.h), installed while it lives; the platform's
// classes ask currentStore() and behave as a device without a store account when there is none.
#ifndef PLATFORM_STOREKIT_STORE_H_
#define PLATFORM_STOREKIT_STORE_H_

#include <memory>

#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products_request.h"

namespace platform::storekit {

class Store {
 public:
  virtual ~Store() = default;
  virtual bool canMakePayments() = 0;
  // Answers later, through request->deliverResponse / deliverError.
  virtual void startProductsRequest(std::shared_ptr<SKProductsRequest> request) = 0;
  // The transaction was added to the queue in state purchasing; the store moves it on later.
  virtual void processPayment(std::shared_ptr<SKPaymentQueue> queue,
                              SKPaymentTransactionPtr transaction) = 0;
  virtual void restoreCompletedTransactions(std::shared_ptr<SKPaymentQueue> queue) = 0;
};

std::shared_ptr<Store> currentStore();
// Installs the store (nullptr: none).
void setCurrentStore(std::shared_ptr<Store> store);

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_STORE_H_
