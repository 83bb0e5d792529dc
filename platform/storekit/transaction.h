// Transactions of the store's second interface: one value per purchase, renewal or restore, as the
// app reads them from the store's transaction history or its stream of updates. The scripted fake
// of scripted_store.h makes one for every purchase it makes (beside the payment queue's
// transaction).
//
// The offer (free trial, introductory offer) and the environment are reported only by newer
// systems; here they are absent when the fake store plays such an older system.
#ifndef PLATFORM_STOREKIT_TRANSACTION_H_
#define PLATFORM_STOREKIT_TRANSACTION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"

namespace platform::storekit {

enum class ProductType { kConsumable, kNonConsumable, kNonRenewable, kAutoRenewable };

// The raw strings of the environments are "Production", "Sandbox" and "Xcode".
enum class AppStoreEnvironment { kProduction, kSandbox, kXcode };
const char* rawValue(AppStoreEnvironment environment);

struct TransactionOffer {
  enum class Type { kIntroductory, kPromotional, kCode };
  enum class PaymentMode { kFreeTrial, kPayAsYouGo, kPayUpFront };
  Type type = Type::kIntroductory;
  std::optional<std::string> id;
  std::optional<PaymentMode> paymentMode;
};

struct Transaction {
  uint64_t id = 0;
  uint64_t originalID = 0;
  std::optional<uint64_t> webOrderLineItemID;  // subscriptions
  std::string productID;
  ProductType productType = ProductType::kConsumable;
  int64_t purchasedQuantity = 1;
  WallTime purchaseDate;
  WallTime originalPurchaseDate;
  std::optional<WallTime> expirationDate;  // subscriptions
  std::optional<WallTime> revocationDate;  // refunded or revoked
  std::optional<TransactionOffer> offer;
  std::optional<AppStoreEnvironment> environment;
  // Whether the store's signature on the transaction checked out.
  bool isVerified = true;
};

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_TRANSACTION_H_
