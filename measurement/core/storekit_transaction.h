// The library's convenience for apps that read their purchases from the store's second interface:
// one call turns a store transaction into the flat argument list of the facade's transaction call,
// which reports it as an in-app purchase.
//
//   for (const auto& t : updates) logStoreKitTransaction(t);
//
// Systems too old to report a transaction's offer give no free trial or introductory offer;
// systems too old to report its environment give none.
#ifndef MEASUREMENT_CORE_STOREKIT_TRANSACTION_H_
#define MEASUREMENT_CORE_STOREKIT_TRANSACTION_H_

#include <cstdint>

#include "platform/storekit/transaction.h"

// The product-type code of the facade's transaction call: 0 non-consumable, 1 consumable, 2
// non-renewing subscription, 3 auto-renewable subscription; any other type gives 0.
int64_t APMStoreKitProductTypeCode(platform::storekit::ProductType type);

void logStoreKitTransaction(const platform::storekit::Transaction& transaction);

#endif  // MEASUREMENT_CORE_STOREKIT_TRANSACTION_H_
